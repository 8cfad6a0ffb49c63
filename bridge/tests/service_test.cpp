// The bridge executable end to end, with the fake Antigravity and Cursor agents: guards,
// bad input, streamed and plain answers, tool relay, sessions, crashes, disconnects,
// admission limits and shutdown. Each case starts its own bridge on an ephemeral port.
#include "bridge/json_util.hpp"
#include "bridge/tests/bridge_fixture.hpp"

#include "base/http/server.hpp"
#include "base/http/tests/raw_socket.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace bridge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::http::ClientRequest;
using base::http::Headers;

json::value parse(const std::string& s) {
  auto v = parse_json(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

std::string error_message(const base::http::Response& r) {
  auto v = parse_json(r.body);
  if (!v) return r.body;
  auto* m = pointer(*v, "/error/message");
  return m && m->is_string() ? std::string(m->get_string()) : r.body;
}

// Processes whose working directory lies under `root` (the agents a bridge started there).
int processes_under(const fs::path& root) {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    auto cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd.string().rfind(root.string(), 0) == 0) ++n;
  }
  return n;
}

json::value health(const BridgeProcess& b) {
  auto c = b.client();
  auto r = c.get("/healthz");
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? parse(r->body) : json::value();
}

TEST(BridgeEntry, VersionLineAndReadiness) {
  auto r = base::process::run({.argv = {(bin_dir() / "kestrum-cli-bridge").string(), "--version"}}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kestrum-cli-bridge 3.1.0-rust\n");
  EXPECT_EQ(r->status.code, 0);

  BridgeProcess b(Env{{"CLI_BRIDGE_BACKEND", "  Cursor "}});
  EXPECT_EQ(b.ready_line(), "kestrum-cursor-bridge listening on 127.0.0.1:" + std::to_string(b.port()));
  auto h = health(b);
  EXPECT_EQ(h.at("backend"), "cursor");
  EXPECT_EQ(h.at("bridge_version"), "3.1.0-rust");
  EXPECT_EQ(h.at("models_count"), 2);
  EXPECT_TRUE(h.at("authenticated").as_bool());
  // The state folder is private.
  EXPECT_EQ(fs::status(b.root() / "state").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A configuration the bridge cannot serve with ends the start with one sentence on stderr
// and exit status 1, never an abort.
TEST(BridgeEntry, ConfigurationErrorsExitWithTheirSentence) {
  testbed::peers::ScratchDir scratch("bridge-config");
  auto taken = std::make_unique<base::http::Server>();
  auto taken_port = taken->start();
  ASSERT_TRUE(taken_port);
  std::ofstream(scratch.path() / "a-file") << "x";
  const struct {
    const char* name;
    Env env;
    std::string sentence;
  } kCases[] = {
      {"bad bind", {{"BRIDGE_BIND", "no-port-here"}}, "failed to bind no-port-here: could not resolve to any address"},
      {"port in use", {{"BRIDGE_BIND", "127.0.0.1:" + std::to_string(*taken_port)}}, "failed to bind 127.0.0.1:"},
      {"network bind without token", {{"BRIDGE_BIND", "0.0.0.0:0"}}, "needs BRIDGE_AUTH_TOKEN"},
      {"state folder is a file", {{"BRIDGE_STATE_DIR", (scratch.path() / "a-file").string()}}, "create state dir: "},
      {"unknown backend", {{"CLI_BRIDGE_BACKEND", "opencode"}}, "CLI_BRIDGE_BACKEND=opencode is not a backend"},
      {"empty CLI_BIN", {{"CLI_BIN", " "}}, "CLI_BIN is set but empty"},
      {"CLI_BIN names nothing", {{"CLI_BIN", "/nonexistent/agy"}}, "CLI_BIN=/nonexistent/agy names no executable file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::process::Options opt;
    opt.argv = {(bin_dir() / "kestrum-cli-bridge").string()};
    opt.env_set = {{"BRIDGE_BIND", "127.0.0.1:0"},
                   {"CLI_BRIDGE_BACKEND", "agy"},
                   {"CLI_BIN", fake_agent().string()},
                   {"BRIDGE_STATE_DIR", (scratch.path() / "state").string()},
                   {"BRIDGE_WORKDIR", (scratch.path() / "work").string()}};
    opt.env_unset = {"BRIDGE_AUTH_TOKEN", "BRIDGE_PARENT_PID", "BRIDGE_LISTEN", "AGY_BIN"};
    for (const auto& [k, v] : c.env) opt.env_set[k] = v;
    auto r = base::process::run(opt, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.signal, 0) << "the bridge aborted";
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_NE(r->err.find(c.sentence), std::string::npos) << r->err;
    EXPECT_EQ(r->err.rfind("kestrum-cli-bridge: ", 0), 0u) << r->err;
  }

  BridgeProcess guarded(Env{{"BRIDGE_BIND", "0.0.0.0:0"}, {"BRIDGE_AUTH_TOKEN", "s3cret"}});
  EXPECT_NE(guarded.port(), 0);
  auto c = guarded.client();
  EXPECT_EQ(c.get("/v1/models")->status, 401);
}

// --help and -h print the settings table and start nothing, even with a broken setting.
TEST(BridgeEntry, HelpListsEverySetting) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = base::process::run(
        {.argv = {(bin_dir() / "kestrum-cli-bridge").string(), flag}, .env_set = {{"CLI_BIN", ""}}}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 0);
    EXPECT_EQ(r->out.rfind("usage: kestrum-cli-bridge", 0), 0u) << r->out;
    for (const char* name : {"BRIDGE_BIND (BRIDGE_LISTEN)", "CLI_BRIDGE_BACKEND", "CLI_BIN (AGY_BIN)", "BRIDGE_STATE_DIR",
                             "BRIDGE_AUTH_TOKEN", "MAX_INFLIGHT", "BRIDGE_PARENT_PID", "X-Session-ID"})
      EXPECT_NE(r->out.find(name), std::string::npos) << name;
  }
}

TEST(BridgeGuards, BearerTokenHostAndFramework) {
  BridgeProcess b(Env{{"BRIDGE_AUTH_TOKEN", " tok-123 "}});
  const struct {
    const char* name;
    std::optional<std::string> auth;
    int want;
  } kCases[] = {
      {"no header", std::nullopt, 401},
      {"exact", "Bearer tok-123", 200},
      {"lower-case scheme", "bearer tok-123", 401},
      {"extra spaces", "Bearer   tok-123  ", 200},
      {"scheme alone", "Bearer", 401},
      {"last byte differs", "Bearer tok-124", 401},
      {"one byte longer", "Bearer tok-1234", 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.auth) h.set("Authorization", *c.auth);
    auto cl = b.client();
    auto r = cl.request(ClientRequest{"GET", "/v1/models", h, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.want == 401) {
      EXPECT_EQ(r->body, R"({"error":{"message":"unauthorized","type":"authentication_error"}})");
    }
  }
  auto cl = b.client();
  EXPECT_EQ(cl.get("/healthz")->status, 200);  // health needs no token
  // The agents never see the bridge's own token.
  auto env = b.chat(chat_body("[env BRIDGE_AUTH_TOKEN]"), {{"Authorization", "Bearer tok-123"}});
  ASSERT_EQ(env->status, 200) << env->body;
  EXPECT_EQ(pointer(parse(env->body), "/choices/0/message/content")->as_string(), "env BRIDGE_AUTH_TOKEN=unset");
  // A page that resolved its own name to us is refused.
  auto rebinding = cl.request(ClientRequest{"GET", "/healthz", {{"Host", "evil.example:80"}}, ""});
  EXPECT_EQ(rebinding->status, 403);
  EXPECT_EQ(cl.request(ClientRequest{"GET", "/healthz", {{"Host", "localhost:1"}}, ""})->status, 200);

  EXPECT_EQ(cl.get("/healthz/")->status, 404);
  auto put = cl.request(ClientRequest{"PUT", "/v1/chat/completions", {}, "{}"});
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->headers.get("allow").value_or(""), "POST");
  auto mcp_get = cl.get("/mcp");
  EXPECT_EQ(mcp_get->status, 405);
  EXPECT_TRUE(mcp_get->body.empty());
  EXPECT_EQ(cl.request(ClientRequest{"DELETE", "/mcp", {}, ""})->status, 200);
  // Body checks come before the token.
  auto text = cl.request(ClientRequest{"POST", "/v1/chat/completions", {}, "hi", "text/plain"});
  EXPECT_EQ(text->status, 415);
}

// Forty health checks at once on the agy backend start one `agy mcp list` between them (a
// couple when a late one misses the shared run), not forty.
TEST(BridgeAdmin, ConcurrentHealthChecksShareOneAgentProbe) {
  testbed::peers::ScratchDir scratch("bridge-probe");
  auto log = scratch.path() / "probes.log";
  BridgeProcess b(Env{{"FAKE_AGENT_PROBE_LOG", log.string()}});
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      auto c = b.client();
      auto r = c.get("/healthz");
      if (r && r->status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 40);
  std::ifstream f(log);
  int runs = 0;
  for (std::string line; std::getline(f, line);) ++runs;
  EXPECT_GE(runs, 1);
  EXPECT_LE(runs, 3);
}

TEST(BridgeAdmin, ModelsRefreshAndClean) {
  BridgeProcess b;
  auto c = b.client();
  auto models = parse(c.get("/v1/models?refresh=TRUE")->body);
  EXPECT_EQ(models.at("object"), "list");
  ASSERT_EQ(models.at("data").as_array().size(), 2u);
  EXPECT_EQ(pointer(models, "/data/0/id")->as_string(), "fake-model");
  EXPECT_EQ(pointer(models, "/data/0/owned_by")->as_string(), "google-antigravity");
  EXPECT_EQ(c.get("/v1/models?refresh=1&refresh=0")->status, 400);
  auto refreshed = parse(c.post("/v1/models/refresh", "")->body);
  EXPECT_TRUE(refreshed.at("ok").as_bool());
  EXPECT_TRUE(refreshed.at("authenticated").as_bool());
  auto clean = c.post("/admin/conversations/clean", "");
  ASSERT_EQ(clean->status, 200);
  EXPECT_EQ(clean->body, R"({"ok":true,"output":"cleaned 0 conversations","pruned_sessions":0})");
  auto h = health(b);
  EXPECT_EQ(h.at("agy_version"), h.at("cli_version"));
  EXPECT_EQ(h.at("tools_ready"), false);  // the fake agy lists no caller URL of ours
  EXPECT_EQ(h.at("machine_id_prefix"), "");
}

TEST(BridgeGuards, BodyLimitAndBadRequestsKeepServing) {
  BridgeProcess b;
  const size_t limit = 2097152;
  std::string head = R"({"messages":[],"pad":")", tail = "\"}";
  std::string at_limit = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), limit);
  auto r = b.chat(at_limit);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(error_message(*r), "messages must be a non-empty list");
  r = b.chat(at_limit.substr(0, head.size()) + "x" + at_limit.substr(head.size()));
  EXPECT_EQ(r->status, 413);

  const struct {
    const char* name;
    std::string body;
    Headers headers;
    std::string want;
  } kCases[] = {
      {"malformed json", R"({"messages":[)", {}, "Failed to parse the request body as JSON: "},
      {"list body", "[1,2]", {}, "messages must be a non-empty list"},
      {"role not string", R"({"messages":[{"role":1}]})", {}, "messages[0].role must be a string"},
      {"unsupported role", R"({"messages":[{"role":"User","content":"x"}]})", {}, "messages[0] has unsupported role User"},
      {"unknown tool id", R"({"messages":[{"role":"user","content":"x"},{"role":"tool","tool_call_id":"a","content":"r"}]})",
       {}, "messages[1] answers unknown tool_call_id a"},
      {"blank call id",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":" ","function":{"name":"f"}}]}]})", {},
       "messages[0].tool_calls entry needs id and function.name"},
      {"bad session header", chat_body("x"), {{"X-Session-ID", "has space"}}, "x-session-id is malformed"},
      {"conflicting sessions", chat_body("x"), {{"X-Session-ID", "a"}, {"X-Tolvane-Session-ID", "b"}},
       "conflicting X-Session-ID / X-Tolvane-Session-ID values"},
      {"bad continuation", chat_body("x", false, R"(,"kestrum_continuation":{"v":1.0})"), {},
       "kestrum_continuation.v must be 1"},
      {"bad tool", chat_body("x", false, R"(,"tools":[{"type":"Function"}])"), {}, "tools[0] must be a function declaration"},
      {"undeclared choice", chat_body("x", false, R"(,"tool_choice":{"function":{"name":"nope"}})"), {},
       "tool_choice names undeclared tool nope"},
      {"bad content block", R"({"messages":[{"role":"system","content":[{"type":"audio"}]},{"role":"user","content":"x"}]})",
       {}, "unsupported content block type: audio"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resp = b.chat(c.body, c.headers);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(error_message(*resp).substr(0, c.want.size()), c.want);
  }
  // An unknown model reaches the agent, whose refusal is answered as the client's error.
  auto unknown = b.chat(R"({"model":"unknown-model","messages":[{"role":"user","content":"x"}]})");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, R"({"error":{"message":"Unknown model: unknown-model","type":"invalid_request_error"}})");
  auto ok = b.chat(chat_body("still here"));
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(pointer(parse(ok->body), "/choices/0/message/content")->as_string(), "Hello from fake agy: still here");
  EXPECT_EQ(health(b).at("inflight"), 0);
}

