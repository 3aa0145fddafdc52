#pragma once

// printf-style formatting with the value forms the log lines keep: %v default form (errors as
// their message, lists as [a b], maps as map[k:v] with sorted keys, raw bytes as their decimal
// values, absent values as <nil>), %s text, %d decimal, %q quoted text (AppendQuoted), %t
// boolean, %% a percent sign. A wrong argument shows as %!<verb>(<type>=<value>), a missing one
// as %!<verb>(MISSING), and arguments left over as %!(EXTRA <type>=<value>, ...).

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result/result.h"

namespace ids::utils {

// One argument, type-erased so that the formatting engine itself is not a template.
class FmtArg {
 public:
  // Appends the value for `verb` and returns false when the verb does not suit the type.
  using AppendFn = bool (*)(std::string& out, const void* value, char verb);

  FmtArg(const void* value, AppendFn append, std::string_view type_name, bool verbatim = false)
      : value_(value), append_(append), type_name_(type_name), verbatim_(verbatim) {}

  bool Append(std::string& out, char verb) const { return append_(out, value_, verb); }
  std::string_view TypeName() const { return type_name_; }
  bool Verbatim() const { return verbatim_; }

 private:
  const void* value_;
  AppendFn append_;
  std::string_view type_name_;
  bool verbatim_;
};

// Text that this program laid out itself, line breaks included (an indented JSON dump): log lines
// take it as it is, where other arguments have their control characters escaped.
struct Verbatim {
  std::string_view text;
};

// How the arguments' forms are written: as they are, or with control characters escaped (as
// common/text/escape_controls.h does it) unless they are Verbatim.
enum class ArgText { kAsIs, kControlsEscaped };

// `text` in double quotes: \a \b \f \n \r \t \v \\ \" for those characters, \xNN for each byte
// that is not well-formed UTF-8, \uNNNN (or \UNNNNNNNN above U+FFFF) for other characters that
// are not printable (controls, separators other than the blank, format characters).
void AppendQuoted(std::string& out, std::string_view text);

// Formats `tmpl` with `args`. With no arguments at all the template is copied unchanged.
void GoSprintf(std::string& out, std::string_view tmpl, std::span<const FmtArg> args,
               ArgText text = ArgText::kAsIs);

namespace go_format_detail {

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class T>
concept ListLike = std::ranges::input_range<const T> && !StringLike<T> && !MapLike<T>;

template <class T>
concept ByteList =
    ListLike<T> && std::same_as<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t>;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// User types opt in by an ADL-found `bool GoAppendValue(std::string&, const T&, char verb)`.
template <class T>
concept Custom = requires(std::string& out, const T& v, char verb) {
  { GoAppendValue(out, v, verb) } -> std::same_as<bool>;
};

bool AppendBool(std::string& out, bool v, char verb);
bool AppendSigned(std::string& out, int64_t v, char verb);
bool AppendUnsigned(std::string& out, uint64_t v, char verb);
bool AppendDouble(std::string& out, double v, char verb);
bool AppendText(std::string& out, std::string_view v, char verb);
void AppendNil(std::string& out);

template <class T>
bool AppendValue(std::string& out, const T& v, char verb);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::signed_integral<T>) {
    return "int";
  } else if constexpr (std::unsigned_integral<T>) {
    return "uint";
  } else if constexpr (std::floating_point<T>) {
    return "float64";
  } else if constexpr (StringLike<T> || std::same_as<T, Verbatim>) {
    return "string";
  } else if constexpr (std::same_as<T, Error> || std::same_as<T, Status>) {
    return "error";
  } else if constexpr (MapLike<T>) {
    return "map";
  } else if constexpr (ByteList<T>) {
    return "[]uint8";
  } else if constexpr (ListLike<T>) {
    return "slice";
  } else {
    return "value";
  }
}

template <class Map>
bool AppendMap(std::string& out, const Map& m, char verb) {
  using Entry = const typename Map::value_type*;
  std::vector<Entry> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](Entry a, Entry b) { return a->first < b->first; });
  out += "map[";
  bool ok = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    ok = AppendValue(out, entries[i]->first, verb) && ok;
    out += ':';
    ok = AppendValue(out, entries[i]->second, verb) && ok;
  }
  out += ']';
  return ok;
}

