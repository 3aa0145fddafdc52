// The sites service's answer: the body of a 200 reply, trimmed as the REST client trims it, read
// as a site list. Nothing may throw; a site read from the body is text of the body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rest_client/rest_client.h"
#include "fuzz/fuzz_util.h"
#include "internal/service/sitelookup/site_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  ids::restclient::Response response;
  response.status_code = 200;
  response.body.assign(data, data + size);
  const std::string text = response.BodyText();
  const ids::Result<std::string> site = ids::sitelookup::DefaultSiteIdFromBody(text);
  if (site.ok()) {
    // JSON strings decode to well-formed UTF-8 only.
    FUZZ_CHECK(ids::fuzz::ValidUtf8(*site), *site);
  }
  return 0;
}
