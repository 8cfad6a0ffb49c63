// The scripted-endpoint program, run as a child process and spoken to over HTTP: wire
// formats, request log and injected faults as a client sees them.
#include "base/http/client.hpp"
#include "testing/peers/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace json = boost::json;
using base::http::Client;
using base::http::ClientOptions;
using base::http::ClientRequest;
using testbed::peers::ScriptedEndpoint;
using namespace std::chrono_literals;

namespace {

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ep = ScriptedEndpoint::start();
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint_ = std::move(*ep);
  }
  static void TearDownTestSuite() { endpoint_.reset(); }

  void load(std::string_view script) {
    auto r = endpoint_->load_script(script);
    ASSERT_TRUE(r) << r.error().message;
  }
  static ClientRequest post(std::string target, std::string body) {
    ClientRequest r;
    r.method = "POST";
    r.target = std::move(target);
    r.body = std::move(body);
    return r;
  }
  // All events of a streamed answer: (event name, parsed data or the raw "[DONE]").
  static std::vector<std::pair<std::string, json::value>> events_of(Client& c, const ClientRequest& req) {
    std::vector<std::pair<std::string, json::value>> out;
    auto reader = c.open_stream(req);
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) return out;
    EXPECT_EQ((*reader)->status(), 200);
    while (true) {
      auto e = (*reader)->next_event();
      EXPECT_TRUE(e) << e.error().message;
      if (!e || !*e) break;
      out.emplace_back((*e)->event, (*e)->data == "[DONE]" ? json::value("[DONE]") : json::parse((*e)->data));
    }
    return out;
  }
  static json::value last_log() { return json::parse(endpoint_->log_lines().back()); }

  static inline std::unique_ptr<ScriptedEndpoint> endpoint_;
};

TEST_F(EndpointTest, ServiceRoutes) {
  Client c("127.0.0.1", endpoint_->port());
  auto health = c.get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  ClientRequest head;
  head.method = "HEAD";
  head.target = "/api/hello";
  auto h = c.request(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);

  auto openai = json::parse(c.get("/v1/models")->body);
  EXPECT_EQ(openai.at("object"), "list");
  EXPECT_EQ(openai.at("data").at(0).at("object"), "model");
  ClientRequest anthropic;
  anthropic.target = "/v1/models";
  anthropic.headers.set("anthropic-version", "2023-06-01");
  auto am = json::parse(c.request(anthropic)->body);
  EXPECT_EQ(am.at("data").at(0).at("type"), "model");
  EXPECT_EQ(am.at("has_more"), false);

  auto count = c.request(post("/v1/messages/count_tokens", R"({"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(count);
  EXPECT_GT(json::parse(count->body).at("input_tokens").as_int64(), 0);

  auto bad = c.request(post("/v1/chat/completions", "{not json"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto bad_script = c.request(post("/_scripted/script", R"({"turns":5})"));
  EXPECT_EQ(bad_script->status, 400);
}

TEST_F(EndpointTest, AnthropicStreamCarriesThinkingTextAndToolUse) {
  load(R"({"turns":[{"match":{"user_contains":"weather"},
      "reply":{"reasoning":"look outside","text":["It ","rains."],
               "tool_calls":[{"name":"Bash","arguments":{"command":"ls"}}],
               "usage":{"input_tokens":12,"output_tokens":7}}}]})");
  Client c("127.0.0.1", endpoint_->port());
  ClientRequest req = post("/v1/messages?beta=true",
                           R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"weather?"}]})");
  req.headers.set("x-api-key", "sk-secret-value");
  auto events = events_of(c, req);
  std::vector<std::string> names;
  for (const auto& [name, data] : events) {
    names.push_back(name);
    EXPECT_EQ(data.at("type").as_string(), name);  // Anthropic repeats the name inside the data
  }
  const std::vector<std::string> want = {
      "message_start", "ping",
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_delta", "content_block_stop",
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",
      "content_block_start", "content_block_delta", "content_block_stop",
      "message_delta", "message_stop"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(events[2].second.at("content_block").at("type"), "thinking");
  EXPECT_EQ(events[3].second.at("delta").at("type"), "thinking_delta");
  EXPECT_EQ(events[5].second.at("delta").at("type"), "signature_delta");
  EXPECT_EQ(events[8].second.at("delta").at("text"), "It ");
  EXPECT_EQ(events[11].second.at("content_block").at("name"), "Bash");
  EXPECT_EQ(events[12].second.at("delta").at("partial_json"), R"({"command":"ls"})");
  EXPECT_EQ(events[14].second.at("delta").at("stop_reason"), "tool_use");
  EXPECT_EQ(events[14].second.at("usage").at("output_tokens"), 7);
  EXPECT_EQ(events[0].second.at("message").at("model"), "claude-x");

  // The log has the request, with the query split off and the key hidden.
  auto log = last_log();
  EXPECT_EQ(log.at("path"), "/v1/messages");
  EXPECT_EQ(log.at("query"), "beta=true");
  EXPECT_EQ(log.at("headers").at("x-api-key"), "[redacted]");
  EXPECT_EQ(log.at("body").at("model"), "claude-x");
  EXPECT_EQ(log.at("decision").at("turn"), 0);
  EXPECT_EQ(endpoint_->log_lines().back().find("sk-secret-value"), std::string::npos);
}