// Reads a whole SSE answer: the JSON of each data event ("[DONE]" kept as a string).
std::vector<json::value> read_stream(const BridgeProcess& b, const std::string& body, Headers h = {}, int* status = nullptr) {
  auto c = b.client();
  auto s = c.open_stream(ClientRequest{"POST", "/v1/chat/completions", h, body});
  EXPECT_TRUE(s);
  std::vector<json::value> out;
  if (!s) return out;
  if (status) *status = (*s)->status();
  if ((*s)->status() != 200) {
    auto all = (*s)->read_all();
    out.push_back(parse(*all));
    return out;
  }
  while (true) {
    auto e = (*s)->next_event();
    if (!e || !*e) break;
    out.push_back((*e)->data == "[DONE]" ? json::value("[DONE]") : parse((*e)->data));
  }
  return out;
}

TEST(BridgeChat, StreamedAndPlainAnswersPerBackend) {
  for (const char* backend : {"agy", "cursor"}) {
    SCOPED_TRACE(backend);
    BridgeProcess b(Env{{"CLI_BRIDGE_BACKEND", backend}});
    auto events = read_stream(b, chat_body("say hi [think]", true));
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(json_text(*pointer(events[0], "/choices/0/delta")), R"({"role":"assistant"})");
    std::string content, reasoning;
    for (auto& e : events) {
      if (auto* c = pointer(e, "/choices/0/delta/content")) content += c->as_string();
      if (auto* r = pointer(e, "/choices/0/delta/reasoning_content")) reasoning += r->as_string();
    }
    EXPECT_EQ(content, std::string("Hello from fake ") + backend + ": say hi [think]");
    EXPECT_EQ(reasoning, "thinking about it");
    auto& stop = events[events.size() - 2];
    EXPECT_EQ(pointer(stop, "/choices/0/finish_reason")->as_string(), "stop");
    EXPECT_TRUE(pointer(stop, "/usage/prompt_tokens"));
    EXPECT_EQ(events.back(), "[DONE]");

    auto no_usage = read_stream(b, chat_body("x", true, R"(,"stream_options":{"include_usage":false})"));
    EXPECT_FALSE(get_member(no_usage[no_usage.size() - 2], "usage"));

    auto plain = b.chat(chat_body("plain please"));
    ASSERT_EQ(plain->status, 200);
    auto v = parse(plain->body);
    EXPECT_EQ(v.at("object"), "chat.completion");
    EXPECT_EQ(pointer(v, "/choices/0/finish_reason")->as_string(), "stop");
    EXPECT_TRUE(v.at("bridge_conversation_id").is_string());
    EXPECT_EQ(v.at("id").as_string().size(), 9u + 24u);
  }
}

