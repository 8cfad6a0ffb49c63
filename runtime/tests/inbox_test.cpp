#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "rt_fixture.hpp"
#include "runtime/inbox.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/sessions.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class InboxTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    alice_ = me("alice");
    bob_ = me("bob");
  }
  CallingThread me(const std::string& session) {
    std::string id = make_thread(session);
    auto reg = load_thread_registry_default();
    return {id, lookup_registry_thread(*reg, id)->slug};
  }
  json::object send(const CallingThread& from, const CallingThread& to, const std::string& text,
                    SendOptions o = {}) {
    auto r = send_thread_message(from, "@" + to.slug, text, o);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    return r ? *r : json::object{};
  }
  std::vector<std::string> texts(const std::vector<json::object>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs) out.emplace_back(m.at("text").as_string());
    return out;
  }
  CallingThread alice_, bob_;
};

SendOptions with_purpose(const std::string& purpose) {
  SendOptions o;
  o.purpose = purpose;
  return o;
}

TEST_F(InboxTest, SendValidatesAndFilesOneMessagePerId) {
  const struct {
    const char* name;
    std::string target, text;
    SendOptions opts;
    const char* code;
  } cases[] = {
      {"blank text", "@" + bob_.slug, "  ", {}, "invalid_params"},
      {"too long", "@" + bob_.slug, std::string(65537, 'x'), {}, "invalid_params"},
      {"bad purpose", "@" + bob_.slug, "hi", with_purpose("chat"), "invalid_params"},
      {"own slug", "@" + alice_.slug, "hi", {}, "invalid_params"},
      {"unknown", "@nobody-here", "hi", {}, "slug_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send_thread_message(alice_, c.target, c.text, c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_FALSE(fs::exists(session_inbox_path(bob_.thread_id)));

  SendOptions o;
  o.request_id = "r1";
  auto first = send(alice_, bob_, "hello", o);
  EXPECT_EQ(first["note"].as_string(), "Queued; delivered when the session next runs");
  auto again = send(alice_, bob_, "hello", o);
  EXPECT_TRUE(again["deduplicated"].as_bool());
  auto conflict = send_thread_message(alice_, "@" + bob_.slug, "changed", o);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().code, "request_conflict");
  EXPECT_EQ(list_inbox_messages(bob_.thread_id, std::nullopt, std::nullopt, 20).size(), 1u);
  // The stored file carries no result-only keys.
  auto stored = read_text_file(session_inbox_path(bob_.thread_id) / "messages" /
                               (std::string(first["id"].as_string()) + ".json"));
  EXPECT_EQ(stored->find("\"online\""), std::string::npos);
  EXPECT_EQ(stored->back(), '\n');
  EXPECT_EQ(fs::status(session_inbox_path(bob_.thread_id)).permissions() & fs::perms::all,
            fs::perms::owner_all);

  auto dup = store_inbox_message(first);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, "duplicate_message");
}

TEST_F(InboxTest, DeliveryModesAndOrder) {
  SendOptions steer;
  steer.delivery = "steer";
  send(alice_, bob_, "follow", {});
  send(alice_, bob_, "steer now", steer);
  auto mid = with_session_inbox_lock(bob_.thread_id, 1);
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(texts(*mid), std::vector<std::string>{"steer now"});
  auto end = with_session_inbox_lock(bob_.thread_id, 2);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(texts(*end), std::vector<std::string>{"follow"});
  auto twice = with_session_inbox_lock(bob_.thread_id, 0);
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(twice->empty());

  // Equal createdAt: id order; no createdAt: first.
  auto inbox = *ensure_inbox_dirs(bob_.thread_id);
  auto file = [&](const std::string& id, const std::string& extra) {
    std::ofstream(inbox / "messages" / (id + ".json"))
        << R"({"id":")" << id << R"(","state":"queued","text":")" << id << "\"" << extra << "}\n";
  };
  file("00000000-0000-4000-8000-00000000000b", R"(,"createdAt":5)");
  file("00000000-0000-4000-8000-00000000000a", R"(,"createdAt":5)");
  file("00000000-0000-4000-8000-00000000000c", "");
  std::ofstream(inbox / "messages" / "short.json") << R"({"state":"queued","text":"ignored"})";
  auto all = with_session_inbox_lock(bob_.thread_id, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"00000000-0000-4000-8000-00000000000c",
                                                   "00000000-0000-4000-8000-00000000000a",
                                                   "00000000-0000-4000-8000-00000000000b"}));
}