TEST_F(EndpointTest, PlainAnswers) {
  load(R"({"turns":[{"reply":{"text":"Plain one.","tool_calls":[{"name":"f","arguments":{"a":1}}]},"repeat":true}]})");
  Client c("127.0.0.1", endpoint_->port());
  auto a = json::parse(c.request(post("/v1/messages", R"({"model":"c","messages":[{"role":"user","content":"x"}]})"))->body);
  EXPECT_EQ(a.at("content").at(0).at("text"), "Plain one.");
  EXPECT_EQ(a.at("content").at(1).at("input").at("a"), 1);
  EXPECT_EQ(a.at("stop_reason"), "tool_use");

  auto o = json::parse(c.request(post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"x"}]})"))->body);
  EXPECT_EQ(o.at("choices").at(0).at("message").at("content"), "Plain one.");
  EXPECT_EQ(o.at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments"), R"({"a":1})");
  EXPECT_EQ(o.at("choices").at(0).at("finish_reason"), "tool_calls");
  EXPECT_GT(o.at("usage").at("total_tokens").as_int64(), 0);

  auto r = json::parse(c.request(post("/v1/responses", R"({"model":"g","input":"x"})"))->body);
  EXPECT_EQ(r.at("status"), "completed");
  EXPECT_EQ(r.at("output").at(0).at("content").at(0).at("text"), "Plain one.");
  EXPECT_EQ(r.at("output").at(1).at("type"), "function_call");
}

TEST_F(EndpointTest, ChatStreamWithToolCallsAndUsage) {
  load(R"({"turns":[{"reply":{"text":"ok","tool_calls":[{"name":"bash","arguments":{"command":"ls"}}],
                              "usage":{"input_tokens":3,"output_tokens":4}}}]})");
  Client c("127.0.0.1", endpoint_->port());
  auto events = events_of(c, post("/v1/chat/completions", R"({"model":"m","stream":true,"stream_options":{"include_usage":true},
      "messages":[{"role":"user","content":"x"}]})"));
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front().second.at("choices").at(0).at("delta").at("role"), "assistant");
  EXPECT_EQ(events.back().second, "[DONE]");
  const auto& usage = events[events.size() - 2].second;
  EXPECT_EQ(usage.at("usage").at("total_tokens"), 7);
  EXPECT_TRUE(usage.at("choices").as_array().empty());
  std::string name, args;
  std::string finish;
  for (const auto& [_, e] : events) {
    if (!e.is_object() || e.at("choices").as_array().empty()) continue;
    const auto& choice = e.at("choices").at(0);
    if (auto* calls = choice.at("delta").as_object().if_contains("tool_calls")) {
      const auto& f = calls->at(0).at("function").as_object();
      if (auto* n = f.if_contains("name")) name += n->as_string();
      args += f.at("arguments").as_string();
    }
    if (!choice.at("finish_reason").is_null()) finish = choice.at("finish_reason").as_string();
  }
  EXPECT_EQ(name, "bash");
  EXPECT_EQ(args, R"({"command":"ls"})");
  EXPECT_EQ(finish, "tool_calls");
}

