// The peer-session answers one daemon gives another, on a real store in memory: who is
// served, what a refusal says and whether it is retried, and the sender labels.
#include "engine/daemon/peer_session_transport.hpp"

#include "engine/store/peer_session.hpp"
#include "engine/store/store.hpp"

#include <gtest/gtest.h>

namespace brisel::daemon {
namespace {

namespace ps = store::peer_session;
using records::Frame;
namespace frame = records::frame;

const std::string kLocal = "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL";
const std::string kPeer = "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";

TEST(PeerSessionTransport, SenderLabels) {
  struct Case {
    std::optional<std::string> user, device;
    std::string device_id, label;
  } cases[] = {
      {"Ann Lee!", std::nullopt, kPeer, "ann-lee"},
      {std::nullopt, "Desk  PC", kPeer, "desk-pc"},
      {"--Zo\xc3\xab--", "desk", kPeer, "zo"},
      {std::string(40, 'a') + "b", std::nullopt, kPeer, std::string(32, 'a')},
      {"!!!", std::nullopt, "ABCDEF123456", "peer-abcdef12"},
      {std::nullopt, std::nullopt, "ABCDEF123456", "peer-abcdef12"},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_label(c.user, c.device, c.device_id), c.label) << c.label;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(std::move(*store::BriselStore::open_in_memory()));
    auto r = ps::register_sessions(db(), kLocal, *records::parse_value(R"({"session_id":"sess-l","slug":"local"})"),
                                   [](int64_t) -> base::Result<std::string> { return base::Error{"p", "none"}; }, 1);
    ASSERT_TRUE(std::holds_alternative<records::Value>(r));
  }
  base::sqlite::Database& db() { return store_->db(); }
  PeerFrameContext context(std::optional<PeerPerson> person) {
    PeerFrameContext c{db(), kLocal, kPeer, "Ann", std::nullopt, std::move(person), {}, {}, {}, {}};
    c.process_start = [](int64_t) -> base::Result<std::string> { return base::Error{"p", "none"}; };
    c.inbox_changed = [this](const std::string& s) { changed_.push_back(s); };
    c.log = [this](const std::string& line) { log_ += line + "\n"; };
    return c;
  }
  records::Envelope envelope(const std::string& id) {
    records::Envelope e;
    e.id = id;
    e.from_device_id = kPeer;
    e.from_session_id = "sess-p";
    e.from_slug = "peer";
    e.target_device_id = kLocal;
    e.target_session_id = "sess-l";
    e.target_slug = "local";
    e.delivery = "steer";
    e.created_at = 1700000000000;
    e.payload = *records::parse_value(R"({"text":"hi"})");
    return e;
  }

  std::optional<store::BriselStore> store_;
  std::vector<std::string> changed_;
  std::string log_;
};

TEST_F(Transport, WhoIsServedDecidesTheAnswers) {
  const PeerPerson colleague{"Ann@Example.com", false};
  EXPECT_EQ(check_session_person(db(), std::nullopt, {}), PersonVerdict::person_unknown);
  EXPECT_EQ(check_session_person(db(), PeerPerson{"me@example.com", true}, {}), PersonVerdict::allowed);
  EXPECT_EQ(check_session_person(db(), colleague, {}), PersonVerdict::not_allowed);
  ASSERT_TRUE(db().exec("INSERT INTO mesh_colleagues(email,state,updated_at) VALUES('ann@example.com','allowed',1)"));
  EXPECT_EQ(check_session_person(db(), colleague, {}), PersonVerdict::allowed);

  // An unknown person gets no directory and a retryable refusal of its delivery.
  auto unknown = context(std::nullopt);
  auto dir = handle_peer_frame(unknown, Frame(frame::Directory{"q1"}));
  ASSERT_TRUE(dir.reply);
  const auto& listed = std::get<frame::DirectoryResult>(*dir.reply);
  EXPECT_TRUE(listed.sessions.empty());
  EXPECT_EQ(listed.error.value_or(""),
            "person_unknown: that device could not tell whose device yours is, so it refused sessions for now");
  auto refused = handle_peer_frame(unknown, Frame(frame::Deliver{envelope("0b0e3c2a-1d4f-4a6b-9c8d-000000000001")}));
  ASSERT_TRUE(refused.reply);
  EXPECT_TRUE(std::get<frame::Stored>(*refused.reply).retryable);

  // An allowed person sees the registry and its message is stored once, by the same digest.
  auto allowed = context(colleague);
  dir = handle_peer_frame(allowed, Frame(frame::Directory{"q2"}));
  ASSERT_EQ(std::get<frame::DirectoryResult>(*dir.reply).sessions.size(), 1u);
  EXPECT_EQ(std::get<frame::DirectoryResult>(*dir.reply).sessions[0].session_id, "sess-l");
  for (int round = 0; round < 2; ++round) {
    auto stored = handle_peer_frame(allowed, Frame(frame::Deliver{envelope("0b0e3c2a-1d4f-4a6b-9c8d-000000000002")}));
    ASSERT_TRUE(stored.reply);
    const auto& s = std::get<frame::Stored>(*stored.reply);
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.digest, std::get<std::string>(ps::envelope_digest(envelope("0b0e3c2a-1d4f-4a6b-9c8d-000000000002"))));
  }
  EXPECT_EQ(changed_, (std::vector<std::string>{"sess-l", "sess-l"}));

