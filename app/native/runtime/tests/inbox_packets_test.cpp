// Inbox packets and the online test, with real processes and files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/command/command_failure.hpp"
#include "base/proc.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "inbox_packets.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;

TEST(NativeInbox, OnlineByProcessAndItsStartTime) {
  base::testing::ScopedTempDir dir("native-inbox");
  auto child = base::process::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto stat = base::proc::read_stat(pid);
  ASSERT_TRUE(stat);
  auto ended = base::process::spawn({.argv = {"true"}});
  ASSERT_TRUE(ended);
  const pid_t gone = ended->pid();
  (void)ended->wait();
  const std::string ticks = std::to_string(stat->start_ticks);
  const struct {
    const char* name;
    std::string record;
    bool want;
  } kCases[] = {
      {"live", R"({"sessionId":"S1","process":{"pid":)" + std::to_string(pid) + "}}", true},
      {"live with its start", R"({"sessionId":"S1","process":{"pid":)" + std::to_string(pid) + R"(,"start":)" + ticks + "}}", true},
      {"pid reused by another process", R"({"sessionId":"S1","process":{"pid":)" + std::to_string(pid) + R"(,"start":1}})", false},
      {"another user's process", R"({"sessionId":"S1","process":{"pid":1}})", true},
      {"exited", R"({"sessionId":"S1","process":{"pid":)" + std::to_string(gone) + "}}", false},
      {"letter case", R"({"sessionId":"s1","process":{"pid":)" + std::to_string(pid) + "}}", false},
      {"pid zero", R"({"sessionId":"S1","process":{"pid":0}})", false},
      {"negative pid", R"({"sessionId":"S1","process":{"pid":-4}})", false},
      {"not json", "{", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::write_file(dir / "endpoint.json", c.record);
    EXPECT_EQ(NSR::isSessionInboxOnline(dir.path(), "S1"), c.want);
  }
  fs::remove(dir / "endpoint.json");
  EXPECT_FALSE(NSR::isSessionInboxOnline(dir.path(), "S1"));
}

TEST(NativeInbox, PacketsArePrivateWholeAndSorted) {
  base::testing::ScopedTempDir dir("native-inbox-packets");
  ::umask(0);
  kc::Json packet = kc::Json::object();
  packet.put("z", kc::Json::string("last"));
  packet.put("a", kc::Json::string("first/one"));
  const auto target = dir / "m1.json";
  base::testing::write_file(target, "old contents that are longer than the packet");
  NSR::writePrivateInboxJSON(packet, target);
  EXPECT_EQ(base::testing::read_file(target), "{\"a\":\"first\\/one\",\"z\":\"last\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(022);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  try {
    NSR::writePrivateInboxJSON(packet, dir / "missing" / "m2.json");
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Could not create inbox packet file.");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace velinto::native
