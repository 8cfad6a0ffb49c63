#include "engine/mesh/admissions.hpp"
#include "engine/mesh/curator_reads.hpp"
#include "engine/mesh/map_rules.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brisel::mesh {
namespace {

using std::chrono::seconds;

const MonotonicInstant kNow = MonotonicInstant{} + std::chrono::hours(10);

// The QUIC transport is not built; a connection here only records how it was closed.
class RecordingConnection : public MeshConnection {
 public:
  explicit RecordingConnection(bool closed = false) : closed_(closed) {}
  bool is_closed() const override { return closed_; }
  void close(std::uint64_t code, std::string_view reason) override {
    closed_ = true;
    code_ = code;
    reason_ = reason;
  }
  std::uint64_t code_ = 0;
  std::string reason_;

 private:
  bool closed_;
};

TEST(Refusal, BuildersCopyTheTextAndTellTheSource) {
  std::string text = "grant expired";
  Refusal authority = Refusal::from_authority(text);
  Refusal transport = Refusal::from_transport(text);
  text.clear();
  EXPECT_EQ(authority, (Refusal{"grant expired", false}));
  EXPECT_EQ(transport, (Refusal{"grant expired", true}));
}

TEST(AdmissionsSweep, EntriesWithLiveConnections) {
  enum class Want { nothing, recheck, urgent, expired };
  const struct {
    const char* name;
    std::optional<int> verified_ago;  // seconds; nullopt: never verified
    bool refreshing;
    std::optional<int> not_before_in;  // seconds from now
    Want want;
  } kCases[] = {
      {"verified 10 s ago", 10, false, std::nullopt, Want::nothing},
      {"verified 15 s ago", 15, false, std::nullopt, Want::recheck},
      {"verified 20 s ago", 20, false, std::nullopt, Want::recheck},
      {"verified 30 s ago", 30, false, std::nullopt, Want::urgent},
      {"verified 35 s ago", 35, false, std::nullopt, Want::urgent},
      {"verified 49 s ago", 49, false, std::nullopt, Want::urgent},
      {"verified 50 s ago", 50, false, std::nullopt, Want::nothing},
      {"verified 55 s ago", 55, false, std::nullopt, Want::nothing},
      {"verified 59 s ago", 59, false, std::nullopt, Want::nothing},
      {"verified 60 s ago", 60, false, std::nullopt, Want::expired},
      {"never verified", std::nullopt, false, std::nullopt, Want::expired},
      {"re-check in flight", 20, true, std::nullopt, Want::nothing},
      {"re-check held back", 20, false, 5, Want::nothing},
      {"hold-back passed", 20, false, 0, Want::recheck},
      {"refreshing but lapsed", 61, true, std::nullopt, Want::expired},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Admissions admissions;
    auto live = std::make_shared<RecordingConnection>();
    auto gone = std::make_shared<RecordingConnection>(true);
    AdmissionEntry& e = admissions.entries()["peer-a"];
    e.connections = {live, gone};
    if (c.verified_ago) e.verified_at = kNow - seconds(*c.verified_ago);
    e.refreshing = c.refreshing;
    if (c.not_before_in) e.refresh_not_before = kNow + seconds(*c.not_before_in);
    e.last_error = "authority unreachable";

    std::vector<RecheckCandidate> recheck;
    std::vector<ExpiredPeer> expired;
    admissions.sweep(kNow, recheck, expired);

    ASSERT_EQ(admissions.entries().count("peer-a"), 1u);  // an entry with connections stays
    const AdmissionEntry& after = admissions.entries().at("peer-a");
    if (c.want == Want::expired) {
      EXPECT_TRUE(recheck.empty());
      EXPECT_EQ(expired, (std::vector<ExpiredPeer>{{"peer-a", "authority unreachable"}}));
      EXPECT_TRUE(after.connections.empty());
      EXPECT_FALSE(after.verified_at.has_value());
      EXPECT_EQ(live->code_, kAdmissionExpiredCode);
      EXPECT_EQ(live->reason_, "mesh admission expired");
      continue;
    }
    EXPECT_TRUE(expired.empty());
    EXPECT_FALSE(live->is_closed());
    EXPECT_EQ(after.connections.size(), 1u);  // the closed one was dropped
    if (c.want == Want::nothing) {
      EXPECT_TRUE(recheck.empty());
    } else {
      EXPECT_EQ(recheck, (std::vector<RecheckCandidate>{{"peer-a", c.want == Want::urgent}}));
    }
  }
}

TEST(AdmissionsSweep, EntriesWithoutConnectionsStayOnlyWhileSomethingRefersToThem) {
  const struct {
    const char* name;
    std::optional<int> verified_ago;
    bool refreshing;
    std::optional<int> refusal_until_in;
    bool kept;
  } kCases[] = {
      {"verified 61 s ago", 61, false, std::nullopt, false},
      {"verified 61 s ago, refusal until later", 61, false, 30, true},
      {"verified 61 s ago, refusal ended now", 61, false, 0, false},
      {"verified 59 s ago", 59, false, std::nullopt, true},
      {"verified 60 s ago", 60, false, std::nullopt, false},
      {"never verified", std::nullopt, false, std::nullopt, false},
      {"refreshing", std::nullopt, true, std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Admissions admissions;
    AdmissionEntry& e = admissions.entries()["peer-b"];
    e.connections = {std::make_shared<RecordingConnection>(true)};  // closed: dropped first
    if (c.verified_ago) e.verified_at = kNow - seconds(*c.verified_ago);
    e.refreshing = c.refreshing;
    if (c.refusal_until_in) e.refusal = RecordedRefusal{"denied", kNow + seconds(*c.refusal_until_in)};
    std::vector<RecheckCandidate> recheck;
    std::vector<ExpiredPeer> expired;
    admissions.sweep(kNow, recheck, expired);
    EXPECT_EQ(admissions.entries().count("peer-b"), c.kept ? 1u : 0u);
    EXPECT_TRUE(recheck.empty());
    EXPECT_TRUE(expired.empty());
  }
}

TEST(AdmissionsSweep, AnExpiredEntryStaysForItsCallerAndGoesAtTheNextSweep) {
  Admissions admissions;
  admissions.entries()["peer-c"].connections = {std::make_shared<RecordingConnection>()};
  admissions.entries()["peer-d"].verified_at = kNow - seconds(20);
  admissions.entries()["peer-d"].connections = {std::make_shared<RecordingConnection>()};
  std::vector<RecheckCandidate> recheck;
  std::vector<ExpiredPeer> expired;
  admissions.sweep(kNow, recheck, expired);
  EXPECT_EQ(expired, (std::vector<ExpiredPeer>{{"peer-c", std::nullopt}}));
  EXPECT_EQ(recheck, (std::vector<RecheckCandidate>{{"peer-d", false}}));
  EXPECT_EQ(admissions.entries().size(), 2u);
  recheck.clear();
  expired.clear();
  admissions.sweep(kNow + seconds(1), recheck, expired);
  EXPECT_EQ(admissions.entries().count("peer-c"), 0u);
  EXPECT_TRUE(expired.empty());
}

Provider provider(ScopeKind kind, std::string id, std::string jkt) {
  return Provider{kind, std::move(id), std::move(jkt), std::string(64, 'a')};
}

TEST(FailureLog, KeepsOnlyTheLabelsOfCurrentProviders) {
  const Provider team = provider(ScopeKind::team, "acme", "jkt1");
  const Provider project = provider(ScopeKind::project, "prj_1", "jkt1");
  const Provider personal = provider(ScopeKind::personal, "usr_1", "jkt2");
  EXPECT_EQ(team.scope_name(), "team:acme");
  EXPECT_EQ(team.label(), "jkt1 team:acme via " + std::string(64, 'a'));
  EXPECT_EQ(personal.scope_name(), "personal:usr_1");

  FailureLog log;
  log.failures()[team.label()] = "timed out";
  log.failures()[project.label()] = std::nullopt;
  log.failures()[personal.label()] = "refused";
  log.failures()["jkt1 team:acme"] = "a label of an older form";
  const Provider current[] = {team, personal, provider(ScopeKind::team, "new", "jkt3")};
  log.retain(current);
  EXPECT_EQ(log.failures().size(), 2u);
  EXPECT_EQ(log.failures().at(team.label()), "timed out");
  EXPECT_EQ(log.failures().at(personal.label()), "refused");
  log.retain({});
  EXPECT_TRUE(log.failures().empty());
}

TEST(NonceWindow, ReplaysAreRefusedAndExpiredNoncesDropped) {
  NonceWindow w;
  ASSERT_TRUE(w.check_and_insert("n1", 1000, 30).ok());
  auto replay = w.check_and_insert("n1", 1001, 30);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), (base::Error{"REPLAYED_NONCE", "n1"}));
  // n1 expires at 1600: still held at 1599, dropped once now reaches 1600.
  ASSERT_TRUE(w.check_and_insert("n2", 1599, 30).ok());
  EXPECT_EQ(w.size(), 2u);
  ASSERT_TRUE(w.check_and_insert("n3", 1600, 30).ok());
  EXPECT_EQ(w.size(), 2u);
  EXPECT_TRUE(w.check_and_insert("n1", 1600, 30).ok());