TEST(BridgeChat, AgentCrashMidTurnIsReportedAndServiceContinues) {
  BridgeProcess b;
  auto plain = b.chat(chat_body("[crash]"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 502);
  EXPECT_EQ(error_message(*plain), "fake agent crashed mid-turn");
  auto events = read_stream(b, chat_body("[crash]", true));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(pointer(events[1], "/choices/0/delta/content")->as_string(), "partial ");
  EXPECT_EQ(pointer(events[events.size() - 2], "/error/type")->as_string(), "upstream_error");
  EXPECT_EQ(events.back(), "[DONE]");
  EXPECT_EQ(b.chat(chat_body("next"))->status, 200);
  auto h = health(b);
  EXPECT_EQ(h.at("inflight"), 0);
  EXPECT_EQ(h.at("active_turns"), 0);
}

// A 40 MB line from the agent is skipped without holding it whole, and the turn goes on;
// a 40 MB stderr line comes back in the 502 cut to a few kilobytes.
TEST(BridgeChat, HugeAgentLinesAreCappedAndStderrQuotesAreShort) {
  BridgeProcess b;
  auto long_line = b.chat(chat_body("[long-line 40]"));
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->status, 200) << long_line->body.substr(0, 300);
  EXPECT_EQ(pointer(parse(long_line->body), "/choices/0/message/content")->as_string(), "after the long line");
  EXPECT_NE(b.stderr_text().find("skipped an agent output line over"), std::string::npos);
  auto long_stderr = b.chat(chat_body("[long-stderr 40]"));
  ASSERT_TRUE(long_stderr);
  EXPECT_EQ(long_stderr->status, 502);
  EXPECT_LT(long_stderr->body.size(), 16384u);
  EXPECT_NE(error_message(*long_stderr).find("xxxx"), std::string::npos);
  EXPECT_EQ(b.chat(chat_body("next"))->status, 200);
}