template <class T>
bool AppendValue(std::string& out, const T& v, char verb) {
  if constexpr (Custom<T>) {
    return GoAppendValue(out, v, verb);
  } else if constexpr (std::same_as<T, bool>) {
    return AppendBool(out, v, verb);
  } else if constexpr (Integer<T> && std::signed_integral<T>) {
    return AppendSigned(out, static_cast<int64_t>(v), verb);
  } else if constexpr (Integer<T>) {
    return AppendUnsigned(out, static_cast<uint64_t>(v), verb);
  } else if constexpr (std::is_enum_v<T>) {
    return AppendSigned(out, static_cast<int64_t>(v), verb);
  } else if constexpr (std::floating_point<T>) {
    return AppendDouble(out, static_cast<double>(v), verb);
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    AppendNil(out);
    return true;
  } else if constexpr (StringLike<T>) {
    return AppendText(out, std::string_view(v), verb);
  } else if constexpr (std::same_as<T, Verbatim>) {
    return AppendText(out, v.text, verb);
  } else if constexpr (std::same_as<T, Error>) {
    return AppendText(out, v.message, verb == 'v' ? 's' : verb);
  } else if constexpr (std::same_as<T, Status>) {
    if (v.ok()) {
      AppendNil(out);
      return true;
    }
    return AppendValue(out, v.error(), verb);
  } else if constexpr (requires {
                         typename T::value_type;
                         v.has_value();
                         *v;
                       }) {  // optional
    if (!v.has_value()) {
      AppendNil(out);
      return true;
    }
    return AppendValue(out, *v, verb);
  } else if constexpr (requires {
                         v.get();
                         *v;
                         v == nullptr;
                       }) {  // smart pointers
    if (v == nullptr) {
      AppendNil(out);
      return true;
    }
    out += '&';
    return AppendValue(out, *v, verb);
  } else if constexpr (MapLike<T>) {
    return AppendMap(out, v, verb);
  } else if constexpr (ByteList<T>) {
    if (verb == 's' || verb == 'q') {
      std::string text(std::ranges::begin(v), std::ranges::end(v));
      return AppendText(out, text, verb);
    }
    bool ok = true;
    out += '[';
    bool first = true;
    for (uint8_t b : v) {
      if (!first) out += ' ';
      first = false;
      ok = AppendUnsigned(out, b, verb) && ok;
    }
    out += ']';
    return ok;
  } else if constexpr (ListLike<T>) {
    bool ok = true;
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      ok = AppendValue(out, e, verb) && ok;
    }
    out += ']';
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "no Go-style form for this type; add GoAppendValue");
  }
}

template <class T>
bool AppendErased(std::string& out, const void* value, char verb) {
  return AppendValue(out, *static_cast<const T*>(value), verb);
}

inline bool AppendCharArray(std::string& out, const void* value, char verb) {
  return AppendText(out, std::string_view(static_cast<const char*>(value)), verb);
}

}  // namespace go_format_detail

template <class T>
FmtArg MakeFmtArg(const T& value) {
  if constexpr (std::is_array_v<T>) {  // string literals: the array itself is the text
    return FmtArg(&value[0], &go_format_detail::AppendCharArray, "string");
  } else {
    return FmtArg(&value, &go_format_detail::AppendErased<T>, go_format_detail::TypeName<T>(),
                  std::same_as<T, Verbatim>);
  }
}

template <class... A>
std::string GoFormatText(ArgText text, std::string_view tmpl, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    out.assign(tmpl);
  } else {
    const FmtArg erased[] = {MakeFmtArg(args)...};
    GoSprintf(out, tmpl, erased, text);
  }
  return out;
}

template <class... A>
std::string GoFormat(std::string_view tmpl, const A&... args) {
  return GoFormatText(ArgText::kAsIs, tmpl, args...);
}

}  // namespace ids::utils
