// Publication from the waiting snapshots to the outbox, the cloud's acknowledgement of
// the head, and the publication identity of replace-type records.
#include "engine/board/board_database.hpp"
#include "engine/board/collector_contract.hpp"
#include "engine/board/materialization.hpp"
#include "engine/board/producer_custody.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/publication.hpp"
#include "engine/board/tests/board_test_support.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

namespace brisel::board {
namespace {

using records::Value;
constexpr const char* kBranch = "5b0e7c62-3c1a-4d7e-9f2b-6a8d1e4f0c11";

std::string one_text(base::sqlite::Database& db, base::sqlite::Sql sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok());
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row);
  return st->is_null(0) ? "NULL" : st->column_text(0);
}

std::string session_body(const std::string& session_id, const std::string& title, std::size_t pad = 0) {
  Value session = Value::object();
  session.set("sessionId", session_id);
  session.set("workRevision", "1");
  session.set("sourceGeneration", "0");
  session.set("projectionAt", Value(static_cast<std::uint64_t>(1765965600000)));
  session.set("lifecycle", "attached");
  session.set("todos", Value::array());
  session.set("title", title + std::string(pad, 'p'));
  session.set("goal", Value());
  session.set("sourceKind", "live");
  session.set("branchBasis", "selected");
  session.set("contentDigest", session_content_digest(session).value());
  Value op = Value::object();
  op.set("type", "session_upsert");
  op.set("session", session);
  Value body = Value::object();
  body.set("operations", Value(Value::Array{op}));
  return records::to_text(body);
}

class BoardPublicationTest : public testing::BoardDirTest {
 protected:
  void SetUp() override {
    auto s = open_board_store(dir_);
    ASSERT_TRUE(s.ok()) << s.error().message;
    store_.emplace(std::move(*s));
    ASSERT_TRUE(store_->db.exec("INSERT INTO publisher_state VALUES(1,'device-1','board-1','1','0','1',1,NULL)").ok());
  }
  std::string put(const std::string& session, const std::string& title, std::size_t pad = 0) {
    const std::string id = base::Uuid::v4().str();
    const std::string body = session_body(session, title, pad);
    auto r = store_snapshot_custody(*store_, id, session, kBranch, "1", body, exact_body_digest(body));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return id;
  }
  std::string disposition(const std::string& id) {
    auto st = store_->db.prepare("SELECT disposition FROM snapshot_receipts WHERE id=?");
    (void)st->bind_all(id);
    (void)st->step();
    return st->column_text(0);
  }
  base::sqlite::Database& db() { return store_->db; }
  std::optional<BoardStore> store_;
};

TEST_F(BoardPublicationTest, NothingWaitingChangesNothing) {
  ASSERT_TRUE(allocate_publication(*store_).ok());
  EXPECT_EQ(one_text(db(), "SELECT next_sequence FROM publisher_state"), "1");
  auto head = next_publication_for_cloud(*store_);
  ASSERT_TRUE(head.ok());
  EXPECT_FALSE(head->has_value());
}

TEST_F(BoardPublicationTest, OneSessionPerPublicationAndGenerationsCount) {
  const std::string first = put("sess-a", "one");
  const std::string second = put("sess-a", "two");
  const std::string other = put("sess-b", "x");
  ASSERT_TRUE(allocate_publication(*store_).ok());
  // The second snapshot of sess-a repeats the session: it and everything after it wait.
  EXPECT_EQ(disposition(first), "allocated");
  EXPECT_EQ(disposition(second), "pending");
  EXPECT_EQ(disposition(other), "pending");
  EXPECT_EQ(one_text(db(), "SELECT next_sequence FROM publisher_state"), "2");
  auto body = records::parse_value(one_text(db(), "SELECT body FROM outbox WHERE sequence='1'")).value();
  EXPECT_EQ(body["operations"].as_array().size(), 1u);
  EXPECT_EQ(body["operations"].as_array()[0]["session"]["sourceGeneration"], Value("1"));
  EXPECT_EQ(body["deviceId"], Value("device-1"));
  EXPECT_EQ(one_text(db(), "SELECT body_hash FROM outbox"), exact_body_digest(records::to_text(body)));

  ASSERT_TRUE(allocate_publication(*store_).ok());
  auto second_body = records::parse_value(one_text(db(), "SELECT body FROM outbox WHERE sequence='2'")).value();
  EXPECT_EQ(second_body["operations"].as_array().size(), 2u);
  EXPECT_EQ(second_body["operations"].as_array()[0]["session"]["sourceGeneration"], Value("2"));
  EXPECT_EQ(disposition(other), "allocated");
}