TEST(BridgeChat, ClientDisconnectMidStreamStopsTheAgent) {
  // "[stubborn]" ignores SIGTERM: the process group gets SIGKILL five seconds later.
  for (const char* marker : {"[slow]", "[stubborn]"}) {
  SCOPED_TRACE(marker);
  BridgeProcess b;
  {
    auto c = b.client();
    auto s = c.open_stream(ClientRequest{"POST", "/v1/chat/completions", {}, chat_body(marker, true)});
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->next_event());
    EXPECT_EQ(processes_under(b.root()), 1);
  }  // the reader goes: the connection closes mid-stream
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (processes_under(b.root()) != 0 || health(b).at("active_turns") != 0))
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(processes_under(b.root()), 0);
  auto h = health(b);
  EXPECT_EQ(h.at("active_turns"), 0);
  EXPECT_EQ(h.at("inflight"), 0);
  EXPECT_EQ(b.chat(chat_body("after"))->status, 200);
  }
}

TEST(BridgeChat, QueueFullAnswers429) {
  BridgeProcess b(Env{{"MAX_INFLIGHT", "1"}, {"MAX_QUEUE", "1"}});
  auto c1 = b.client(), c2 = b.client();
  auto running = c1.open_stream(ClientRequest{"POST", "/v1/chat/completions", {}, chat_body("[slow]", true)});
  ASSERT_TRUE(running);
  ASSERT_TRUE((*running)->next_event());
  std::thread queued([&] { (void)c2.request(ClientRequest{"POST", "/v1/chat/completions", {}, chat_body("queued")}); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && health(b).at("queued") != 1) std::this_thread::sleep_for(20ms);
  auto r = b.chat(chat_body("third"));
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, R"({"error":{"message":"agy bridge busy: queue full","type":"rate_limit_error"}})");
  running->reset();  // frees the slot; the queued turn then runs
  queued.join();
  EXPECT_EQ(health(b).at("queued"), 0);
}

