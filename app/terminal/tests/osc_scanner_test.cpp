#include "app/terminal/osc_scanner.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace velinto::terminal;

namespace {

std::vector<PtyProgramStatus> scan(const std::vector<std::string>& chunks) {
  std::vector<PtyProgramStatus> seen;
  PtyOscScanner scanner([&](const PtyProgramStatus& s) { seen.push_back(s); });
  for (const auto& c : chunks) scanner.feed(c.data(), c.size());
  return seen;
}

}  // namespace

TEST(OscScanner, StatusReports) {
  // "ZG9uZQ==" is the Base64 of "done".
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<PtyProgramStatus> want;
  } kCases[] = {
      {"BEL", {"\x1b]7501;state=busy\x07"}, {{"busy", {}, {}}}},
      {"ST", {"\x1b]7501;state=busy\x1b\\"}, {{"busy", {}, {}}}},
      {"fields in any order", {"\x1b]7501;state=idle:msg=ZG9uZQ==:kind=build\x07"}, {{"idle", "build", "done"}}},
      {"kind without state", {"\x1b]7501;kind=x\x07"}, {}},
      {"empty state", {"\x1b]7501;state=:kind=x\x07"}, {}},
      {"query", {"\x1b]7501;?\x07"}, {}},
      {"bad base64 keeps state", {"\x1b]7501;state=s:msg=!!!\x07"}, {{"s", {}, {}}}},
      {"later key wins", {"\x1b]7501;state=a:state=b\x07"}, {{"b", {}, {}}}},
      {"unfinished then new", {"\x1b]abc\x1b]7501;state=x\x07"}, {{"x", {}, {}}}},
      {"split over reads", {"text\x1b", "]7501;sta", "te=go\x07"}, {{"go", {}, {}}}},
      {"7577 ignored", {"\x1b]7577;argv=YQ==:mac=00\x07"}, {}},
      {"title ignored", {"\x1b]0;hello\x07"}, {}},
      {"invalid UTF-8 ignored", {"\x1b]7501;state=\xff\x07"}, {}},
      {"interrupted by other ESC", {"\x1b]7501;state=x\x1bZ\x07"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.chunks), c.want);
  }
}

TEST(OscScanner, PayloadLimitIs4096Bytes) {
  std::string head = "7501;state=x:kind=";
  std::string exact = head + std::string(4096 - head.size(), 'k');
  EXPECT_EQ(scan({"\x1b]" + exact + "\x07"}).size(), 1u);
  auto dropped = scan({"\x1b]" + exact + "k\x07" + "\x1b]7501;state=after\x07"});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].state, "after");
}

TEST(OscScanner, RandomAndTruncatedInputIsHarmless) {
  std::mt19937 rng(11);
  const std::string pieces[] = {"\x1b", "]", "7501;", "state=", "kind=", "msg=", "ZG9uZQ==", ":", "\x07", "\\", "x", "\xff"};
  for (int round = 0; round < 500; ++round) {
    std::string in;
    for (int i = 0; i < 30; ++i) in += pieces[rng() % std::size(pieces)];
    in.resize(rng() % (in.size() + 1));
    for (const auto& s : scan({in})) EXPECT_FALSE(s.state.empty());
  }
}

TEST(OscScanner, RecordsRoundTripThroughJson) {
  PtyProgramStatus s{"idle", std::nullopt, "done"};
  EXPECT_EQ(s.toJson(), R"({"state":"idle","message":"done"})");
  EXPECT_EQ(PtyProgramStatus::fromJson(s.toJson()), s);
  EXPECT_EQ(PtyProgramStatus::fromJson(R"({"state":"a","kind":null,"other":1})"), (PtyProgramStatus{"a", {}, {}}));
  EXPECT_EQ(PtyProgramStatus::fromJson(R"({"kind":"a"})"), std::nullopt);
  PtyProgramResume r{{"pi", "--resume"}, "/tmp"};
  EXPECT_EQ(PtyProgramResume::fromJson(r.toJson()), r);
  EXPECT_EQ(PtyProgramResume::fromJson(R"({"cwd":"/"})"), std::nullopt);
}
