// Many short velinto-rt processes at once, as agents' hooks really run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "rt_fixture.hpp"
#include "runtime/inbox.hpp"
#include "runtime/lock.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class ProcessesTest : public RtTest {};

TEST_F(ProcessesTest, EightProcessesUpdatingOneLedgerLoseNothing) {
  std::string t = make_thread("s1");
  ASSERT_EQ(run_rt({"work", "apply", t, "create_goal", R"({"objective":"race"})"}).status, 0);
  constexpr int kProcs = 8, kEach = 8;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int p = 0; p < kProcs; ++p) {
    workers.emplace_back([&, p] {
      for (int k = 0; k < kEach; ++k) {
        auto r = run_rt({"work", "apply", t, "todo_update",
                         R"({"action":"add","title":"p)" + std::to_string(p) + "-" + std::to_string(k) + "\"}"});
        if (r.status != 0) {
          ++failures;
          ADD_FAILURE() << r.out << r.err;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);

  auto state = run_rt({"work", "get", t});
  ASSERT_EQ(state.status, 0);
  EXPECT_EQ(state.doc.at("todos").as_array().size(), static_cast<std::size_t>(kProcs * kEach));
  EXPECT_EQ(state.doc.at("work_revision").as_int64(), kProcs * kEach + 1);
  // Every line is whole JSON and the entries form one chain.
  std::ifstream in(*work_ledger_path(t));
  std::string line, prev_id;
  int n = 0;
  while (std::getline(in, line)) {
    auto v = parse_json_text(line);
    ASSERT_TRUE(v.ok()) << "torn line " << n << ": " << line;
    if (n++ == 0) continue;
    if (n > 2) {
      EXPECT_EQ(text_or(member(*v, "parentId")), prev_id);
    }
    prev_id = text_or(member(*v, "id"));
  }
  EXPECT_EQ(n, kProcs * kEach + 2);
  EXPECT_FALSE(fs::exists(work_ledger_path(t)->string() + ".lock"));
}

// A holder killed with SIGKILL leaves its lock file; the next process reclaims it.
TEST_F(ProcessesTest, LockOfKilledProcessIsReclaimedByTheNextOne) {
  std::string t = make_thread("s1");
  ASSERT_EQ(run_rt({"work", "apply", t, "create_goal", R"({"objective":"x"})"}).status, 0);
  auto ledger = *work_ledger_path(t);
  for (bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    if (child == 0) {
      auto held = acquire_lock_file(ledger);
      char c = held ? 'y' : 'n';
      (void)::write(pipefd[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::kill(child, SIGKILL);
    if (reap) {
      ::waitpid(child, nullptr, 0);
    } else {
      ::usleep(50000);  // let it become a zombie
    }
    ASSERT_TRUE(fs::exists(ledger.string() + ".lock"));
    auto r = run_rt({"work", "apply", t, "todo_update", R"({"action":"add","title":"after kill"})"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("removed abandoned lock at " + ledger.string() + ".lock"), std::string::npos);
    EXPECT_FALSE(fs::exists(ledger.string() + ".lock"));
    if (!reap) ::waitpid(child, nullptr, 0);
  }
}

TEST_F(ProcessesTest, ConcurrentEnsuresKeepEveryThreadAndUniqueSlugs) {
  std::vector<std::thread> workers;
  for (int p = 0; p < 8; ++p)
    workers.emplace_back([p] {
      for (int k = 0; k < 4; ++k) {
        auto r = run_rt({"thread", "resolve", "--ensure", "--harness", "codex", "--session",
                         "s" + std::to_string(p) + "x" + std::to_string(k), "--cwd", "/tmp"});
        EXPECT_EQ(r.status, 0) << r.out;
      }
    });
  for (auto& w : workers) w.join();
  auto reg = load_thread_registry_default();
  ASSERT_TRUE(reg.ok());
  std::set<std::string> slugs;
  for (auto& kv : reg->root["sessions"].as_object()) slugs.insert(text_or(member(kv.value(), "slug")));
  EXPECT_EQ(reg->root["sessions"].as_object().size(), 32u);
  EXPECT_EQ(slugs.size(), 32u);
}

// A harness session whose lease moved to another session is read-only for work.
TEST_F(ProcessesTest, SupersededLeaseRefusesWorkUntilReclaimed) {
  std::string t = make_thread("s1");
  auto write_as = [&](const std::string& harness, const std::string& session) {
    return run_rt({"work", "apply", t, "create_goal", R"({"objective":"x","replace_existing":true})",
                   "--harness", harness, "--session", session});
  };
  EXPECT_EQ(write_as("claude", "s1").status, 0);
  ASSERT_EQ(run_rt({"thread", "bind", t, "--harness", "codex", "--session", "c1", "--expect-epoch", "1"}).status, 0);
  auto refused = write_as("claude", "s1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.doc.at("error").at("code").as_string(), "lease_superseded");
  EXPECT_EQ(write_as("codex", "c1").status, 0);
  ASSERT_EQ(run_rt({"thread", "reclaim", "--harness", "claude", "--session", "s1"}).status, 0);
  EXPECT_EQ(write_as("claude", "s1").status, 0);
  EXPECT_EQ(write_as("codex", "c1").status, 1);
}

TEST_F(ProcessesTest, InboxDeliversEveryMessageOnceInSendOrder) {
  make_thread("bob");
  for (int s = 0; s < 4; ++s) make_thread("sender" + std::to_string(s));
  std::vector<std::thread> senders;
  std::atomic<bool> sending{true};
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([s] {
      for (int k = 0; k < 6; ++k) {
        auto r = run_rt({"inbox", "send", "--from", "sender" + std::to_string(s), "bob",
                         std::to_string(s) + ":" + std::to_string(k)});
        EXPECT_EQ(r.status, 0) << r.out;
      }
    });
  std::vector<std::string> delivered;
  std::thread drainer([&] {
    while (sending) {
      auto r = run_rt({"inbox", "drain", "bob"});
      EXPECT_EQ(r.status, 0) << r.out;
      for (auto& m : r.doc.at("messages").as_array()) delivered.emplace_back(m.at("text").as_string());
    }
  });
  for (auto& s : senders) s.join();
  sending = false;
  drainer.join();
  auto last = run_rt({"inbox", "drain", "bob"});
  for (auto& m : last.doc.at("messages").as_array()) delivered.emplace_back(m.at("text").as_string());
  ASSERT_EQ(delivered.size(), 24u);
  std::map<char, int> next;
  for (auto& d : delivered) {
    int k = std::stoi(d.substr(2));
    EXPECT_EQ(k, next[d[0]]) << "sender " << d[0] << " out of order";
    next[d[0]] = k + 1;
  }
}

}  // namespace
}  // namespace velinto_rt::testing

namespace velinto_rt::testing {
namespace {

// Eight processes meet the same abandoned lock at once: one removes it, all proceed,
// and nothing is lost.
TEST_F(ProcessesTest, ManyProcessesMeetingOneAbandonedLockAllProceed) {
  std::string t = make_thread("s1");
  ASSERT_EQ(run_rt({"work", "apply", t, "create_goal", R"({"objective":"x"})"}).status, 0);
  auto ledger = *work_ledger_path(t);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::ofstream(ledger.string() + ".lock")
      << "{\"pid\":" << dead << ",\"token\":\"gone\",\"pid_ns\":" << current_pid_namespace() << "}\n";

  std::vector<std::thread> workers;
  std::atomic<int> removed{0};
  for (int p = 0; p < 8; ++p)
    workers.emplace_back([&, p] {
      auto r = run_rt({"work", "apply", t, "todo_update", R"({"action":"add","title":"p)" + std::to_string(p) + "\"}"});
      EXPECT_EQ(r.status, 0) << r.out;
      if (r.err.find("removed abandoned lock") != std::string::npos) ++removed;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(removed.load(), 1);
  auto state = run_rt({"work", "get", t});
  EXPECT_EQ(state.doc.at("todos").as_array().size(), 8u);
  EXPECT_EQ(state.doc.at("work_revision").as_int64(), 9);
}

TEST_F(ProcessesTest, SupersededSessionCannotSendMail) {
  std::string t = make_thread("s1");
  make_thread("bob");
  ASSERT_EQ(run_rt({"thread", "bind", t, "--harness", "codex", "--session", "c1"}).status, 0);
  auto refused = run_rt({"inbox", "send", "--from", t, "--harness", "claude", "--session", "s1", "bob", "hi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.doc.at("error").at("code").as_string(), "lease_superseded");
  EXPECT_EQ(run_rt({"inbox", "send", "--from", t, "--harness", "codex", "--session", "c1", "bob", "hi"}).status, 0);
}

}  // namespace
}  // namespace velinto_rt::testing