  const struct {
    const char* name;
    std::uint64_t now;
    std::int64_t skew;
    std::uint64_t held_at, gone_at;
  } kHolds[] = {
      {"default skew", 100, 300, 699, 700},
      {"skew 301 gives 602", 100, 301, 701, 702},
      {"negative skew", 100, -5, 699, 700},
      {"huge skew saturates", 100, std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max()},
      {"now near the end saturates", std::numeric_limits<std::uint64_t>::max() - 10, 0,
       std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : kHolds) {
    SCOPED_TRACE(c.name);
    NonceWindow window;
    ASSERT_TRUE(window.check_and_insert("x", c.now, c.skew).ok());
    window.retain_after(c.held_at);
    EXPECT_EQ(window.size(), 1u);
    window.retain_after(c.gone_at);
    EXPECT_EQ(window.size(), 0u);
  }
}

class ScriptedTask : public PeerTask {
 public:
  explicit ScriptedTask(bool finished) : finished_(finished) {}
  bool is_finished() const override { return finished_; }

 private:
  bool finished_;
};

TEST(ChatPeers, ReconcileKeepsWantedPeersAndRunningTasks) {
  ChatPeers chat;
  chat.peers() = {{"key-a", "alice"}, {"key-b", "bob"}, {"key-c", "carol"}};
  chat.tasks()["key-a"] = std::make_shared<ScriptedTask>(false);
  chat.tasks()["key-b"] = std::make_shared<ScriptedTask>(true);
  chat.tasks()["key-z"] = std::make_shared<ScriptedTask>(false);  // the rule looks at the task only
  chat.reconcile({"key-a", "key-c", "key-new"});
  EXPECT_EQ(chat.peers(), (std::unordered_map<std::string, std::string>{{"key-a", "alice"}, {"key-c", "carol"}}));
  EXPECT_EQ(chat.tasks().size(), 2u);
  EXPECT_TRUE(chat.tasks().contains("key-a"));
  EXPECT_TRUE(chat.tasks().contains("key-z"));
  chat.reconcile({});
  EXPECT_TRUE(chat.peers().empty());
}

TEST(RefusalLedger, ForgetsRefusalsSeen900SecondsAgo) {
  const struct {
    const char* name;
    MonotonicInstant seen;
    bool kept;
  } kCases[] = {
      {"seen 900 s ago", kNow - seconds(900), false},
      {"seen 899 s ago", kNow - seconds(899), true},
      {"seen an hour ago", kNow - seconds(3600), false},
      {"seen just now", kNow, true},
      {"seen after now", kNow + seconds(5000), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RefusalLedger ledger;
    ledger.entries()["old"] = RefusalEntry{c.seen, c.seen};
    ledger.observe("new", kNow);
    EXPECT_EQ(ledger.entries().count("old"), c.kept ? 1u : 0u);
    EXPECT_EQ(ledger.entries().count("new"), 1u);
  }
}

TEST(RefusalLedger, RepeatsKeepTheirFirstSightingAndTheLedgerStaysBounded) {
  RefusalLedger ledger;
  ledger.observe("k", kNow);
  const RefusalEntry& again = ledger.observe("k", kNow + seconds(10));
  EXPECT_EQ(again.first_seen, kNow);
  EXPECT_EQ(again.last_seen, kNow + seconds(10));

  RefusalLedger full;
  for (std::size_t i = 0; i < RefusalLedger::kCapacity; ++i)
    full.entries()["k" + std::to_string(i)] = RefusalEntry{kNow, kNow + seconds(static_cast<int>(i % 100) + 1)};
  full.entries()["k7"].last_seen = kNow;  // the oldest
  full.observe("fresh", kNow + seconds(200));
  EXPECT_EQ(full.entries().size(), RefusalLedger::kCapacity);
  EXPECT_FALSE(full.entries().contains("k7"));
  full.observe("k8", kNow + seconds(201));  // a known key evicts nothing
  EXPECT_EQ(full.entries().size(), RefusalLedger::kCapacity);
}

TEST(CuratorReads, RecordsPairsAndTheLatestText) {
  CuratorReadLedger ledger;
  EXPECT_FALSE(curator_has_read(ledger, "deploy", "SKILL.md"));
  std::string text = "first";
  curator_record_read(ledger, "deploy", "SKILL.md", text);
  text = "changed by the caller";
  EXPECT_TRUE(curator_has_read(ledger, "deploy", "SKILL.md"));
  EXPECT_FALSE(curator_has_read(ledger, "deploy", "notes.md"));
  EXPECT_FALSE(curator_has_read(ledger, "SKILL.md", "deploy"));
  EXPECT_EQ(ledger.texts.at({"deploy", "SKILL.md"}), "first");
  curator_record_read(ledger, "deploy", "SKILL.md", "second");
  EXPECT_EQ(ledger.texts.at({"deploy", "SKILL.md"}), "second");
  EXPECT_EQ(ledger.read.size(), 1u);
}

}  // namespace
}  // namespace brisel::mesh
