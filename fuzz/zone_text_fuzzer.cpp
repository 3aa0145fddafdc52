// The availability zone from the instance-metadata answer: the body, trimmed of white space at
// both ends, is the zone (then the consumer's rack id and a log line). The trim must take only
// white space, leave none at either end, and be stable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rest_client/rest_client.h"
#include "common/text/trim.h"
#include "common/text/utf8.h"
#include "fuzz/fuzz_util.h"
#include "internal/utils/go_format.h"

namespace {

bool AllSpace(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const ids::Utf8Rune r = ids::DecodeRune(text.substr(i));
    if (r.size == 0 || !ids::IsSpace(r.rune)) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  ids::restclient::Response response;
  response.status_code = 200;
  response.body.assign(data, data + size);
  const std::string zone = response.BodyText();
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const size_t at = body.find(zone);
  FUZZ_CHECK(at != std::string_view::npos, "the zone is no part of the body");
  if (!zone.empty()) {
    // The first occurrence need not be the kept one only when white space repeats the zone.
    bool trimmed_around = false;
    for (size_t pos = at; pos != std::string_view::npos; pos = body.find(zone, pos + 1)) {
      if (AllSpace(body.substr(0, pos)) && AllSpace(body.substr(pos + zone.size()))) {
        trimmed_around = true;
        break;
      }
    }
    FUZZ_CHECK(trimmed_around, "the trim took more than white space");
    const ids::Utf8Rune first = ids::DecodeRune(zone);
    const ids::Utf8Rune last = ids::DecodeLastRune(zone);
    FUZZ_CHECK(first.size == 0 || !ids::IsSpace(first.rune), "white space left at the start");
    FUZZ_CHECK(last.size == 0 || !ids::IsSpace(last.rune), "white space left at the end");
  } else {
    FUZZ_CHECK(AllSpace(body), "a body with more than white space gave no zone");
  }
  ids::restclient::Response again;
  again.body.assign(zone.begin(), zone.end());
  FUZZ_CHECK(again.BodyText() == zone, "the trim is not stable");

  // The log lines that carry the zone: %v as it is, %q always quoted, printable, valid UTF-8.
  const std::string line = ids::utils::GoFormat("Retrieved availability zone:%v", zone);
  FUZZ_CHECK(line == "Retrieved availability zone:" + zone, line);
  const std::string quoted = ids::utils::GoFormat("%q", zone);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', quoted);
  FUZZ_CHECK(ids::fuzz::ValidUtf8(quoted), quoted);
  for (char c : quoted) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, quoted);
  }
  return 0;
}
