/*
 * Parses a native groupBy query strictly into a GroupByQuery, evaluates it over inventory rows
 * held in memory and wraps the result or the error in an HTTP answer shaped like Druid's. A
 * request enters through Handle, which takes the next scripted reply if one applies and otherwise
 * goes through Answer, EvaluateQuery and Evaluate. The parse helpers stop at the first thing they
 * do not support, and EvaluateQuery turns exceptions of the JSON library into errors too. The rows
 * stay fixed after Start, so queries are evaluated without a lock, while the script, the latency
 * and the recorded queries are shared between threads under mu_.
 */
#include "testsupport/druid_standin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "common/text/equal_fold.h"

namespace ids::testsupport {
namespace {

// What Druid answers (HTTP 500) for a query whose specs it cannot build: an "in" filter without
// values, a list-filtered dimension without values or with an empty list.
constexpr std::string_view kUnbuildable = "Unhandled exception made it to the top";

using nlohmann::json;
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// Druid keeps instants in milliseconds: finer fractions are cut off, as its parser does.
Result<Millis> ParseRfc3339(std::string_view text) {
  const Error bad{"invalid RFC 3339 time \"" + std::string(text) + "\""};
  // The two lambdas below share this cursor. They move it forward on a match and leave it alone on
  // a failure, which lets an optional part be probed and then skipped.
  size_t pos = 0;
  auto number = [&](size_t width, int& out) {
    if (pos + width > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
  };
  auto literal = [&](std::string_view options) {
    if (pos >= text.size() || options.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };

  // The chain stops at the first mismatch, so the cursor stays in step with the fields. Ranges are
  // not checked here: month 13 or hour 99 gets through and is refused further down.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !literal("-") || !number(2, month) || !literal("-") || !number(2, day) ||
      !literal("Tt") || !number(2, hour) || !literal(":") || !number(2, minute) || !literal(":") ||
      !number(2, second)) {
    return bad;
  }
  int millis = 0;
  // Scales the fraction to three digits: ".5" reads 5 and is padded to 500, while ".1239" stops
  // counting at 123 and just skips the 9. A point with no digit after it is an error.
  if (literal(".")) {
    size_t digits = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
      if (digits++ < 3) millis = millis * 10 + (text[pos] - '0');
    }
    if (digits == 0) return bad;
    for (; digits < 3; ++digits) millis *= 10;
  }
  int offset_minutes = 0;
  // Without "Z" a signed offset with a colon is required, so "+02:00" is read as 120 minutes and
  // "+0200" is refused.
  if (!literal("Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad;
    int sign = text[pos++] == '-' ? -1 : 1;
    int off_hour = 0, off_minute = 0;
    if (!number(2, off_hour) || !literal(":") || !number(2, off_minute) || off_hour > 23 ||
        off_minute > 59) {
      return bad;
    }
    offset_minutes = sign * (off_hour * 60 + off_minute);
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Text left over after the zone is an error, and date.ok() refuses days the calendar does not
  // have, such as 2023-02-30. A leap second written as 60 is refused as well.
  if (pos != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 59) return bad;
  // The offset is subtracted to reach UTC: 10:00+02:00 gives 0 - 120 minutes on top of 10 hours,
  // which is 08:00. The sum may cross into the day before or after, which duration arithmetic
  // handles without further care.
  return Millis(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute - offset_minutes) + std::chrono::seconds(second) +
         std::chrono::milliseconds(millis);
}

// As Druid writes instants: UTC with milliseconds, e.g. 1970-01-01T00:00:00.000Z.
std::string FormatDruidTime(Millis t) {
  // floor rather than a truncating cast keeps the time of day non-negative before 1970: one
  // millisecond before the epoch becomes 1969-12-31T23:59:59.999Z.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Bytes that are not valid UTF-8 are written as the replacement character instead of making dump
// throw. Answer and DruidError call this outside the catch in EvaluateQuery, so an exception here
// would leave Handle.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Values of a column in one row as groupBy sees them: a multi-valued column without values and a
// column the datasource does not have both read as one null.
using Value = std::optional<std::string>;

// The result has at least one entry, which the filter and the grouping build on. Numbers are given
// as text, so filters and dimensions compare them as text; a __time of 1970-01-01T00:00:01Z reads
// "1000". An empty text stays an empty text and is not turned into null.
std::vector<Value> ColumnValues(const InventoryRow& row, Millis time, std::string_view column) {
  if (column == "mp_uuid") return {row.mp_uuid};
  if (column == "site_id") return {row.site_id};
  if (column == "config_type") return {row.config_type};
  if (column == "latest_last_modified_time") return {std::to_string(row.latest_last_modified_time)};
  if (column == "__time") return {std::to_string(time.time_since_epoch().count())};
  if (column == "ip_addresses" && !row.ip_addresses.empty()) {
    return {row.ip_addresses.begin(), row.ip_addresses.end()};
  }
  return {Value()};
}

// Half-open, so adjoining intervals do not both hold the instant they share. Equal start and end
// are accepted and hold no instant.
struct Interval {
  Millis start;
  Millis end;  // excluded
};

// One grouping column: values are read from `column` and written to the result under `output`.
// Without `listed` the values pass unfiltered and keep_listed has no effect.
struct Dimension {
  std::string column;
  std::string output;
  std::optional<std::set<std::string>> listed;  // listFiltered: the values to keep (or drop)
  bool keep_listed = true;
};

struct Aggregation {
  std::string name;  // longMax over latest_last_modified_time, the one long column
};

// Keeps a row when at least one of its values in `column` is in the set. A null in the set matches
// a row without a value there, and an empty set matches no row.
struct InFilter {
  std::string column;
  std::set<Value> values;
};

// The checked form of a query, built by ParseQuery. Evaluate relies on two of its rules: there is
// at least one interval, and output names are unique across dimensions and aggregations together.
struct GroupByQuery {
  std::string data_source;
  std::vector<Interval> intervals;
  std::optional<InFilter> filter;
  std::vector<Dimension> dimensions;
  std::vector<Aggregation> aggregations;
};

// Checks names only, not presence or types. Refusing unknown members means that a query asking for
// something not evaluated here, such as "having", fails instead of getting an answer that ignores
// it.
Status CheckMembers(const json& object, std::string_view what,
                    std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Error{"unsupported member " + Quoted(key) + " in " + std::string(what)};
    }
  }
  return {};
}

// A missing member and one of another type give the same error; an empty text is accepted.
Result<std::string> TextMember(const json& object, std::string_view what, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return Error{std::string(what) + " needs the text member " + Quoted(key)};
  }
  return it->get<std::string>();
}

// Takes either a plain list or the object form with "type" and "intervals". `list` points into the
// caller's JSON in both cases, so the loop below is shared and nothing is copied. The result is
// never empty, which Evaluate needs to find the earliest start.
Result<std::vector<Interval>> ParseIntervals(const json& intervals_json) {
  const json* list = &intervals_json;
  if (intervals_json.is_object()) {
    if (Status s = CheckMembers(intervals_json, "intervals", {"type", "intervals"}); !s.ok())
      return s.error();
    if (intervals_json.value("type", "") != "intervals" || !intervals_json.contains("intervals")) {
      return Error{"intervals must be of type \"intervals\" with a list of intervals"};
    }
    list = &intervals_json["intervals"];
  }
  if (!list->is_array() || list->empty()) return Error{"intervals must be a non-empty list"};
  std::vector<Interval> intervals;
  for (const json& item : *list) {
    if (!item.is_string()) return Error{"an interval must be a text"};
    const std::string text = item.get<std::string>();
    size_t slash = text.find('/');
    if (slash == std::string::npos) return Error{"interval " + Quoted(text) + " has no \"/\""};
    // The text is split at the first "/", so a second one ends up in the end time and fails there.
    // Both sides must be full instants: a period such as "P1D" or a bare date is refused.
    auto start = ParseRfc3339(std::string_view(text).substr(0, slash));
    if (!start.ok()) return start.error();
    auto end = ParseRfc3339(std::string_view(text).substr(slash + 1));
    if (!end.ok()) return end.error();
    if (*end < *start) return Error{"interval " + Quoted(text) + " ends before it starts"};
    intervals.push_back({*start, *end});
  }
  return intervals;
}

Result<std::vector<std::string>> TextList(const json& list, std::string_view what) {
  if (!list.is_array()) return Error{std::string(what) + " must be a list of texts"};
  std::vector<std::string> out;
  for (const json& item : list) {
    if (!item.is_string()) return Error{std::string(what) + " must be a list of texts"};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A plain text names a column that is its own output. The object forms are "default", which may
// rename the column, and "listFiltered", which wraps another dimension and is parsed by calling
// this function again on its delegate.
Result<Dimension> ParseDimension(const json& dimension) {
  if (dimension.is_string()) {
    return Dimension{dimension.get<std::string>(), dimension.get<std::string>(), std::nullopt,
                     true};
  }
  if (!dimension.is_object()) return Error{"a dimension must be a text or an object"};
  // A missing type reads as an empty text and ends in the unsupported error below. A type that is
  // not a text makes value() throw, which EvaluateQuery catches.
  const std::string type = dimension.value("type", "");
  if (type == "default") {
    if (Status s =
            CheckMembers(dimension, "default dimension", {"type", "dimension", "outputName"});
        !s.ok()) {
      return s.error();
    }
    auto column = TextMember(dimension, "default dimension", "dimension");
    if (!column.ok()) return column.error();
    auto output = dimension.contains("outputName")
                      ? TextMember(dimension, "default dimension", "outputName")
                      : column;
    if (!output.ok()) return output.error();
    return Dimension{*column, *output, std::nullopt, true};
  }
  if (type == "listFiltered") {
    if (Status s = CheckMembers(dimension, "listFiltered dimension",
                                {"type", "delegate", "values", "isWhitelist"});
        !s.ok()) {
      return s.error();
    }
    if (!dimension.contains("delegate")) {
      return Error{"listFiltered dimension needs \"delegate\""};
    }
    // A list-filtered dimension without values is refused as Druid refuses it.
    if (!dimension.contains("values") || dimension["values"].empty()) {
      // empty() holds for null as well as for an empty list, so both get this error. It is decided
      // before the delegate is looked at, so it wins over mistakes in the delegate.
      return Error{std::string(kUnbuildable)};
    }
    // The delegate supplies column and output name; the list is then added to that same Dimension.
    auto dim = ParseDimension(dimension["delegate"]);
    if (!dim.ok()) return dim.error();
    // A Dimension has room for one list, so a second level would overwrite the first.
    if (dim->listed.has_value()) return Error{"nested listFiltered dimensions are not supported"};
    auto values = TextList(dimension["values"], "listFiltered values");
    if (!values.ok()) return values.error();
    dim->listed.emplace(values->begin(), values->end());
    if (dimension.contains("isWhitelist")) {
      if (!dimension["isWhitelist"].is_boolean()) return Error{"isWhitelist must be a boolean"};
      dim->keep_listed = dimension["isWhitelist"].get<bool>();
    }
    return dim;
  }
  return Error{"unsupported dimension type " + Quoted(type)};
}

// A missing "values" gives the error that Answer turns into status 500, whereas an empty list is
// valid and simply matches nothing.
Result<InFilter> ParseFilter(const json& filter_json) {
  if (!filter_json.is_object() || filter_json.value("type", "") != "in") {
    return Error{"unsupported filter " + Dump(filter_json) + ": only \"in\" filters are supported"};
  }
  if (Status s = CheckMembers(filter_json, "in filter", {"type", "dimension", "values"}); !s.ok()) {
    return s.error();
  }
  auto column = TextMember(filter_json, "in filter", "dimension");
  if (!column.ok()) return column.error();
  auto values = filter_json.find("values");
  if (values == filter_json.end()) return Error{std::string(kUnbuildable)};
  if (!values->is_array()) return Error{"in filter needs a \"values\" list"};
  InFilter filter{*column, {}};
  for (const json& item : *values) {
    if (item.is_null()) {
      filter.values.insert(Value());
    } else if (item.is_string()) {
      filter.values.insert(item.get<std::string>());
    } else {
      return Error{"in filter values must be texts or null"};
    }
  }
  return filter;
}

// Only the output name is kept, because the field is checked here to be the one column Evaluate
// takes the maximum of.
Result<Aggregation> ParseAggregation(const json& aggregation) {
  if (!aggregation.is_object() || aggregation.value("type", "") != "longMax") {
    return Error{"unsupported aggregation " + Dump(aggregation) + ": only longMax is supported"};
  }
  if (Status s = CheckMembers(aggregation, "longMax aggregation", {"type", "name", "fieldName"});
      !s.ok()) {
    return s.error();
  }
  auto name = TextMember(aggregation, "longMax aggregation", "name");
  if (!name.ok()) return name.error();
  auto field = TextMember(aggregation, "longMax aggregation", "fieldName");
  if (!field.ok()) return field.error();
  if (*field != "latest_last_modified_time") {
    return Error{"longMax over " + Quoted(*field) +
                 ": the only long column is \"latest_last_modified_time\""};
  }
  return Aggregation{*name};
}

// Checks the members in a fixed order and returns the first error, so a query with several
// mistakes reports just one of them. Members of the wrong type may make value() throw instead;
// callers go through EvaluateQuery, which catches that.
Result<GroupByQuery> ParseQuery(const json& query) {
  if (!query.is_object()) return Error{"the query must be a JSON object"};
  if (Status s = CheckMembers(query, "the query",
                              {"queryType", "dataSource", "intervals", "filter", "dimensions",
                               "granularity", "aggregations", "context"});
      !s.ok()) {
    return s.error();
  }
  if (query.value("queryType", "") != "groupBy") {
    return Error{"unsupported queryType " + Dump(query.value("queryType", json())) +
                 ": only groupBy is supported"};
  }
  // A missing context defaults to null, fails is_object() and is refused like one without a
  // queryId. Other members of the context are accepted unchecked.
  const json context = query.value("context", json());
  if (!context.is_object() || !context.contains("queryId") || !context["queryId"].is_string()) {
    return Error{"the query context has no text \"queryId\""};
  }

  GroupByQuery out;
  const json source = query.value("dataSource", json());
  if (source.is_string()) {
    out.data_source = source.get<std::string>();
  } else if (source.is_object() && source.value("type", "") == "table") {
    if (Status s = CheckMembers(source, "dataSource", {"type", "name"}); !s.ok()) return s.error();
    auto name = TextMember(source, "dataSource", "name");
    if (!name.ok()) return name.error();
    out.data_source = *name;
  } else {
    return Error{"dataSource must be a table: " + Dump(source)};
  }

  if (!query.contains("intervals")) return Error{"the query has no intervals"};
  auto intervals = ParseIntervals(query["intervals"]);
  if (!intervals.ok()) return intervals.error();
  out.intervals = std::move(*intervals);

  const json granularity = query.value("granularity", json());
  // A missing granularity reads as null and is refused too. The object form must equal {"type":
  // "all"} exactly, with no further members.
  if (granularity != "all" && granularity != json{{"type", "all"}}) {
    return Error{"unsupported granularity " + Dump(granularity) + ": only \"all\" is supported"};
  }

  // A null filter counts as no filter.
  if (query.contains("filter") && !query["filter"].is_null()) {
    auto filter = ParseFilter(query["filter"]);
    if (!filter.ok()) return filter.error();
    out.filter = std::move(*filter);
  }

  // Shared by dimensions and aggregations because both write into the same event object, where a
  // repeated name would overwrite the earlier value.
  std::set<std::string> outputs;
  const json dimensions = query.value("dimensions", json::array());
  if (!dimensions.is_array()) return Error{"dimensions must be a list"};
  for (const json& dimension : dimensions) {
    auto dim = ParseDimension(dimension);
    if (!dim.ok()) return dim.error();
    if (!outputs.insert(dim->output).second) return Error{"duplicate output name " + dim->output};
    out.dimensions.push_back(std::move(*dim));
  }
  const json aggregations = query.value("aggregations", json::array());
  if (!aggregations.is_array()) return Error{"aggregations must be a list"};
  for (const json& aggregation : aggregations) {
    auto agg = ParseAggregation(aggregation);
    if (!agg.ok()) return agg.error();
    if (!outputs.insert(agg->name).second) return Error{"duplicate output name " + agg->name};
    out.aggregations.push_back(std::move(*agg));
  }
  return out;
}

// Narrows the values of a multi-valued column, which the query filter does not do: that one keeps
// or drops whole rows. For addresses a and b with a listed, keeping gives a and dropping gives b.
std::vector<Value> DimensionValues(const Dimension& dim, const InventoryRow& row, Millis time) {
  std::vector<Value> values = ColumnValues(row, time, dim.column);
  if (!dim.listed.has_value()) return values;
  // A null is never in the list, so it is removed when listed values are kept and stays when they
  // are dropped.
  std::erase_if(values, [&](const Value& v) {
    return (v.has_value() && dim.listed->count(*v) > 0) != dim.keep_listed;
  });
  if (values.empty()) values.emplace_back();  // a row left without values groups as null
  return values;
}

// Takes the rows one by one through interval, filter and grouping, then writes the groups out.
// Groups come only from rows that pass, so a query that matches nothing gives an empty array, even
// without dimensions.
Result<json> Evaluate(const json& query_json, const std::vector<InventoryRow>& rows) {
  auto parsed = ParseQuery(query_json);
  if (!parsed.ok()) return parsed.error();
  const GroupByQuery& query = *parsed;
  json answer = json::array();
  // Another datasource has no rows here. The query has been parsed by now, so a malformed one is
  // still an error whatever source it names.
  if (query.data_source != kInventoryDataSource) return answer;

  // Keys sort as Druid orders groups: by each dimension in turn, null first, then bytewise.
  std::map<std::vector<Value>, std::vector<uint64_t>> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    const InventoryRow& row = rows[i];
    // Start and LoadInventoryFile check times beforehand, but EvaluateQuery can be called directly
    // with rows that were not checked. A bad time fails the query even if the row would have been
    // filtered out.
    auto time = ParseRfc3339(row.time);
    if (!time.ok()) {
      return Error{"inventory row " + std::to_string(i) + ": " + time.error().message};
    }
    bool in_interval =
        std::any_of(query.intervals.begin(), query.intervals.end(),
                    [&](const Interval& iv) { return iv.start <= *time && *time < iv.end; });
    if (!in_interval) continue;
    if (query.filter.has_value()) {
      // One matching value is enough to keep the row, and its other values stay in: filtering on
      // address a while grouping by address also yields a group for b if the row holds both.
      std::vector<Value> values = ColumnValues(row, *time, query.filter->column);
      if (std::none_of(values.begin(), values.end(),
                       [&](const Value& v) { return query.filter->values.count(v) > 0; })) {
        continue;
      }
    }
    // A multi-valued dimension puts the row into one group per value.
    std::vector<std::vector<Value>> keys{{}};
    // Builds the cross product one dimension at a time, starting from a single empty key. Site s
    // with addresses a and b gives [s], then [s, a] and [s, b]. Without dimensions the empty key
    // remains and the matching rows form one group.
    for (const Dimension& dim : query.dimensions) {
      std::vector<std::vector<Value>> next;
      for (const Value& value : DimensionValues(dim, row, *time)) {
        for (const auto& key : keys) {
          next.push_back(key);
          next.back().push_back(value);
        }
      }
      keys = std::move(next);
    }
    for (const auto& key : keys) {
      // Creates the group with one zero per aggregation, or finds the existing one and leaves its
      // maxima alone. Without aggregations the list is empty, but the group still exists and is
      // answered. A value repeated within a row hits the same group twice, which does not change a
      // maximum.
      auto& maxima = groups.try_emplace(key, query.aggregations.size(), uint64_t{0}).first->second;
      for (uint64_t& max : maxima) max = std::max(max, row.latest_last_modified_time);
    }
  }

  // With granularity "all" every row carries the start of the queried time.
  Millis start =
      std::min_element(query.intervals.begin(), query.intervals.end(),
                       [](const Interval& a, const Interval& b) { return a.start < b.start; })
          ->start;
  const std::string timestamp = FormatDruidTime(start);
  for (const auto& [key, maxima] : groups) {
    json event = json::object();
    // Key positions follow the order of query.dimensions, so the index finds the output name; the
    // maxima line up with query.aggregations in the same way.
    for (size_t d = 0; d < key.size(); ++d) {
      event[query.dimensions[d].output] = key[d].has_value() ? json(*key[d]) : json(nullptr);
    }
    for (size_t a = 0; a < maxima.size(); ++a) event[query.aggregations[a].name] = maxima[a];
    answer.push_back({{"version", "v1"}, {"timestamp", timestamp}, {"event", std::move(event)}});
  }
  return answer;
}

HttpResponse DruidError(const std::string& message, const std::string& error_class,
                        int status = 400) {
  json body = {{"error", "Unknown exception"},
               {"errorMessage", message},
               {"errorClass", error_class},
               {"host", nullptr}};
  return HttpResponse::Json(status, Dump(body));
}

// Matching the end of the path lets the service sit under a base path of the caller's choice, with
// or without a final slash.
bool IsQueryPath(std::string_view path) {
  return path.ends_with("/druid/v2") || path.ends_with("/druid/v2/");
}

// Parameters are cut off and case is ignored, so "Application/JSON ; charset=utf-8" passes. A
// request without the header does not.
bool IsJsonContent(const std::optional<std::string>& content_type) {
  if (!content_type.has_value()) return false;
  std::string_view media = std::string_view(*content_type).substr(0, content_type->find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return EqualFold(media, "application/json");
}

HttpResponse Bare(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

// Path, method and content type are checked before the body, so a wrong path gives 404 even when
// the body is not JSON. `query` is what Handle parsed, and is a discarded value when parsing
// failed.
HttpResponse Answer(const HttpRequest& request, const json& query,
                    const std::vector<InventoryRow>& rows) {
  if (!IsQueryPath(request.path)) return Bare(404);
  if (request.method != "POST") return Bare(405);
  if (!IsJsonContent(request.Header("Content-Type"))) return Bare(415);
  if (query.is_discarded()) {
    return DruidError("the request body is not JSON",
                      "com.fasterxml.jackson.core.JsonParseException");
  }
  auto answer = EvaluateQuery(query, rows);
  // The message text is the sole mark of this error, so the parsers must return kUnbuildable
  // unchanged: with a prefix added, the answer would become a 400.
  if (!answer.ok() && answer.error().message == kUnbuildable) {
    return DruidError(answer.error().message,
                      "com.fasterxml.jackson.databind.exc.ValueInstantiationException", 500);
  }
  if (!answer.ok())
    return DruidError(answer.error().message, "org.apache.druid.java.util.common.IAE");
  return HttpResponse::Json(200, Dump(*answer));
}

// Only "__time" is required. A missing text stays empty, missing addresses make an empty list and
// a missing number stays 0.
Result<InventoryRow> RowFromJson(const json& item) {
  if (!item.is_object()) return Error{"a row must be a JSON object"};
  if (Status s = CheckMembers(item, "a row",
                              {"__time", "mp_uuid", "site_id", "config_type", "ip_addresses",
                               "latest_last_modified_time"});
      !s.ok()) {
    return s.error();
  }
  InventoryRow row;
  auto time = TextMember(item, "a row", "__time");
  if (!time.ok()) return time.error();
  // The time is parsed just to check it; the row keeps the original text, which Evaluate parses
  // again.
  if (auto valid = ParseRfc3339(*time); !valid.ok()) return valid.error();
  row.time = *time;
  for (auto [key, field] : {std::pair{"mp_uuid", &row.mp_uuid}, std::pair{"site_id", &row.site_id},
                            std::pair{"config_type", &row.config_type}}) {
    if (!item.contains(key)) continue;
    auto text = TextMember(item, "a row", key);
    if (!text.ok()) return text.error();
    *field = *text;
  }
  if (item.contains("ip_addresses")) {
    auto ips = TextList(item["ip_addresses"], "ip_addresses");
    if (!ips.ok()) return ips.error();
    row.ip_addresses = std::move(*ips);
  }
  if (item.contains("latest_last_modified_time")) {
    const json& value = item["latest_last_modified_time"];
    // Negative numbers and fractions are refused, including 5.0, which the JSON library holds as a
    // floating-point number.
    if (!value.is_number_unsigned()) {
      return Error{"latest_last_modified_time must be an unsigned integer"};
    }
    row.latest_last_modified_time = value.get<uint64_t>();
  }
  return row;
}

}  // namespace

ScriptedReply ScriptedReply::Reply(int status, std::string body,
                                   std::optional<int> retry_after_seconds) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.retry_after_seconds = retry_after_seconds;
  return reply;
}

ScriptedReply ScriptedReply::Raw(int status, HeaderList headers, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

// Leaves status 200 and an empty body, the combination Handle reads as a request for the normal
// answer.
ScriptedReply ScriptedReply::Delayed(std::chrono::milliseconds delay) {
  ScriptedReply reply;
  reply.delay = delay;
  return reply;
}

ScriptedReply ScriptedReply::Silent() {
  ScriptedReply reply;
  reply.never_answer = true;
  return reply;
}

std::optional<std::string> RecordedQuery::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

// One bad row fails the whole file, and the message counts rows from 0. An empty array is a valid
// inventory without rows.
Result<std::vector<InventoryRow>> LoadInventoryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"inventory " + path + ": cannot be read"};
  std::ostringstream text;
  text << in.rdbuf();
  json items = json::parse(text.str(), nullptr, false);
  if (items.is_discarded() || !items.is_array()) {
    return Error{"inventory " + path + ": not a JSON array of rows"};
  }
  std::vector<InventoryRow> rows;
  for (size_t i = 0; i < items.size(); ++i) {
    auto row = RowFromJson(items[i]);
    if (!row.ok()) {
      return Error{"inventory " + path + ": row " + std::to_string(i) + ": " + row.error().message};
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

Result<nlohmann::json> EvaluateQuery(const nlohmann::json& query,
                                     const std::vector<InventoryRow>& rows) {
  // The parsers call value(), which throws when a member has another type than its default, as
  // with "queryType": 5. Catching that here makes such a query an ordinary error, which Answer
  // sends as status 400.
  try {
    return Evaluate(query, rows);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
}

DruidStandin::DruidStandin(std::vector<InventoryRow> rows) : rows_(std::move(rows)) {}

DruidStandin::~DruidStandin() { Stop(); }

Result<std::unique_ptr<DruidStandin>> DruidStandin::Start(std::vector<InventoryRow> rows,
                                                          std::optional<ServerTls> tls,
                                                          uint16_t port, const std::string& host) {
  // Checking up front makes a bad row fail the start rather than each later query.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto time = ParseRfc3339(rows[i].time); !time.ok()) {
      return Error{"inventory row " + std::to_string(i) + ": " + time.error().message};
    }
  }
  std::unique_ptr<DruidStandin> standin(new DruidStandin(std::move(rows)));
  // The handler keeps a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller because the object itself does not move. Handle does not touch server_, so a request
  // may arrive before that member is set.
  DruidStandin* self = standin.get();
  auto server =
      HttpServer::Start([self](const HttpRequest& request) { return self->Handle(request); },
                        std::move(tls), port, host);
  if (!server.ok()) return server.error();
  standin->server_ = std::move(*server);
  return standin;
}

uint16_t DruidStandin::Port() const { return server_->Port(); }

std::string DruidStandin::BaseUrl() const { return server_->BaseUrl(); }

// Replies left over from the previous script are dropped, and an empty list brings back normal
// answers. A request that has already taken its reply keeps it.
void DruidStandin::Script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

void DruidStandin::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  // A negative latency counts as 0.
  latency_ = std::max(latency, std::chrono::milliseconds(0));
}

// Returns a copy made under the lock, so the caller can go through it while requests keep coming
// in.
std::vector<RecordedQuery> DruidStandin::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void DruidStandin::Stop() {
  // server_ is null when the server failed to start and Start destroys the object it had built.
  if (server_) server_->Stop();
}

// Picks a scripted reply, builds the response, then records the request. The record is stored
// before the response is returned, so a client that has its reply will find its query in
// Queries().
HttpResponse DruidStandin::Handle(const HttpRequest& request) {
  // Parsing without exceptions gives a discarded value for a bad body, so the request can still be
  // recorded and can still get a scripted reply.
  const json query = json::parse(request.body, nullptr, false);
  RecordedQuery record{request.path, request.body, "", request.headers, 0};
  if (query.is_object() && query.contains("context") && query["context"].is_object()) {
    const json& id = query["context"].value("queryId", json());
    if (id.is_string()) record.query_id = id.get<std::string>();
  }

  std::optional<ScriptedReply> scripted;
  std::chrono::milliseconds latency;
  {
    // The lock covers just the choice of reply, so slow evaluations do not hold up other requests.
    // Latency and script are read together, and taking the front and removing it is one step, so
    // two requests cannot get the same one-time reply.
    std::lock_guard lock(mu_);
    latency = latency_;
    // An every_time reply is copied and left at the front, so replies queued behind it are not
    // reached until the script is replaced.
    if (!script_.empty() && script_.front().every_time) {
      scripted = script_.front();
    } else if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    }
  }

  HttpResponse response;
  // Status 200 with an empty body falls through to the normal answer, of which only the scripted
  // delay is changed: Retry-After, headers and the repeat settings are not used then.
  if (scripted.has_value() &&
      (scripted->never_answer || scripted->status != 200 || !scripted->body.empty())) {
    // A scripted Content-Type must replace the JSON label, not join it, since the scripted headers
    // are appended to those already there.
    const bool typed =
        std::any_of(scripted->headers.begin(), scripted->headers.end(),
                    [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
    response = scripted->body.empty() || typed
                   ? Bare(scripted->status)
                   : HttpResponse::Json(scripted->status, std::string());
    if (scripted->retry_after_seconds.has_value()) {
      response.headers.emplace_back("Retry-After", std::to_string(*scripted->retry_after_seconds));
    }
    response.headers.insert(response.headers.end(), scripted->headers.begin(),
                            scripted->headers.end());
    response.body = std::move(scripted->body);
    response.body_repeats = scripted->body_repeats;
    response.chunked = scripted->chunked;
    response.never_answer = scripted->never_answer;
  } else {
    response = Answer(request, query, rows_);
  }
  // The delays add up: a latency of 100 ms and a scripted delay of 250 ms give 350 ms. The wait is
  // handed to the server with the response, not spent here.
  response.delay =
      latency + (scripted.has_value() ? scripted->delay : std::chrono::milliseconds(0));

  record.status = response.never_answer ? 0 : response.status;
  // The first lock ended with its block. This one must stay outside it, as a std::mutex cannot be
  // locked twice by the same thread.
  std::lock_guard lock(mu_);
  queries_.push_back(std::move(record));
  return response;
}

}  // namespace ids::testsupport
