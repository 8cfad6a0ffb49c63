// /proc process facts: the stat parser on awkward command names and broken text, and
// the readers against this very process and a child.
#include "base/proc.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <random>

namespace {

// The tail after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize.
constexpr std::string_view kTail = " S 10 20 20 0 -1 4194304 1 0 0 0 7 9 0 0 20 0 1 0 12345 999";

TEST(BaseProc, ParsesStatLines) {
  const struct {
    const char* name;
    std::string text;
    std::string command;
  } kCases[] = {
      {"plain", "42 (bash)" + std::string(kTail) + "\n", "bash"},
      {"space in name", "42 (my prog)" + std::string(kTail), "my prog"},
      {"parentheses in name", "42 (a) b (c))" + std::string(kTail), "a) b (c)"},
      {"empty name", "42 ()" + std::string(kTail), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = base::proc::parse_stat(c.text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pid, 42);
    EXPECT_EQ(s->command, c.command);
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->parent_pid, 10);
    EXPECT_EQ(s->process_group, 20);
    EXPECT_EQ(s->user_ticks, 7u);
    EXPECT_EQ(s->system_ticks, 9u);
    EXPECT_EQ(s->start_ticks, 12345u);
  }
}

TEST(BaseProc, RejectsBrokenStatText) {
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no name", "42 S 10 20"},
      {"unclosed name", "42 (bash S 10 20"},
      {"nothing after name", "42 (bash)"},
      {"too few fields", "42 (bash) S 10 20 20 0"},
      {"letters where numbers go", "42 (bash) S x 20 20 0 -1 4194304 1 0 0 0 7 9 0 0 20 0 1 0 12345"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base::proc::parse_stat(c.text).has_value());
  }
}

TEST(BaseProc, TruncatedAndRandomStatTextNeverCrashes) {
  const std::string good = "42 (bash)" + std::string(kTail);
  for (size_t n = 0; n < good.size(); ++n) (void)base::proc::parse_stat(std::string_view(good).substr(0, n));
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789 ()SZab-\n";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 120, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    (void)base::proc::parse_stat(text);
  }
}

TEST(BaseProc, ReadsThisProcessAndAChild) {
  auto self = base::proc::read_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->parent_pid, ::getppid());
  EXPECT_EQ(self->process_group, ::getpgrp());
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_GT(base::proc::ticks_per_second(), 0u);

  auto child = base::process::spawn({.argv = {"sleep", "5"}});
  ASSERT_TRUE(child) << child.error().message;
  auto stat = base::proc::read_stat(child->pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->command, "sleep");
  EXPECT_EQ(stat->parent_pid, ::getpid());
  EXPECT_EQ(stat->process_group, child->pid());  // leads its own group
  auto pids = base::proc::list_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid()), pids.end());
  // The argument area reads empty for a moment while the child is still in exec.
  EXPECT_TRUE(base::testing::eventually(
      [&] { return base::proc::read_file(child->pid(), "cmdline") == std::string("sleep\0005\0", 8); }));
  child->terminate(std::chrono::milliseconds(200));

  EXPECT_FALSE(base::proc::read_stat(0).has_value());
  EXPECT_FALSE(base::proc::read_stat(-1).has_value());
  EXPECT_FALSE(base::proc::read_file(::getpid(), "no-such-file").has_value());
}

TEST(TcpListener, TableRows) {
  // Rows as the kernel writes them: 127.0.0.1:8129 listening (uid 1000), 0.0.0.0:8123
  // listening (uid 0), 10.0.0.5:8124 listening, and 127.0.0.1:8080 connected.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1FC1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
      "   1: 00000000:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0 100 0 0 10 0\n"
      "   2: 0500000A:1FBC 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 3 1 0 100 0 0 10 0\n"
      "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000    44        0 4 1 0 100 0 0 10 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0FC8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   501        0 5 1 0 100 0 0 10 0\n";
  const struct {
    const char* name;
    const std::string& table;
    std::uint16_t port;
    std::optional<uid_t> want;
  } kCases[] = {{"loopback", v4, 8129, 1000}, {"wildcard", v4, 8123, 0},     {"other address", v4, 8124, std::nullopt},
                {"not listening", v4, 8080, std::nullopt}, {"ipv6 loopback", v6, 4040, 501}, {"cut", v4.substr(0, 150), 8129, std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::proc::parse_tcp_listener_uid(c.table, c.port), c.want);
  }
}

TEST(TcpListener, OwnListenerIsOurs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(base::proc::tcp_listener_uid(ntohs(addr.sin_port)), ::getuid());
  ::close(fd);
}

}  // namespace