std::string tool_request(const std::string& extra_messages, const std::string& user) {
  return R"({"model":"fake-model","tools":[{"type":"function","function":{"name":"get_weather","description":"Weather",)"
         R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}],)"
         R"("messages":[{"role":"user","content":")" + base::http::json_escape(user) + "\"}" + extra_messages + "]}";
}

TEST(BridgeTools, ClientToolRelayRoundTripAnd409) {
  BridgeProcess b(Env{{"CLI_BRIDGE_BACKEND", "cursor"}});
  Headers session{{"X-Session-ID", "tools-1"}};
  std::string user = R"([tool get_weather {"city":"Paris"}])";
  auto first = b.chat(tool_request("", user), session);
  ASSERT_EQ(first->status, 200) << first->body;
  auto v = parse(first->body);
  EXPECT_EQ(pointer(v, "/choices/0/finish_reason")->as_string(), "tool_calls");
  EXPECT_TRUE(pointer(v, "/choices/0/message/content")->is_null());
  auto* call = pointer(v, "/choices/0/message/tool_calls/0");
  ASSERT_TRUE(call);
  EXPECT_EQ(pointer(*call, "/function/name")->as_string(), "get_weather");
  EXPECT_EQ(pointer(*call, "/function/arguments")->as_string(), R"({"city":"Paris"})");
  std::string id(call->at("id").as_string());
  EXPECT_EQ(health(b).at("suspended_tool_calls"), 1);

  std::string assistant = R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                          R"(","type":"function","function":{"name":"get_weather","arguments":"{}"}},)"
                          R"({"id":"other","type":"function","function":{"name":"get_weather","arguments":"{}"}}]})";
  auto wrong = b.chat(tool_request(assistant + R"(,{"role":"tool","tool_call_id":"other","content":"x"})", user), session);
  EXPECT_EQ(wrong->status, 409);
  EXPECT_EQ(error_message(*wrong), R"(tool results for calls this turn is not waiting on: ["other"])");

  auto done = b.chat(tool_request(assistant + R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":"sunny"})", user),
                     session);
  ASSERT_EQ(done->status, 200) << done->body;
  auto d = parse(done->body);
  EXPECT_EQ(pointer(d, "/choices/0/message/content")->as_string(), "tool said: sunny");
  EXPECT_EQ(pointer(d, "/choices/0/finish_reason")->as_string(), "stop");
  EXPECT_EQ(health(b).at("suspended_tool_calls"), 0);
}

