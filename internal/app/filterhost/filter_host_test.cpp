/*
 * Checks the host filter from file to decision. The fixture gives each test a scratch directory
 * and points the logger at a temporary file, so that a test can write a filter file, load it and
 * then read back what was logged. The decision test needs neither and builds its filters in
 * memory.
 */
#include "internal/app/filterhost/filter_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/logger.h"

namespace ids::filterhost {
namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "550e8400-e29b-41d4-a716-446655440000";
constexpr char kOther[] = "01234567-89ab-cdef-fedc-ba9876543210";

class FilterHostTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("filterhost-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    char name[] = "/tmp/filterhost-log-XXXXXX";
    // The name is unlinked right after this; the open descriptor keeps the file alive until
    // TearDown closes it.
    log_fd_ = ::mkstemp(name);
    ::unlink(name);
    utils::InitLogger("INFO", log_fd_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::close(log_fd_);
  }

  std::string Write(const std::string& content) {
    const auto path = dir_ / "filter_hosts.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  std::string LogText() const {
    std::string out(4096, '\0');
    // pread leaves the descriptor's offset alone, so reading the log here does not move the place
    // where the logger writes next. At most the first 4096 bytes are seen.
    const ssize_t n = ::pread(log_fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  fs::path dir_;
  int log_fd_ = -1;
};

TEST_F(FilterHostTest, FilesThatDecode) {
  struct Case {
    std::string content;
    std::vector<std::string> hosts;
  };
  // Duplicates stay in the list and order is kept; `null` and `[]` both give an empty list.
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {" \n\t[ \"" + std::string(kNode) + "\" ,\n\"" + kNode + "\" ]\n", {kNode, kNode}},
      {"[\"" + std::string(kNode) + "\",\"" + kOther + "\"]", {kNode, kOther}},
  };
  for (const auto& c : cases) {
    auto filter = NewFilterHostFromFile(Write(c.content));
    ASSERT_TRUE(filter.ok()) << c.content;
    EXPECT_EQ(filter->Hosts(), c.hosts) << c.content;
  }
  EXPECT_THAT(LogText(), testing::HasSubstr("\tFiltering hosts [] from file " +
                                            (dir_ / "filter_hosts.json").string() + "\n"));
  EXPECT_THAT(LogText(),
              testing::HasSubstr("\tFiltering hosts [" + std::string(kNode) + " " + kOther + "]"));
}

TEST_F(FilterHostTest, FilesThatFail) {
  // The last case needs its explicit length of 7: five characters of valid JSON, a NUL and an `x`.
  // Without it the string would end at the NUL and decode.
  const std::string cases[] = {"",       "   \n", "{}",        "[1, \"a\"]",
                               "[\"a\"", "\"a\"", "[\"a\"] x", std::string("[\"a\"]\0x", 7)};
  for (const auto& content : cases) {
    EXPECT_FALSE(NewFilterHostFromFile(Write(content)).ok()) << content;
  }
  EXPECT_FALSE(NewFilterHostFromFile((dir_ / "missing.json").string()).ok());
  // The log line is written only after a successful decode, so none of the failures above may
  // leave one.
  EXPECT_THAT(LogText(), testing::Not(testing::HasSubstr("Filtering hosts")));
}

TEST(FilterTest, Decisions) {
  const FilterHost empty;
  const FilterHost one({kNode});
  struct Case {
    const FilterHost& filter;
    std::string id;
    bool want;
  };
  // The same identifier as kNode but for the case of its letters; it must not match.
  const std::string upper = "550E8400-E29B-41D4-A716-446655440000";
  const Case cases[] = {
      {empty, kNode, true},
      {empty, "", true},
      {one, kNode, true},
      {one, kOther, false},
      {one, "", false},
      {one, upper, false},
      {one, std::string(kNode) + " ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.Filter(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace ids::filterhost