TEST_F(BoardPublicationTest, UnchangedSnapshotIsClosedWithoutPublication) {
  put("sess-a", "same");
  ASSERT_TRUE(allocate_publication(*store_).ok());
  // The same content again, as a new snapshot: custody notes it as a no-op at once.
  const std::string again = put("sess-a", "same");
  EXPECT_EQ(disposition(again), "logical_noop");
  EXPECT_EQ(one_text(db(), "SELECT count(*) FROM snapshots WHERE published=0"), "0");
  ASSERT_TRUE(allocate_publication(*store_).ok());
  EXPECT_EQ(one_text(db(), "SELECT next_sequence FROM publisher_state"), "2");
}

TEST_F(BoardPublicationTest, TooLargeAloneFailsWholeAndChangesNothing) {
  // A body just under 1 MiB: fine for custody, too large once wrapped as a publication.
  const std::size_t base = session_body("sess-a", "big").size();
  const std::string big = put("sess-a", "big", kMaxExactBodyBytes - 20 - base);
  auto r = allocate_publication(*store_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Complete publication exceeds shared bounds; source/outbox transaction rolled back");
  EXPECT_EQ(disposition(big), "pending");
  EXPECT_EQ(one_text(db(), "SELECT count(*) FROM sources"), "0");
  EXPECT_EQ(one_text(db(), "SELECT next_sequence FROM publisher_state"), "1");
}

TEST_F(BoardPublicationTest, AcknowledgementOfTheHead) {
  const std::string id = put("sess-a", "one");
  auto head = next_publication_for_cloud(*store_);
  ASSERT_TRUE(head.ok() && head->has_value()) << (head.ok() ? "" : head.error().message);
  const OutboxHead h = **head;
  EXPECT_EQ(h.sequence, "1");
  EXPECT_NE(one_text(db(), "SELECT coalesce(last_attempt_at,'NULL') FROM outbox"), "NULL");

  auto ack = [&](const std::string& body, Value committed) {
    Value a = Value::object();
    a.set("schemaVersion", Value(1));
    a.set("sequence", h.sequence);
    a.set("publicationId", h.publication_id);
    a.set("bodyDigest", h.digest);
    a.set("exactBody", body);
    a.set("committedAt", std::move(committed));
    return a;
  };
  // A failure text is kept as the head's last error.
  EXPECT_FALSE(record_publication_answer(*store_, h, std::string("cloud said no")).ok());
  EXPECT_EQ(one_text(db(), "SELECT last_error FROM outbox"), "cloud said no");

  std::string changed = h.body;
  changed.back() = ' ';
  auto wrong = record_publication_answer(*store_, h, ack(changed, Value(5)));
  EXPECT_EQ(wrong.error().message, "Publication acknowledgement differs from retained exact head");
  auto fraction = record_publication_answer(*store_, h, ack(h.body, Value(1.5)));
  EXPECT_EQ(fraction.error().message, "Publication committedAt missing");
  EXPECT_EQ(one_text(db(), "SELECT count(*) FROM outbox"), "1");

  ASSERT_TRUE(record_publication_answer(*store_, h, ack(h.body, Value(static_cast<std::uint64_t>(1765965601000)))).ok());
  EXPECT_EQ(one_text(db(), "SELECT last_ack||' '||last_publish_at FROM publisher_state"), "1 1765965601000");
  EXPECT_EQ(one_text(db(), "SELECT count(*) FROM outbox_digests"), "0");
  EXPECT_EQ(disposition(id), "cloud_acknowledged");
  EXPECT_EQ(one_text(db(), "SELECT count(*) FROM snapshots"), "0");  // retired and swept
  auto identity = records::parse_value(one_text(db(), "SELECT identity_json FROM acknowledged_sources")).value();
  EXPECT_EQ(identity["sessionId"], Value("sess-a"));
  EXPECT_TRUE(identity["contentDigest"].is_string());
}

TEST(BoardMaterialization, PublicationIdentity) {
  const std::string a = R"([{"code":"x","firstObservedAt":1,"lastObservedAt":2},{"code":"y"}])";
  const std::string b = R"([{"code":"y"},{"lastObservedAt":9,"code":"x","firstObservedAt":7}])";
  const std::string c = R"([{"code":"y"},{"code":"x","suppressedSince":3}])";
  EXPECT_TRUE(same_publication_identity("issues_replace", a, b).value());
  EXPECT_FALSE(same_publication_identity("issues_replace", a, c).value());
  EXPECT_EQ(publication_identity("issues_replace", R"(["s"])").error().message, "Issue must be object");
  EXPECT_EQ(publication_identity("issues_replace", R"({})").error().message, "Issues materialization must be array");
  EXPECT_TRUE(same_publication_identity("device_label", R"({"b":1,"a":2})", R"({"a":2,"b":1})").value());
  auto m = materialization_of(records::parse_value(R"({"type":"inventory_replace"})").value());
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->second, "null");
  EXPECT_FALSE(materialization_of(records::parse_value(R"({"type":"session_upsert"})").value())->has_value());
}

}  // namespace
}  // namespace brisel::board