TEST(BridgeTools, StreamedToolCallsThenStreamedContinuation) {
  BridgeProcess b(Env{{"CLI_BRIDGE_BACKEND", "cursor"}});
  std::string user = R"([tool get_weather {"city":"Rome"}])";
  std::string first = tool_request("", user);
  first.insert(1, R"("stream":true,)");
  auto events = read_stream(b, first);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(json_text(*pointer(events[0], "/choices/0/delta")), R"({"role":"assistant"})");
  auto* call = pointer(events[1], "/choices/0/delta/tool_calls/0");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->at("index"), 0);
  EXPECT_EQ(pointer(*call, "/function/arguments")->as_string(), R"({"city":"Rome"})");
  EXPECT_EQ(pointer(events[2], "/choices/0/finish_reason")->as_string(), "tool_calls");
  EXPECT_TRUE(get_member(events[2], "usage"));
  EXPECT_EQ(events[3], "[DONE]");
  std::string id(call->at("id").as_string());
  std::string second = tool_request(R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                                        R"(","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},)"
                                        R"({"role":"tool","tool_call_id":")" + id + R"(","content":"warm"})",
                                    user);
  second.insert(1, R"("stream":true,)");
  auto rest = read_stream(b, second);
  std::string content;
  for (auto& e : rest)
    if (auto* c = pointer(e, "/choices/0/delta/content")) content += c->as_string();
  EXPECT_EQ(content, "tool said: warm");
  EXPECT_EQ(pointer(rest[rest.size() - 2], "/choices/0/finish_reason")->as_string(), "stop");
}

// A free loopback port, for a bridge whose address must be known before it starts.
uint16_t free_port() {
  base::http::Server probe;
  auto port = probe.start();
  uint16_t p = port ? *port : 0;
  probe.stop();
  return p;
}

TEST(BridgeTools, AgyRelaysThroughPlainMcpWithTurnToken) {
  uint16_t port = free_port();
  ASSERT_NE(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  BridgeProcess b(Env{{"BRIDGE_BIND", "127.0.0.1:" + std::to_string(port)}, {"FAKE_AGENT_MCP_BASE", base}});
  ASSERT_EQ(b.port(), port);
  EXPECT_EQ(health(b).at("tools_ready"), true);  // the fake agy lists our caller URL
  std::string user = R"([tool get_weather {"city":"Lima"}])";
  auto first = b.chat(tool_request("", user));
  ASSERT_EQ(first->status, 200) << first->body;
  auto v = parse(first->body);
  auto* call = pointer(v, "/choices/0/message/tool_calls/0");
  ASSERT_TRUE(call) << first->body;
  std::string id(call->at("id").as_string());
  // No session key: the results find the turn through its open tool call.
  auto done = b.chat(tool_request(R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                                      R"(","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},)"
                                      R"({"role":"tool","tool_call_id":")" + id + R"(","content":"foggy"})",
                                  user));
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(pointer(parse(done->body), "/choices/0/message/content")->as_string(), "tool said: foggy");
}

TEST(BridgeSessions, ResumesSavedConversationAndRetriesColdWhenGone) {
  BridgeProcess b;
  Headers session{{"X-Session-ID", "s-1"}};
  auto first = b.chat(chat_body("first question"), session);
  ASSERT_EQ(first->status, 200);
  auto v = parse(first->body);
  std::string conversation(v.at("bridge_conversation_id").as_string());
  std::string answer(pointer(v, "/choices/0/message/content")->as_string());

  auto followup = [&](const std::string& text) {
    return R"({"model":"fake-model","messages":[{"role":"user","content":"first question"},{"role":"assistant","content":")" +
           base::http::json_escape(answer) + R"("},{"role":"user","content":")" + text + "\"}]}";
  };
  auto second = b.chat(followup("second question"), session);
  ASSERT_EQ(second->status, 200);
  auto s = parse(second->body);
  // Warm: the agent got only the new message and resumed its own conversation.
  EXPECT_EQ(pointer(s, "/choices/0/message/content")->as_string(), "Hello from fake agy: second question");
  EXPECT_EQ(s.at("bridge_conversation_id"), json::value(conversation));

  std::string answer2(pointer(s, "/choices/0/message/content")->as_string());
  std::string third = followup("second question");
  third.insert(third.size() - 2, R"(,{"role":"assistant","content":")" + base::http::json_escape(answer2) +
                                     R"("},{"role":"user","content":"[gone] third"})");
  auto gone = b.chat(third, session);
  ASSERT_EQ(gone->status, 200) << gone->body;
  EXPECT_NE(parse(gone->body).at("bridge_conversation_id"), json::value(conversation));
  EXPECT_NE(b.stderr_text().find("native conversation gone"), std::string::npos);
  EXPECT_EQ(health(b).at("active_sessions"), 1);
}