TEST_F(InboxTest, AwaitedResultWakesOnceAndIsConsumed) {
  SendOptions o;
  o.await_result = true;
  o.purpose = "question";
  auto req = send(alice_, bob_, "what is 2+2?", o);
  std::string req_id(req["id"].as_string());
  auto awaited_path = session_inbox_path(alice_.thread_id) / "awaited" / (req_id + ".json");
  auto rec = read_json_value_file(awaited_path);
  ASSERT_TRUE(rec.ok() && *rec);
  EXPECT_EQ(compact(**rec).substr(0, 60), R"({"schemaVersion":1,"awaitResult":true,"messageId":")" + req_id.substr(0, 9));

  ASSERT_TRUE(with_session_inbox_lock(bob_.thread_id, 0).ok());
  auto status = enqueue_inbox_message(bob_, req_id, "working on it", std::string("status"));
  ::usleep(3000);  // distinct createdAt, so the listing order below is fixed
  ASSERT_TRUE(status.ok()) << status.error().message;
  auto result = enqueue_inbox_message(bob_, req_id, "4", std::string("result"));
  ASSERT_TRUE(result.ok());
  auto bad_kind = enqueue_inbox_message(bob_, req_id, "x", std::string("shout"));
  ASSERT_FALSE(bad_kind.ok());

  // End of turn: only the result that consumes the awaited record is due.
  auto end = with_session_inbox_lock(alice_.thread_id, 2);
  ASSERT_TRUE(end.ok());
  ASSERT_EQ(texts(*end), std::vector<std::string>{"4"});
  EXPECT_TRUE((*end)[0].at("awaitedResult").as_bool());
  auto block = render_incoming_messages(*end);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("the result you waited for"), std::string::npos);
  EXPECT_NE(block->find("reply_to=" + req_id + " (result)"), std::string::npos);
  auto consumed = read_json_value_file(awaited_path);
  EXPECT_EQ((**consumed).at("consumedByMessageId"), (*end)[0].at("id"));
  auto on_disk = read_text_file(session_inbox_path(alice_.thread_id) / "messages" /
                                (std::string((*end)[0].at("id").as_string()) + ".json"));
  EXPECT_EQ(on_disk->find("awaitedResult"), std::string::npos);
  EXPECT_NE(on_disk->find("\"deliveredAt\""), std::string::npos);

  // A second result finds the record consumed and waits for a mode that admits replies.
  ::usleep(3000);
  ASSERT_TRUE(enqueue_inbox_message(bob_, req_id, "4 again", std::string("result")).ok());
  EXPECT_TRUE(with_session_inbox_lock(alice_.thread_id, 2)->empty());
  auto rest = with_session_inbox_lock(alice_.thread_id, 1);
  EXPECT_EQ(texts(*rest), (std::vector<std::string>{"working on it", "4 again"}));
  EXPECT_FALSE(render_incoming_messages(*rest)->find("waited for") != std::string::npos);
  EXPECT_FALSE(render_incoming_messages({}).has_value());
}

TEST_F(InboxTest, ListingPutsLiveSessionsFirst) {
  // Bob's runtime is "alive": an endpoint naming a live pid.
  auto inbox = *ensure_inbox_dirs(bob_.thread_id);
  std::ofstream(inbox / "endpoint.json") << R"({"schemaVersion":1,"process":{"pid":)" << ::getpid() << "}}\n";
  auto list = list_registry_sessions(std::nullopt, false, 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].at("sessionId").as_string(), bob_.thread_id);
  EXPECT_TRUE((*list)[0].at("online").as_bool());
  auto online = list_registry_sessions(std::nullopt, true, 10);
  EXPECT_EQ(online->size(), 1u);
  auto query = list_registry_sessions(std::string("ALICE"), false, 10);
  EXPECT_EQ(query->size(), 1u);
  EXPECT_TRUE(list_registry_sessions(std::nullopt, false, 0)->empty());
}

