// The host-filter file: arbitrary content read as the list of transport-node identifiers, then
// asked about identifiers from the input. A list that reads must read again the same from its
// own JSON text, and must let each of its identifiers through.
//
// Input: the file's content, then optionally a NUL byte and lines that are each asked about.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "internal/app/filterhost/filter_host.h"

namespace {

const ids::fuzz::ScratchDir& Dir() { return ids::fuzz::ScratchDir::Get(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ids::filterhost::FilterHost;
  ids::fuzz::QuietLogger();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view content = input.substr(0, split);
  std::string_view queries =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const ids::Result<FilterHost> filter =
      ids::filterhost::NewFilterHostFromFile(Dir().Write("filter_hosts.json", content));
  if (!filter.ok()) return 0;

  for (const std::string& host : filter->Hosts()) {
    FUZZ_CHECK(ids::fuzz::ValidUtf8(host), host);
    FUZZ_CHECK(filter->Filter(host), "a listed node is filtered out: " + host);
  }
  const std::string again_text = nlohmann::json(filter->Hosts()).dump();
  const ids::Result<FilterHost> again =
      ids::filterhost::NewFilterHostFromFile(Dir().Write("again.json", again_text));
  FUZZ_CHECK(again.ok(), again_text);
  FUZZ_CHECK(again->Hosts() == filter->Hosts(), again_text);

  while (!queries.empty()) {
    const size_t end = queries.find('\n');
    const std::string_view id = queries.substr(0, end);
    bool listed = false;
    for (const std::string& host : filter->Hosts()) listed = listed || host == id;
    FUZZ_CHECK(filter->Filter(id) == (filter->Hosts().empty() || listed), id);
    if (end == std::string_view::npos) break;
    queries.remove_prefix(end + 1);
  }
  return 0;
}