TEST(BridgeMcp, AgentRecallsArchivedMessageText) {
  BridgeProcess b(Env{{"CLI_BRIDGE_BACKEND", "cursor"}});
  std::string big(60000, 'x'), messages;
  for (int i = 0; i < 6; ++i)
    messages += R"({"role":"user","content":"q)" + std::to_string(i) + big + R"("},{"role":"assistant","content":"a"},)";
  std::string body = R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}}],"messages":[)" + messages +
                     R"({"role":"user","content":"[recall]"}]})";
  auto r = b.chat(body, {{"X-Session-ID", "recall-1"}});
  ASSERT_EQ(r->status, 200) << r->body << b.stderr_text();
  EXPECT_EQ(pointer(parse(r->body), "/choices/0/message/content")->as_string(), "recalled 32768 bytes: q0xxxxxxxxxx");
  EXPECT_NE(b.stderr_text().find("-> 32768 bytes"), std::string::npos) << b.stderr_text();
}

TEST(BridgeMcp, CallerEndpointMethods) {
  BridgeProcess b;
  auto c = b.client();
  auto post = [&](const std::string& path, const std::string& body) {
    return *c.request(ClientRequest{"POST", path, {}, body});
  };
  auto init = post("/mcp", R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(init.body,
            R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"caller","version":"2.0.0"}}})");
  auto note = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  auto list = parse(post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").body);
  EXPECT_EQ(pointer(list, "/result/tools")->as_array().size(), 2u);
  EXPECT_EQ(pointer(list, "/result/tools/0/inputSchema/required/2")->as_string(), "turn_token");
  auto unknown = parse(post("/mcp/t/" + std::string(48, 'a'), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})").body);
  EXPECT_TRUE(pointer(unknown, "/result/tools")->as_array().empty());
  auto missing = parse(post("/mcp", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})").body);
  EXPECT_EQ(pointer(missing, "/result/content/0/text")->as_string(),
            "Missing turn_token: copy the [turn_token] value from the end of the latest message.");
  EXPECT_TRUE(pointer(missing, "/result/isError")->as_bool());
  auto ping = post("/mcp", R"({"method":"ping"})");
  EXPECT_EQ(ping.body, R"({"id":null,"jsonrpc":"2.0","result":{}})");
}

TEST(BridgeShutdown, SignalDuringStreamAndParentExit) {
  {
    BridgeProcess b;
    auto c = b.client();
    auto s = c.open_stream(ClientRequest{"POST", "/v1/chat/completions", {}, chat_body("[slow]", true)});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->next_event());
    auto t0 = std::chrono::steady_clock::now();
    auto status = b.stop();
    EXPECT_TRUE(status.success()) << status.code << " " << status.signal;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(processes_under(b.root()), 0);
  }
  auto parent = base::process::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(parent);
  BridgeProcess b(Env{{"BRIDGE_PARENT_PID", std::to_string(parent->pid())}});
  (void)parent->kill(SIGKILL);
  (void)parent->wait();
  auto status = b.child().communicate([](auto, auto) {}, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// A bare HTTP/1.1 exchange from a chosen local address (null: the kernel's choice).
struct RawAnswer {
  int status = 0;
  std::string text;  // the whole response as received
};

RawAnswer raw_request(uint16_t port, const char* source, const std::string& method, const std::string& target,
                      const std::string& body, const std::string& extra_headers = "",
                      const std::string& content_type = "application/json") {
  RawSocket s(port, source);
  EXPECT_TRUE(s.ok()) << (source ? source : "default");
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                    content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
                    "\r\n" + body;
  s.send(req);
  RawAnswer a;
  a.text = s.read_all(30s);  // a chat runs a whole agent turn, slow on a busy machine
  if (a.text.size() > 12) a.status = std::atoi(a.text.substr(9, 3).c_str());
  return a;
}

std::string raw_body(const RawAnswer& a) {
  auto at = a.text.find("\r\n\r\n");
  return at == std::string::npos ? "" : a.text.substr(at + 4);
}

// An IPv4 address of this machine outside 127.0.0.0/8, or "" when it has none.
std::string non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (auto* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    auto addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(BridgeChat, ClientDisconnectDuringPlainAnswerStopsTheAgent) {
  // A non-streamed request sends nothing until the turn ends, so only watching the
  // connection shows that the client left. "[slow]" would write for a minute.
  BridgeProcess b;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    {
      RawSocket s(b.port());
      auto body = chat_body("[slow]", false);
      ASSERT_TRUE(s.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline && processes_under(b.root()) < 1)
        std::this_thread::sleep_for(20ms);
      ASSERT_GE(processes_under(b.root()), 1);  // the agent runs (a probe may run beside it)
      std::this_thread::sleep_for(200ms);  // the bridge is collecting the answer now
      s.close(reset);
    }
    auto left = std::chrono::steady_clock::now();
    // The agent first (a health report runs agent probes, slow on a busy machine), then the
    // turn's bookkeeping.
    while (std::chrono::steady_clock::now() - left < 10s && processes_under(b.root()) != 0)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(processes_under(b.root()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);  // the agent would write for a minute
    while (std::chrono::steady_clock::now() - left < 20s && health(b).at("active_turns") != 0)
      std::this_thread::sleep_for(20ms);
    auto h = health(b);
    EXPECT_EQ(h.at("active_turns"), 0);
    EXPECT_EQ(h.at("inflight"), 0);
  }
  EXPECT_EQ(b.chat(chat_body("after"))->status, 200);
}

TEST(BridgeChat, ClientThatLeavesTheQueueGivesUpItsPlace) {
  BridgeProcess b(Env{{"MAX_INFLIGHT", "1"}, {"MAX_QUEUE", "1"}});
  auto c = b.client();
  auto running = c.open_stream(ClientRequest{"POST", "/v1/chat/completions", {}, chat_body("[slow]", true)});
  ASSERT_TRUE(running);
  ASSERT_TRUE((*running)->next_event());
  {
    RawSocket waiting(b.port());
    auto body = chat_body("queued");
    ASSERT_TRUE(waiting.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && health(b).at("queued") != 1) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(health(b).at("queued"), 1);
  }  // the waiting client goes
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && health(b).at("queued") != 0) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(health(b).at("queued"), 0);
  // Its place is free: the next request queues instead of being refused.
  std::thread next([&] { EXPECT_EQ(b.chat(chat_body("next"))->status, 200); });
  deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && health(b).at("queued") != 1) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(health(b).at("queued"), 1);
  running->reset();  // the running turn's client leaves too, which lets the next one in
  next.join();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && processes_under(b.root()) != 0) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(processes_under(b.root()), 0);
}