  // The same id with other content is refused for good; an unknown target likewise.
  auto other = envelope("0b0e3c2a-1d4f-4a6b-9c8d-000000000002");
  other.payload = *records::parse_value(R"({"text":"changed"})");
  auto conflict = std::get<frame::Stored>(*handle_peer_frame(allowed, Frame(frame::Deliver{other})).reply);
  EXPECT_EQ(conflict.error.value_or("").rfind("MESSAGE_CONFLICT: ", 0), 0u);
  EXPECT_FALSE(conflict.retryable);
  auto nobody = envelope("0b0e3c2a-1d4f-4a6b-9c8d-000000000003");
  nobody.target_session_id = "sess-x";
  auto missing = std::get<frame::Stored>(*handle_peer_frame(allowed, Frame(frame::Deliver{nobody})).reply);
  EXPECT_EQ(missing.error.value_or("").rfind("SESSION_NOT_FOUND: ", 0), 0u);
  EXPECT_NE(log_.find("[brisel-session] rejected delivery from " + kPeer + ": SESSION_NOT_FOUND"), std::string::npos);
}

// The sending side: a retryable refusal keeps the message in custody, a wrong digest
// changes nothing, and a final refusal ends custody with a failed receipt.
TEST_F(Transport, StoredAnswersEndCustodyOnlyWhenFinal) {
  ASSERT_FALSE(ps::store_directory(db(), kPeer, *records::parse_value(R"({"device_id":")" + kPeer + "\"}"),
                                   {{"sess-p", "peer", std::nullopt, true, 0}}, 1));
  auto q = ps::queue(db(), kLocal,
                     *records::parse_value(R"({"from_session_id":"sess-l","from_slug":"local","target_device_id":")" +
                                           kPeer + R"(","target_session_id":"sess-p","target_slug":"peer","payload":{}})"),
                     1700000000000);
  ASSERT_TRUE(std::holds_alternative<ps::Queued>(q));
  const auto& sent = std::get<ps::Queued>(q).envelope;
  const std::string digest = std::get<std::string>(ps::envelope_digest(sent));
  auto pending = [&] { return std::get<std::vector<Frame>>(pending_custody_frames(db(), kLocal, kPeer)).size(); };
  ASSERT_EQ(pending(), 1u);

  auto ctx = context(std::nullopt);
  auto later = handle_peer_frame(ctx, Frame(frame::Stored{sent.id, digest, "person_unknown: x", true}));
  EXPECT_FALSE(later.reply);
  EXPECT_FALSE(later.failure);
  EXPECT_NE(log_.find("could not store " + sent.id + ", custody remains pending: that device could not tell"),
            std::string::npos) << log_;
  EXPECT_EQ(pending(), 1u);

  auto wrong = handle_peer_frame(ctx, Frame(frame::Stored{sent.id, "sha256:00", std::nullopt, false}));
  EXPECT_EQ(wrong.failure.value_or(""), "INVALID_ARGUMENT: delivery ack digest mismatch");
  EXPECT_EQ(pending(), 1u);

  const std::string limit = "LIMIT_EXCEEDED: 256 messages from this device are still queued; the limit is 256";
  auto final = handle_peer_frame(ctx, Frame(frame::Stored{sent.id, digest, limit, false}));
  EXPECT_FALSE(final.failure) << *final.failure;
  EXPECT_EQ(pending(), 0u);
  auto receipt = ps::receipt(db(), kLocal, *records::parse_value(R"({"from_device_id":")" + kLocal + R"(","id":")" +
                                                                   sent.id + R"(","session_id":"sess-l"})"));
  ASSERT_TRUE(std::holds_alternative<ps::ReceiptChange>(receipt));
  EXPECT_EQ(std::get<ps::ReceiptChange>(receipt).receipt.state, "failed");
  EXPECT_EQ(std::get<ps::ReceiptChange>(receipt).receipt.error.value_or(""), limit);
  EXPECT_EQ(ps::reason_from_wire(limit).message, "that device holds too many queued messages from this one");

  // A directory answer nobody waits for is dropped without a word.
  auto late = handle_peer_frame(ctx, Frame(frame::DirectoryResult{"gone", {}, std::nullopt}));
  EXPECT_FALSE(late.reply);
  EXPECT_FALSE(late.failure);
}

}  // namespace
}  // namespace brisel::daemon