TEST_F(InboxTest, PeerDeviceStateAndAddressability) {
  EXPECT_TRUE(thread_is_peer_addressable(std::string(160, 'a'), "calm-otter"));
  EXPECT_FALSE(thread_is_peer_addressable(std::string(161, 'a'), "calm-otter"));
  EXPECT_FALSE(thread_is_peer_addressable("-a", "calm-otter"));
  EXPECT_FALSE(thread_is_peer_addressable("a", "Calm"));
  EXPECT_EQ(peer_thread_state_path("abc").filename(), "ba7816bf8f01cfea414140de5dae2223.json");
  EXPECT_FALSE(peer_device_unavailable());
  record_peer_device_state(rt_error("peer_offline", "x"));
  EXPECT_FALSE(fs::exists(peer_device_path()));
  record_peer_device_state(rt_error("device_identity_required", "no identity"));
  EXPECT_TRUE(peer_device_unavailable());
  EXPECT_EQ(fs::status(peer_state_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  record_peer_device_state(json::value(json::object{{"device_id", "d1"}}));
  EXPECT_FALSE(peer_device_unavailable());
  store_peer_names(*parse_json_text(
      R"({"peers":[{"device_id":"d1","user_name":"Ann","device_name":"mac"},{"device_id":"d2","device_name":"mini"},{"device_name":"x"}]})"));
  EXPECT_EQ(compact(load_peer_json_object(peer_names_path())["names"]), R"({"d1":"Ann","d2":"mini"})");
}

}  // namespace
}  // namespace velinto_rt::testing

namespace velinto_rt::testing {
namespace {

TEST_F(InboxTest, ListingFiltersAndMailFiledOnce) {
  auto inbox = *ensure_inbox_dirs(bob_.thread_id);
  auto msg = [](const std::string& id, const std::string& extra) {
    return parse_json_text(R"({"id":")" + id + R"(","state":"queued")" + extra + "}")->as_object();
  };
  std::string a = "00000000-0000-4000-8000-0000000000a1", b = "00000000-0000-4000-8000-0000000000b2";
  auto first = store_inbox_message_once(msg(a, R"(,"createdAt":1,"monitor":{"id":"m1"})"), inbox);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto twice = store_inbox_message_once(msg(a, R"(,"text":"changed")"), inbox);
  ASSERT_TRUE(twice.ok());
  EXPECT_FALSE(*twice);
  EXPECT_EQ(read_text_file(inbox / "messages" / (a + ".json"))->find("changed"), std::string::npos);
  ASSERT_TRUE(store_inbox_message_once(msg(b, R"(,"createdAt":2,"requestId":"r9")"), inbox).ok());

  EXPECT_EQ(list_inbox_messages(bob_.thread_id, std::nullopt, a, 20).size(), 1u);  // id stands in
  EXPECT_EQ(list_inbox_messages(bob_.thread_id, std::nullopt, std::string("r9"), 20).size(), 1u);
  EXPECT_EQ(list_inbox_messages(bob_.thread_id, b, std::string("r9"), 20).size(), 1u);
  auto last = list_inbox_messages(bob_.thread_id, std::nullopt, std::nullopt, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].at("id").as_string(), b);
  EXPECT_EQ(recent_monitor_events(bob_.thread_id, "m1").size(), 1u);

  auto slash = store_inbox_message_once(msg("../x", ""), inbox);
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().code, "invalid_params");
  auto monitor_reply = enqueue_inbox_message(bob_, a, "thanks", std::nullopt);
  ASSERT_FALSE(monitor_reply.ok());
  EXPECT_EQ(monitor_reply.error().message, "monitor events take no reply");
}

}  // namespace
}  // namespace velinto_rt::testing