TEST(BridgeGuards, LoopbackRulesFollowThePeerAddress) {
  std::string outside = non_loopback_ipv4();
  if (outside.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  // Listening on every interface (which needs a token); the same requests come from
  // loopback addresses and from the machine's outside address. On the IPv6 listener the
  // IPv4 peers arrive as IPv4-mapped addresses (::ffff:127.0.0.2).
  for (const char* bind : {"0.0.0.0:0", "[::]:0"}) {
  SCOPED_TRACE(bind);
  BridgeProcess b(Env{{"BRIDGE_BIND", bind}, {"BRIDGE_AUTH_TOKEN", "tok"}});
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const std::string forbidden = R"({"error":{"message":"loopback only","type":"permission_error"}})";
  const std::string bad_continuation = chat_body("hello", false, R"(,"kestrum_continuation":{"v":1.0})");
  const std::string auth = "Authorization: Bearer tok\r\n";
  const struct {
    const char* source;
    bool loopback;
  } kPeers[] = {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.200.1.1", true}, {outside.c_str(), false}};
  for (const auto& p : kPeers) {
    SCOPED_TRACE(p.source);
    for (const char* route : {"/mcp", "/mcp/t/aaaaaaaa"}) {
      auto r = raw_request(b.port(), p.source, "POST", route, list);
      EXPECT_EQ(r.status, p.loopback ? 200 : 403) << route << "\n" << r.text;
      if (!p.loopback) {
        EXPECT_EQ(raw_body(r), forbidden);
      }
    }
    // The framework's body checks still come first.
    EXPECT_EQ(raw_request(b.port(), p.source, "POST", "/mcp", "x", "", "text/plain").status, 415);
    // Continuation hints count only from this machine: from outside, even a malformed
    // one is ignored.
    auto chat = raw_request(b.port(), p.source, "POST", "/v1/chat/completions", bad_continuation, auth);
    EXPECT_EQ(chat.status, p.loopback ? 400 : 200) << chat.text;
    if (p.loopback) {
      EXPECT_NE(raw_body(chat).find("kestrum_continuation.v must be 1"), std::string::npos) << chat.text;
    }
  }
  }
}

TEST(BridgeGuards, OversizedBodiesGetTheBridgesOwnAnswer) {
  BridgeProcess b;
  const struct {
    const char* name;
    size_t size;
    const char* content_type;
    int want;
    std::string body;
  } kCases[] = {
      {"just over", 2097153, "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
      {"far over", 5u << 20, "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
      {"far over, not json", 5u << 20, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/v1/chat/completions", "/mcp"}) {
      auto r = raw_request(b.port(), nullptr, "POST", route, std::string(c.size, ' '), "", c.content_type);
      EXPECT_EQ(r.status, c.want) << route;
      EXPECT_EQ(raw_body(r), c.body) << route;
      EXPECT_NE(r.text.find("Content-Type: text/plain"), std::string::npos) << r.text.substr(0, 300);
    }
  }
  EXPECT_EQ(b.chat(chat_body("still here"))->status, 200);
}

}  // namespace
}  // namespace bridge::testing
