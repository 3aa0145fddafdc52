// Baseline of the per-alert rendering work: identifier and address texts and one compact output
// record of 38 members.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core_types.pb.h"
#include "internal/utils/json_writer.h"
#include "internal/utils/render.h"

namespace ids::utils {
namespace {

// Times the form that returns a Result, so building a new 36-character string is part of every
// round, unlike with WriteUuid, which can reuse its output.
void BM_UuidToStr(benchmark::State& state) {
  ids::UuidMsg uuid;
  uuid.set_left(0x550e8400e29b41d4);
  uuid.set_right(0xa716446655440000);
  for (auto _ : state) {
    Result<std::string> text = UuidToStr(&uuid);
    // Keeps the optimizer from dropping a result that nothing reads.
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_UuidToStr);

void BM_IpToStrV4(benchmark::State& state) {
  ids::IpAddressMsg ip;
  ip.set_ipv4(3232235777u);
  for (auto _ : state) {
    std::string text = IpToStr(&ip);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_IpToStrV4);

void BM_IpToStrV6(benchmark::State& state) {
  ids::IpAddressMsg ip;
  // Two equal runs of zero groups make the search compare candidates before the first is
  // shortened: 2001:db8::1:0:0:1. The explicit length keeps the embedded zero bytes.
  ip.set_ipv6(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\x01\0\0\0\0\0\x01", 16));
  for (auto _ : state) {
    std::string text = IpToStr(&ip);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_IpToStrV6);

// A flat object shaped like an output record: 20 texts, 16 numbers, 2 booleans, keys ascending.
void BM_CompactWriterFlatObject(benchmark::State& state) {
  static const char* const kTextKeys[] = {"appProtocol",
                                          "destinationComputeType",
                                          "destinationIpAddress",
                                          "destinationMpUuid",
                                          "destinationSiteId",
                                          "eventOriginSite",
                                          "logicalRouterId",
                                          "lspUuid",
                                          "pcapId",
                                          "profileId",
                                          "protocol",
                                          "signatureName",
                                          "sourceComputeType",
                                          "sourceIpAddress",
                                          "sourceMpUuid",
                                          "sourceSiteId",
                                          "tnUuid",
                                          "userId",
                                          "vmUuid",
                                          "zoneName"};
  static const char* const kNumberKeys[] = {
      "bytesToclient",   "bytesToserver", "count",         "destinationPort",
      "effectiveAction", "eventTime",     "idsDataSource", "ruleId",
      "severity",        "signatureId",   "sourcePort",    "vnicIndex",
      "metadataSize",    "seq",           "clusterSize",   "version"};
  // Declared outside the loop so that its storage can be reused after clear(); later rounds then
  // measure the writing rather than the growth of the string. It also has to outlive the loop for
  // the size taken below.
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    JsonWriter writer(buffer);
    writer.BeginObject();
    // Starting over in each round gives every record the same numbers, all of ten digits, and so
    // the same length.
    uint64_t n = 1700000000;
    for (const char* key : kTextKeys) {
      writer.Key(key);
      // One UUID-length value stands for every text member; it holds no character that JSON has to
      // escape.
      writer.String("550e8400-e29b-41d4-a716-446655440000");
    }
    for (const char* key : kNumberKeys) {
      writer.Key(key);
      writer.Uint64(n++);
    }
    writer.Key("flowDirSimilarToAttack");
    writer.Bool(true);
    writer.Key("flowDirectionInbound");
    writer.Bool(false);
    writer.EndObject();
    // Exposes the written bytes to the optimizer as used, so that the writer's work is not
    // removed.
    benchmark::DoNotOptimize(buffer.data());
  }
  // Since all records have the same length, the size of the last one times the number of rounds is
  // the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_CompactWriterFlatObject);

}  // namespace
}  // namespace ids::utils

// Expands to the program's main function, so it stands outside the namespaces.
BENCHMARK_MAIN();