TEST_F(EndpointTest, ResponsesStreamWithFunctionCall) {
  load(R"({"turns":[{"reply":{"reasoning":"hmm","text":"Calling.","tool_calls":[{"name":"exec_command","arguments":{"cmd":"ls"}}]}}]})");
  Client c("127.0.0.1", endpoint_->port());
  auto events = events_of(c, post("/v1/responses", R"({"model":"gpt-5.5","stream":true,"input":[{"role":"user","content":"x"}]})"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "response.created");
  EXPECT_EQ(events.back().first, "response.completed");
  std::vector<std::string> done_types;
  long seq = -1;
  for (const auto& [name, data] : events) {
    EXPECT_EQ(data.at("type").as_string(), name);
    EXPECT_EQ(data.at("sequence_number").as_int64(), seq + 1);
    seq = data.at("sequence_number").as_int64();
    if (name == "response.output_item.done") done_types.emplace_back(data.at("item").at("type").as_string());
  }
  EXPECT_EQ(done_types, (std::vector<std::string>{"reasoning", "message", "function_call"}));
  const auto& completed = events.back().second.at("response");
  EXPECT_EQ(completed.at("status"), "completed");
  EXPECT_EQ(completed.at("output").at(2).at("arguments"), R"({"cmd":"ls"})");
  EXPECT_GT(completed.at("usage").at("total_tokens").as_int64(), 0);
}

// Each fault, as our own client sees it.
TEST_F(EndpointTest, FaultsReachTheClientAsTheyAre) {
  load(R"({"turns":[
      {"match":{"user_contains":"queue"},"fault":{"status":408,"body":{"error":{"type":"queue_timeout"}}},"repeat":true},
      {"match":{"user_contains":"limit"},"fault":{"status":429,"headers":{"retry-after":"7"}},"repeat":true},
      {"match":{"user_contains":"broken"},"fault":{"status":500},"repeat":true},
      {"match":{"user_contains":"sleepy"},"fault":{"delay_first_ms":1500},"repeat":true},
      {"match":{"user_contains":"gone"},"fault":{"drop_after":0},"repeat":true},
      {"match":{"user_contains":"cut"},"fault":{"drop_after":3},"repeat":true},
      {"match":{"user_contains":"slow drip"},"fault":{"delay_between_ms":60},"repeat":true}]})");
  auto body = [](std::string user, bool stream) {
    return std::string(R"({"model":"m","stream":)") + (stream ? "true" : "false") +
           R"(,"messages":[{"role":"user","content":")" + user + R"("}]})";
  };
  ClientOptions quick;
  quick.timeout = 300ms;

  const struct {
    const char* name;
    int status;
    const char* body_has;
  } kStatus[] = {{"queue", 408, R"({"error":{"type":"queue_timeout"}})"}, {"limit", 429, "scripted_fault"}, {"broken", 500, "scripted_fault"}};
  for (const auto& s : kStatus) {
    SCOPED_TRACE(s.name);
    for (bool stream : {false, true}) {
      Client c("127.0.0.1", endpoint_->port());
      auto r = c.request(post("/v1/chat/completions", body(s.name, stream)));
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, s.status);
      EXPECT_NE(r->body.find(s.body_has), std::string::npos) << r->body;
      if (s.status == 429) {
        EXPECT_EQ(r->headers.get("retry-after"), "7");
      }
    }
  }
  {
    SCOPED_TRACE("delay before the first byte");
    Client c("127.0.0.1", endpoint_->port(), quick);
    auto r = c.request(post("/v1/chat/completions", body("sleepy", true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "timeout");
  }
  {
    SCOPED_TRACE("connection dropped before answering");
    Client c("127.0.0.1", endpoint_->port());
    auto r = c.request(post("/v1/messages", body("gone", true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "closed");
  }
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream cut after three events" : "plain body cut in half");
    Client c("127.0.0.1", endpoint_->port());
    auto reader = c.open_stream(post("/v1/messages", body("cut", stream)));
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ((*reader)->status(), 200);
    if (stream) {
      int got = 0;
      base::Error error;
      while (true) {
        auto e = (*reader)->next_event();
        if (!e) {
          error = e.error();
          break;
        }
        ASSERT_TRUE(*e) << "the stream ended cleanly instead of being cut";
        ++got;
      }
      EXPECT_EQ(got, 3);
      EXPECT_EQ(error.code, "closed");
    } else {
      auto all = (*reader)->read_all();
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().code, "closed");
    }
  }
  {
    SCOPED_TRACE("delay between chunks");
    Client c("127.0.0.1", endpoint_->port());
    auto reader = c.open_stream(post("/v1/chat/completions", body("slow drip", true)));
    ASSERT_TRUE(reader);
    auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    while (true) {
      auto e = (*reader)->next_event();
      ASSERT_TRUE(e) << e.error().message;
      if (!*e) break;
      ++n;
    }
    // 8 events (role, 5 words, finish, [DONE]): 7 gaps of 60 ms.
    EXPECT_EQ(n, 8);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 7 * 60ms);
  }
  // The decisions are in the log too.
  bool logged_drop = false;
  for (const auto& line : endpoint_->log_lines()) {
    auto v = json::parse(line);
    if (auto* d = v.at("decision").as_object().if_contains("fault"); d && d->as_object().contains("drop_after")) logged_drop = true;
  }
  EXPECT_TRUE(logged_drop);
}

TEST(EndpointProgram, RefusesABadScriptWithAClearMessage) {
  testbed::peers::ScratchDir dir;
  std::ofstream(dir.path() / "bad.json") << R"({"turns":[{"fault":{"status":"soon"}}]})";
  base::process::Options o;
  o.argv = {testbed::peers::endpoint_program().string(), "--script", (dir.path() / "bad.json").string()};
  auto r = base::process::run(o, 10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status.code, 2);
  EXPECT_NE(r->err.find("turns[0].fault.status"), std::string::npos) << r->err;
}

}  // namespace
