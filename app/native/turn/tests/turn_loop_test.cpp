// Whole native turns on real parts: journals written by the session store, readiness and
// credentials from a private agent folder, requests to the scripted endpoint in both wire
// styles (its request log shows every body), tool rounds through a small dispatcher that
// really reads files of a temporary workspace, and steering, follow-ups, interrupts and
// cancellation arriving from other threads while a step runs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <fstream>
#include <thread>

#include "anthropic_messages.hpp"
#include "app/command/command_runner.hpp"
#include "app/control/control_catalogue.hpp"
#include "app/settings/keychain.hpp"
#include "context_discipline.hpp"
#include "base/tests/test_support.hpp"
#include "journal_format.hpp"
#include "native_tool_dispatcher.hpp"
#include "run_turn.hpp"
#include "session_context.hpp"
#include "session_runtime.hpp"
#include "subagent_tool.hpp"
#include "task_handoff.hpp"
#include "tool_dispatcher.hpp"
#include "testing/peers/peers.hpp"
#include "web_tools.hpp"
#include "tool_declarations.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using testbed::peers::ScriptedEndpoint;

kc::Json parse(const std::string& text) {
  kc::Json v;
  std::string error;
  EXPECT_TRUE(kc::parse_json(text, v, error)) << error << ": " << text;
  return v;
}

// "read" reads a file below the working directory, "bash" waits until cancelled when told
// to "sleep" and throws when told to "explode", "todo_update" appends a custom entry.
// Records every call.
class TestTools : public ToolDispatcher {
 public:
  ToolOutcome executeTool(const std::string& name, const kc::Json& arguments, const ToolCallRequest& context) override {
    calls.push_back(name + " " + kc::write_json(arguments));
    if (name == "read") {
      const std::string* path = stringMember(arguments, "path");
      std::ifstream in(std::filesystem::path(context.cwd) / (path ? *path : ""));
      if (!in) return {"No such file.", true};
      return {std::string(std::istreambuf_iterator<char>(in), {}), false};
    }
    if (name == "bash") {
      const std::string* command = stringMember(arguments, "command");
      if (command && *command == "sleep") {
        started = true;
        context.cancel.wait_for(std::chrono::seconds(20));
        throw command::CommandCancelled();
      }
      if (command && *command == "explode") throw std::runtime_error("The tool broke.");
      return {"ran " + (command ? *command : std::string()), false};
    }
    return {"Unknown tool " + name + ".", true};
  }
  WorkToolOutcome executeWorkTool(const std::string& name, const kc::Json& arguments, const IndexedSession& session,
                                  std::int64_t, const std::string& origin) override {
    calls.push_back(name + " " + kc::write_json(arguments) + " " + origin);
    const std::string id = "t" + std::to_string(++todosAdded);
    // Revision 1 is the goal the test wrote; each todo is one more transaction.
    kc::Json fields = parse(R"({"customType":"kestrum.work.v2","data":{"type":"transaction","origin":"agent",
        "expectedWorkRevision":)" + std::to_string(todosAdded) + R"(,"resultingWorkRevision":)" + std::to_string(todosAdded + 1) + R"(,"effects":[
        {"type":"todo_added","item":{"id":")" + id + R"(","title":"Step )" + id + R"(","order":)" + std::to_string(todosAdded) + "}}]}}");
    return {NSR::appendEntry(session, "custom", fields), "Todo added."};
  }
  std::vector<std::string> calls;
  std::atomic<bool> started{false};
  int todosAdded = 0;
};

class NativeTurnLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::unsetenv("PI_CODING_AGENT_DIR");
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(dir_.path() / "keys"));
    std::filesystem::create_directories(dir_.path() / "agent");
    std::filesystem::create_directories(work());
    base::testing::write_file(work() / "notes.txt", "alpha\nbeta\n");
    auto ep = ScriptedEndpoint::start("{}");
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint_ = std::move(*ep);
    writeAgent("models.json", R"({"providers":{
        "scripted":{"baseUrl":")" + endpoint_->base_url() + R"(/v1","api":"openai-completions","apiKey":"sk-openai-test",
                    "models":[{"id":"fake-model","maxTokens":4096}]},
        "scripted-anthropic":{"baseUrl":")" + endpoint_->base_url() + R"(","api":"anthropic-messages","apiKey":"sk-ant-test",
                    "models":[{"id":"claude-x","maxTokens":8192,"reasoning":true}]}}})");
  }
  void writeAgent(const std::string& name, const std::string& text) { base::testing::write_file(agentDir() / name, text); }
  std::filesystem::path agentDir() const { return dir_.path() / "agent"; }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  void script(const std::string& json) { ASSERT_TRUE(endpoint_->load_script(json)); }

  IndexedSession newSession(const std::string& provider, const std::string& model) {
    return NSR::createSession({.cwd = work().string(), .agentDir = agentDir().string(), .provider = provider, .modelId = model},
                              services_);
  }
  RunTurnArguments args(const IndexedSession& s, const std::string& prompt) {
    return {.session = s, .prompt = prompt, .agentDir = agentDir().string()};
  }
  std::vector<kc::Json> journal(const IndexedSession& s) {
    std::vector<kc::Json> out;
    std::ifstream in(s.file);
    for (std::string line; std::getline(in, line);) out.push_back(parse(line));
    return out;
  }
  std::vector<kc::Json> messages(const IndexedSession& s) {
    IndexedSession fresh = NativeSessionStore::index(s.file);
    return NativeSessionStore::buildSessionContext(fresh.file, fresh, LeafSelection::current()).messages;
  }
  std::vector<kc::Json> requests() {
    std::vector<kc::Json> out;
    for (const auto& line : endpoint_->log_lines()) {
      kc::Json logged = parse(line);
      const std::string* path = stringMember(logged, "path");
      if (path && path->rfind("/v1/", 0) == 0) out.push_back(std::move(logged));
    }
    return out;
  }
  static const kc::Json& body(const kc::Json& logged) { return *logged.find("body"); }

  base::testing::ScopedTempDir dir_{"native-turn-loop"};
  std::unique_ptr<ScriptedEndpoint> endpoint_;
  NativeModelServices services_;
  TestTools tools_;
  StandInTurnCoordination& co_ = StandInTurnCoordination::shared();
  TurnEnvironment env() { return {.coordinator = &co_, .tools = &tools_}; }
};

// ------------------------------------------------------------------ whole turns

TEST_F(NativeTurnLoop, OpenAIToolRoundThenAnswer) {
  script(R"({"turns":[
    {"match":{"api":"chat","tool_result":false},"reply":{"text":"Let me look.","tool_calls":[{"name":"read","arguments":{"path":"notes.txt"},"id":"call_1"}]}},
    {"match":{"api":"chat","tool_result":true},"reply":{"text":["The notes ","say alpha."],"usage":{"input_tokens":30,"output_tokens":4}}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  int committedCalls = 0, updates = 0;
  RunTurnArguments a = args(s, "  What do my notes say?\n");
  a.onInputCommitted = [&] { ++committedCalls; };
  a.onSessionUpdate = [&](const IndexedSession&) { ++updates; };
  TurnEnvironment e = env();
  TurnOutcome out = NSR::runTurn(a, e);

  EXPECT_EQ(out.reply, "The notes say alpha.");
  EXPECT_EQ(committedCalls, 1);
  EXPECT_GE(updates, 4);  // user message, assistant, tool result, assistant
  EXPECT_EQ(co_.phase(s), "idle");
  ASSERT_EQ(tools_.calls.size(), 1u);
  EXPECT_EQ(tools_.calls[0], R"(read {"path":"notes.txt"})");

  auto m = messages(out.session);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(NSR::extractText(lastMember(m[0], "content")), "What do my notes say?");
  EXPECT_EQ(*stringMember(m[1], "stopReason"), "toolUse");
  EXPECT_EQ(*stringMember(m[2], "role"), "toolResult");
  EXPECT_EQ(*stringMember(m[2], "toolCallId"), "call_1");
  EXPECT_EQ(NSR::extractText(lastMember(m[2], "content")), "alpha\nbeta\n");
  EXPECT_FALSE(lastMember(m[2], "isError")->is_true());
  ASSERT_TRUE(lastMember(m[2], "startedAtMs") && lastMember(m[2], "durationMs"));
  EXPECT_GE(lastMember(m[2], "durationMs")->number, 0);
  EXPECT_LE(lastMember(m[2], "startedAtMs")->number, lastMember(m[2], "timestamp")->number);
  EXPECT_EQ(*stringMember(m[3], "stopReason"), "stop");
  // Pi reads "usage" from every assistant message (zeros: this stream sent no usage).
  const kc::Json* usage = lastMember(m[3], "usage");
  ASSERT_TRUE(usage && usage->is_object());
  EXPECT_EQ(kc::write_json(*usage),
            R"({"cacheRead":0,"cacheWrite":0,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"input":0,"output":0,"totalTokens":0})");

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  const std::string first = kc::write_json(body(log[0]));
  EXPECT_EQ(first.find("pi_"), std::string::npos) << first;
  const kc::Json* msgs = body(log[0]).find("messages");
  ASSERT_TRUE(msgs && msgs->items.size() == 2);
  EXPECT_EQ(*stringMember(msgs->items[0], "role"), "system");
  EXPECT_NE(stringMember(msgs->items[0], "content")->find("<cwd>\n" + work().string() + "\n</cwd>"), std::string::npos);
  EXPECT_EQ(*stringMember(msgs->items[1], "content"), "What do my notes say?");
  std::vector<std::string> declared;
  for (const auto& t : body(log[0]).find("tools")->items) declared.push_back(*stringMember(*t.find("function"), "name"));
  // The core tools; "update_goal" shortlisted for a local model by the prompt's "notes";
  // "vision" for a model that takes no images.
  EXPECT_EQ(declared, (std::vector<std::string>{"tool_load", "task_handoff", "read", "bash", "write", "edit", "ls", "grep",
                                                "find", "memory_search", "obs_recall", "skill_find", "get_goal", "update_goal",
                                                "todo_update", "vision"}));
  EXPECT_EQ(lastMember(body(log[0]), "max_tokens")->number, 4096);
  // The second request replays the call and its result.
  const kc::Json& second = *body(log[1]).find("messages");
  ASSERT_EQ(second.items.size(), 4u);
  EXPECT_EQ(*stringMember(*second.items[2].find("tool_calls")->items[0].find("function"), "arguments"), R"({"path":"notes.txt"})");
  EXPECT_EQ(*stringMember(second.items[3], "role"), "tool");
  EXPECT_EQ(*stringMember(second.items[3], "tool_call_id"), "call_1");
  EXPECT_EQ(kc::write_json(body(log[1])).find("pi_"), std::string::npos);
  // The credential went out, and only redacted into the log.
  for (const auto& line : endpoint_->log_lines()) EXPECT_EQ(line.find("sk-openai-test"), std::string::npos);
}

TEST_F(NativeTurnLoop, AnthropicThinkingToolRoundAndRestoredSessionContinues) {
  script(R"({"turns":[
    {"match":{"api":"anthropic","tool_result":false},"reply":{"reasoning":"check the file","tool_calls":[{"name":"read","arguments":{"path":"notes.txt"},"id":"toolu_1"}]}},
    {"match":{"api":"anthropic","tool_result":true},"reply":{"text":"Alpha and beta."}},
    {"match":{"api":"anthropic","user_contains":"again"},"reply":{"text":"Still alpha."}}]})");
  IndexedSession s = newSession("scripted-anthropic", "claude-x");
  std::vector<std::string> thinking;
  RunTurnArguments a = args(s, "Summarise notes.txt");
  a.onThinkingUpdate = [&](const std::string& text, std::optional<std::int64_t>, bool) { thinking.push_back(text); };
  TurnEnvironment e = env();
  TurnOutcome out = NSR::runTurn(a, e);
  EXPECT_EQ(out.reply, "Alpha and beta.");
  // Thinking is reported while it grows (at most every 60 ms), then closed.
  ASSERT_GE(thinking.size(), 2u);
  EXPECT_FALSE(thinking.front().empty());
  EXPECT_EQ(std::string("check the file").rfind(thinking.front(), 0), 0u) << thinking.front();
  EXPECT_EQ(thinking.back(), "");
  auto first = messages(out.session);
  ASSERT_EQ(first.size(), 4u);
  const kc::Json* usage = lastMember(first[3], "usage");
  ASSERT_TRUE(usage && lastMember(*usage, "output"));
  EXPECT_GT(lastMember(*usage, "output")->number, 0);  // Anthropic streams always count

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*stringMember(log[0], "path"), "/v1/messages");
  const kc::Json& b = body(log[0]);
  EXPECT_EQ(lastMember(b, "max_tokens")->number, 8192);
  ASSERT_TRUE(b.find("system")->is_array());
  EXPECT_TRUE(b.find("system")->items[0].find("cache_control"));
  EXPECT_EQ(*stringMember(b.find("tools")->items.back(), "name"), "vision");
  EXPECT_TRUE(b.find("tools")->items.back().find("cache_control"));
  EXPECT_EQ(kc::write_json(b).find("pi_"), std::string::npos);
  // The second request carries the signed thinking, the call and its result.
  const std::string second = kc::write_json(body(log[1]));
  EXPECT_NE(second.find(R"("type":"tool_result")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("tool_use_id":"toolu_1")"), std::string::npos);
  EXPECT_NE(second.find(R"("signature":"scripted")"), std::string::npos);

  // A restored session: a fresh index of the journal file, as after a restart.
  NativeSessionStore::clearIndexCache();
  IndexedSession restored = NativeSessionStore::index(out.session.file);
  TurnOutcome again = NSR::runTurn(args(restored, "again please"), e);
  EXPECT_EQ(again.reply, "Still alpha.");
  log = requests();
  ASSERT_EQ(log.size(), 3u);
  const std::string third = kc::write_json(body(log[2]));
  EXPECT_NE(third.find("Summarise notes.txt"), std::string::npos);
  EXPECT_NE(third.find("Alpha and beta."), std::string::npos);
  EXPECT_NE(third.find("again please"), std::string::npos);
  EXPECT_EQ(messages(again.session).size(), 6u);
}

TEST_F(NativeTurnLoop, SeveralStepsWithTheRealTools) {
  script(R"({"turns":[
    {"match":{"user_contains":"build"},"reply":{"tool_calls":[{"name":"write","arguments":{"path":"hello.sh","content":"echo hello from the script\n"},"id":"t1"}]}},
    {"match":{"tool_result":true},"reply":{"tool_calls":[{"name":"bash","arguments":{"command":"sh hello.sh && ls"},"id":"t2"}]}},
    {"match":{"tool_result":true},"reply":{"tool_calls":[{"name":"read","arguments":{"path":"hello.sh"},"id":"t3"},
                                                        {"name":"grep","arguments":{"pattern":"alpha"},"id":"t4"}]}},
    {"match":{"tool_result":true},"reply":{"text":"All done."}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  NativeToolDispatcher realTools;
  TurnEnvironment e{.coordinator = &co_, .tools = &realTools};
  TurnOutcome out = NSR::runTurn(args(s, "build a script"), e);
  EXPECT_EQ(out.reply, "All done.");
  EXPECT_EQ(base::testing::read_file(work() / "hello.sh"), "echo hello from the script\n");
  std::map<std::string, std::string> results;
  for (const kc::Json& m : messages(out.session)) {
    if (*stringMember(m, "role") == "toolResult") {
      results[*stringMember(m, "toolCallId")] = NSR::extractText(lastMember(m, "content"));
      EXPECT_FALSE(lastMember(m, "isError")->is_true()) << kc::write_json(m);
    }
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results["t2"].find("hello from the script"), std::string::npos) << results["t2"];
  EXPECT_NE(results["t2"].find("notes.txt"), std::string::npos);
  EXPECT_NE(results["t3"].find("echo hello"), std::string::npos) << results["t3"];
  EXPECT_NE(results["t4"].find("notes.txt"), std::string::npos) << results["t4"];
  EXPECT_EQ(requests().size(), 4u);
}

// The web and app-control tools come from libraries above the runtime: once the real tool
// dispatcher exists they follow the table, a branch can load them, and the next request
// carries their schemas in both wire styles.
TEST_F(NativeTurnLoop, WebAndAppControlToolsFollowTheTableAndReachTheRequest) {
  NativeToolDispatcher realTools;
  const std::vector<std::string> control = {"velinto_list_surfaces",  "velinto_read_surface",     "velinto_send_to_surface",
                                            "velinto_new_surface",    "velinto_close_surfaces",   "velinto_migrate_surfaces",
                                            "velinto_rename_surface", "velinto_gpu_queue"};
  auto names = [](const std::vector<kc::Json>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(*stringMember(*d.find("function"), "name"));
    return out;
  };
  std::vector<std::string> expected = {"web_fetch"};
  expected.insert(expected.end(), control.begin(), control.end());
  const auto all = names(NSR::toolDeclarations(true));
  ASSERT_EQ(all.size(), 31u + expected.size());
  EXPECT_EQ(all[0], "tool_load");
  EXPECT_EQ(all[30], "vision");
  EXPECT_EQ(std::vector<std::string>(all.begin() + 31, all.end()), expected);
  // Without child agents the app-control tools go with "subagent"; web_fetch stays.
  const auto child = names(NSR::toolDeclarations(false));
  ASSERT_EQ(child.size(), 31u);
  EXPECT_EQ(child.back(), "web_fetch");
  EXPECT_EQ(std::count(child.begin(), child.end(), "subagent"), 0);

  struct Case {
    const char* provider;
    const char* model;
    const char* api;
    const char* schemaKey;  // where the parameters object sits in one declared tool
  };
  for (const Case& c : {Case{"scripted", "fake-model", "chat", "parameters"},
                        Case{"scripted-anthropic", "claude-x", "anthropic", "input_schema"}}) {
    SCOPED_TRACE(c.api);
    const std::size_t earlier = requests().size();
    script(std::string(R"({"turns":[
      {"match":{"api":")") + c.api + R"(","tool_result":false},"reply":{"tool_calls":[{"name":"tool_load","arguments":{"names":["web_fetch","velinto_list_surfaces"]},"id":"toolu_load"}]}},
      {"match":{"api":")" + c.api + R"(","tool_result":true},"reply":{"text":"Loaded."}}]})");
    IndexedSession s = newSession(c.provider, c.model);
    RunTurnArguments a = args(s, "Load what you need");
    a.allowSubagent = true;
    TurnEnvironment e{.coordinator = &co_, .tools = &realTools};
    EXPECT_EQ(NSR::runTurn(a, e).reply, "Loaded.");
    auto log = requests();
    ASSERT_EQ(log.size(), earlier + 2);
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(earlier));
    auto declared = [&](const kc::Json& b) {
      std::map<std::string, std::string> out;
      for (const auto& t : b.find("tools")->items) {
        const kc::Json* fn = t.find("function");
        const kc::Json& d = fn ? *fn : t;
        out[*stringMember(d, "name")] = kc::write_json(*d.find(c.schemaKey));
      }
      return out;
    };
    const auto before = declared(body(log[0]));
    EXPECT_FALSE(before.count("web_fetch"));
    EXPECT_FALSE(before.count("velinto_list_surfaces"));
    const auto after = declared(body(log[1]));
    ASSERT_TRUE(after.count("web_fetch")) << kc::write_json(body(log[1]));
    ASSERT_TRUE(after.count("velinto_list_surfaces"));
    // The schemas are the declaring modules' own, unchanged.
    std::map<std::string, std::string> own;
    for (const std::string& text : {NativeWebTools::declarationsJSON(), control::nativeDeclarationsJson()}) {
      for (const auto& d : parse(text).items) {
        own[*stringMember(*d.find("function"), "name")] = kc::write_json(*d.find("function")->find("parameters"));
      }
    }
    EXPECT_EQ(after.at("web_fetch"), own.at("web_fetch"));
    EXPECT_EQ(after.at("velinto_list_surfaces"), own.at("velinto_list_surfaces"));
    EXPECT_NE(after.at("web_fetch").find(R"("required":["url"])"), std::string::npos) << after.at("web_fetch");
  }
}

// A text-only model gets the image as a kept file named in the prompt, and the stored text
// is what every later request replays.
TEST_F(NativeTurnLoop, ImagesForATextOnlyModelTravelAsTaggedFiles) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Seen."}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  RunTurnArguments a = args(s, "What is this?");
  a.images = {{"image/png", "iVBORw0KGgo="}};
  TurnEnvironment e = env();
  EXPECT_EQ(NSR::runTurn(a, e).reply, "Seen.");
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  const kc::Json& user = body(log[0]).find("messages")->items.back();
  const std::string sent = kc::write_json(user);
  EXPECT_EQ(sent.find("image_url"), std::string::npos) << sent;
  const std::string stored = NSR::extractText(lastMember(messages(s).front(), "content"));
  EXPECT_EQ(stored.rfind("[Attached image: " + (dir_.path() / ".local/share/Velinto/paste/retained-").string(), 0), 0u) << stored;
  EXPECT_NE(stored.find("\n\nWhat is this?\n\n[Note: The active model does not accept native image input"), std::string::npos);
  EXPECT_NE(sent.find("[Attached image: "), std::string::npos);
}

// ------------------------------------------------------------------ work continuation

TEST_F(NativeTurnLoop, ContinuationThroughTheTodoListUpToItsCap) {
  script(R"({"turns":[
    {"match":{"tool_result":false},"reply":{"tool_calls":[{"name":"todo_update","arguments":{"action":"add"},"id":"w"}]},"repeat":true},
    {"match":{"tool_result":true},"reply":{"text":"Next."},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  s = NSR::appendEntry(s, "custom", parse(R"({"customType":"kestrum.work.v2","data":{"type":"transaction","origin":"agent",
      "expectedWorkRevision":0,"resultingWorkRevision":1,"effects":[{"type":"goal_created","goal":{"id":"g1","objective":"  Ship the parser  ","status":"active"}}]}})"));
  RunTurnArguments a = args(s, "keep going");
  a.allowSubagent = true;
  TurnOutcome out = NSR::runTurn(a, env());
  std::vector<kc::Json> continuations;
  for (const kc::Json& e : journal(out.session)) {
    if (*stringMember(e, "type") == "custom_message") continuations.push_back(e);
  }
  // Every step adds a todo, so the work changes each time: ten continuations, then the cap.
  ASSERT_EQ(continuations.size(), 10u);
  EXPECT_EQ(tools_.todosAdded, 11);
  const kc::Json& first = continuations[0];
  EXPECT_EQ(*stringMember(first, "customType"), "kestrum.work.continuation");
  EXPECT_FALSE(lastMember(first, "display")->is_true());
  const kc::Json& details = *first.find("details");
  EXPECT_EQ(*stringMember(details, "epoch"), "g1:active:t1:todo:0:0#code[]");
  EXPECT_EQ(*stringMember(details, "goalId"), "g1");
  EXPECT_EQ(*stringMember(details, "objective"), "Ship the parser");
  EXPECT_EQ(kc::write_json(*details.find("laneCounts")), R"({"todo":1})");
  EXPECT_EQ(*stringMember(first, "content"),
            "[Goal Continuation: \"  Ship the parser  \" (rev 1)]\n"
            "Lanes: todo: 1 | in_progress: 0 | test: 0 | done: 0 | rejected: 0\n"
            "Next planned task: [todo] #t1: \"Step t1\"\n"
            "Queued work, in order: #t1: Step t1\n"
            "Finish the current task first, then continue queued work in order. Respect the owner's stated timing and "
            "prerequisites; if they are not met, leave that work unfinished.\n"
            "Continue the authorized work. Leave scheduled or conditional tasks queued until eligible; do not sleep, poll, or "
            "start them early. If the board is empty, create actionable todos. If all items are terminal, audit the objective "
            "and complete it through update_goal only when every requirement is evidenced.");
  // The model saw the hidden prompt as a user message.
  auto log = requests();
  const std::string second = kc::write_json(body(log[2]));
  EXPECT_NE(second.find("[Goal Continuation:"), std::string::npos);

  // Without subagents the same board never continues.
  tools_.todosAdded = 0;
  IndexedSession plain = newSession("scripted", "fake-model");
  out = NSR::runTurn(args(plain, "once"), env());
  for (const kc::Json& e : journal(out.session)) EXPECT_NE(*stringMember(e, "type"), "custom_message");
}

TEST_F(NativeTurnLoop, TheRealWorkToolsPlanAndTheTurnContinues) {
  script(R"({"turns":[
    {"match":{"user_contains":"plan"},"reply":{"tool_calls":[{"name":"create_goal","arguments":{"objective":"Ship the parser"},"id":"g"},
                                                         {"name":"todo_update","arguments":{"action":"add","title":"Write code"},"id":"t"}]}},
    {"match":{"tool_result":true},"reply":{"text":"Planned."}},
    {"match":{"user_contains":"Goal Continuation"},"reply":{"text":"Working on it."},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  NativeToolDispatcher realTools;
  RunTurnArguments a = args(s, "plan the work");
  a.allowSubagent = true;
  TurnOutcome out = NSR::runTurn(a, {.coordinator = &co_, .tools = &realTools});
  EXPECT_EQ(out.reply, "Working on it.");
  std::vector<std::string> prompts;
  for (const kc::Json& e : journal(out.session)) {
    if (*stringMember(e, "type") == "custom_message") prompts.push_back(*stringMember(e, "content"));
  }
  ASSERT_EQ(prompts.size(), 1u);  // then nothing changed: the turn ends
  EXPECT_EQ(prompts[0].rfind("[Goal Continuation: \"Ship the parser\" (rev ", 0), 0u) << prompts[0];
  EXPECT_NE(prompts[0].find(": \"Write code\""), std::string::npos) << prompts[0];
}

TEST_F(NativeTurnLoop, NoContinuationWithoutProgress) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Thinking about it."},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  s = NSR::appendEntry(s, "custom", parse(R"({"customType":"kestrum.work.v2","data":{"type":"transaction","origin":"agent",
      "expectedWorkRevision":0,"resultingWorkRevision":1,"effects":[{"type":"goal_created","goal":{"id":"g1","objective":"O","status":"active"}},
                 {"type":"todo_added","item":{"id":"a","title":"A","lane":"in_progress","assigned_worker":"w1","notes":["n1","n2"]}}]}})"));
  RunTurnArguments a = args(s, "go");
  a.allowSubagent = true;
  TurnOutcome out = NSR::runTurn(a, env());
  int count = 0;
  std::string prompt;
  for (const kc::Json& e : journal(out.session)) {
    if (*stringMember(e, "type") == "custom_message") {
      ++count;
      prompt = *stringMember(e, "content");
    }
  }
  EXPECT_EQ(count, 1);  // the second decision sees the same epoch
  EXPECT_NE(prompt.find("\nActive task: [in_progress] #a: \"A\" [worker: w1]\nLatest note: n2\n"), std::string::npos) << prompt;
  // A later turn without progress is not pushed on either: the journal keeps the epoch.
  out = NSR::runTurn({.session = out.session, .prompt = "again", .agentDir = agentDir().string(), .allowSubagent = true}, env());
  count = 0;
  for (const kc::Json& e : journal(out.session)) count += *stringMember(e, "type") == "custom_message";
  EXPECT_EQ(count, 1);
}

// ------------------------------------------------------------------ context blocks

std::vector<std::string> systemTexts(const std::vector<kc::Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (*stringMember(m, "role") == "system") out.push_back(NSR::extractText(lastMember(m, "content")));
  }
  return out;
}

TEST_F(NativeTurnLoop, GroundingFromTheRealEngineOnceAndATaskThatLooksLikeAnOption) {
  // A fact in the engine's memory for this project (the store lives in the agent folder).
  command::run(std::filesystem::path(VELINTO_BIN_DIR) / "brisel", {"remember", "brisel://project/work", "The build uses ninja."},
               {.timeout = 30, .agentDir = agentDir().string(), .workingDirectory = work()});
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"ok"},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  TurnEnvironment e{.coordinator = &co_, .tools = &tools_};
  TurnOutcome out = NSR::runTurn(args(s, "-v why is the build slow?"), e);
  auto blocks = systemTexts(messages(out.session));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].rfind("<brisel_grounding refresh=\"task-conditioned\">\n", 0), 0u) << blocks[0];
  EXPECT_NE(blocks[0].find("The build uses ninja."), std::string::npos);
  EXPECT_TRUE(blocks[0].ends_with("\n</brisel_grounding>"));
  // The block reaches the model inside the one leading system message.
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  const kc::Json& first = *body(log[0]).find("messages");
  EXPECT_NE(stringMember(first.items[0], "content")->find("The build uses ninja."), std::string::npos);
  // A grounded session is not grounded again.
  out = NSR::runTurn(args(out.session, "and now?"), e);
  EXPECT_EQ(systemTexts(messages(out.session)).size(), 1u);
}

// The task hand-off reaches the model only once the task holds decisions: the real brisel
// answers the read before each request.
TEST_F(NativeTurnLoop, TaskHandoffFromTheRealEngineOnceItHoldsDecisions) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"ok"},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  TurnEnvironment e{.coordinator = &co_, .tools = &tools_};
  const std::string heading = "Current task handoff (private JSON data; use these decisions over older task history):";
  IndexedSession after = NSR::runTurn(args(s, "start"), e).session;
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(stringMember(body(requests()[0]).find("messages")->items[0], "content")->find(heading), std::string::npos);

  NativeTaskHandoff::Where where{.cwd = work(), .agentDir = agentDir().string(), .sessionId = s.sessionId};
  auto recorded = NativeTaskHandoff::call(R"({"action":"record","topic":"storage","decision":"Keep SQLite.","next":"Write the schema."})",
                                          where);
  EXPECT_TRUE(recorded.hasDecisions) << recorded.text;
  NSR::runTurn(args(after, "continue"), e);
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  const std::string system = *stringMember(body(log[1]).find("messages")->items[0], "content");
  const auto at = system.find(heading);
  ASSERT_NE(at, std::string::npos) << system;
  EXPECT_NE(system.find("Keep SQLite.", at), std::string::npos);
}

TEST_F(NativeTurnLoop, WorkStateFromTheBoardHelperOnlyWhenItIsTrusted) {
  std::filesystem::create_directories(agentDir() / "bin");
  const auto helper = agentDir() / "bin" / "kestrum-board";
  std::filesystem::copy_file(std::filesystem::path(VELINTO_SOURCE_DIR) / "testing/fake-board/kestrum-board", helper);
  std::filesystem::permissions(helper, std::filesystem::perms(0755));
  std::string todos;
  for (int i = 1; i <= 15; ++i) todos += std::string(i > 1 ? "," : "") + R"({"title":"task )" + std::to_string(i) + R"(","status":"todo"})";
  base::testing::write_file(work() / ".board-projection.json",
                            R"({"goal":{"title":"Ship it"},"todos":[{"title":"first","lane":"in_progress","status":"todo"},)" + todos + "]}");
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"ok"},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  TurnEnvironment e{.coordinator = &co_, .tools = &tools_};
  TurnOutcome out = NSR::runTurn(args(s, "go"), e);
  EXPECT_EQ(base::testing::read_file(work() / ".board-args"), "projection --session-id " + s.sessionId + " --json\n");
  auto blocks = systemTexts(messages(out.session));
  ASSERT_EQ(blocks.size(), 1u);
  std::string expected = "<kestrum_work_state>\nGoal [active]: Ship it\n- [in_progress] first";
  for (int i = 1; i <= 11; ++i) expected += "\n- [todo] task " + std::to_string(i);
  EXPECT_EQ(blocks[0], expected + "\n</kestrum_work_state>");

  // A helper that other users may change is never run.
  std::filesystem::permissions(helper, std::filesystem::perms(0777));
  std::filesystem::remove(work() / ".board-args");
  IndexedSession other = newSession("scripted", "fake-model");
  out = NSR::runTurn(args(other, "go"), e);
  EXPECT_FALSE(std::filesystem::exists(work() / ".board-args"));
  EXPECT_TRUE(systemTexts(messages(out.session)).empty());
}

// ------------------------------------------------------------------ refusals before the commit

// ------------------------------------------------------------------ context discipline

TEST_F(NativeTurnLoop, CompactionOptionsFromTheAgentFoldersSettings) {
  IndexedSession s = newSession("scripted", "fake-model");
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // "settings.json", none for a missing file
    DisciplineRequest request;
    std::vector<std::string> want;  // members of the options, as compact JSON
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, {.session = s, .contextWindow = 500},
       {R"("contextWindowTokens":1024)", R"("regime":"cloud")", R"("reserveTokens":27200)", R"("enableFolding":true)",
        R"("forceCompact":false)", R"("allowSelfRetaining":true)", R"("includeWorkSnapshot":true)"},
       {"keepRecentTokens", "focus"}},
      {"settings for a cloud model", R"({"compaction":{"reserveTokens":-5,"keepRecentTokens":8000.7}})",
       {.session = s, .providerFamily = "openai", .focus = std::string("  keep the API notes \n")},
       {R"("reserveTokens":0)", R"("keepRecentTokens":8000)", R"("focus":"keep the API notes")", R"("providerFamily":"openai")"},
       {}},
      {"a local model never keeps recent tokens", R"({"compaction":{"keepRecentTokens":8000}})",
       {.session = s, .isLocal = true, .focus = std::string("  ")},
       {R"("regime":"local")"},
       {"keepRecentTokens", "focus"}},
      {"a forced pass never folds", R"({"compaction":"not an object"})",
       {.session = s, .forceCompact = true, .enableFolding = true},
       {R"("enableFolding":false)", R"("forceCompact":true)", R"("reserveTokens":27200)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(agentDir() / "settings.json");
    if (c.settings) writeAgent("settings.json", *c.settings);
    DisciplineRequest r = c.request;
    r.agentDir = agentDir().string();
    const std::string options = kc::write_json(NSR::disciplineOptions(r, NSR::compactionSettings(r.agentDir)));
    for (const auto& member : c.want) EXPECT_NE(options.find(member), std::string::npos) << member << " in " << options;
    for (const auto& key : c.absent) EXPECT_EQ(options.find("\"" + key + "\""), std::string::npos) << key << " in " << options;
  }
  writeAgent("settings.json", R"({"compaction":{"enabled":false}})");
  EXPECT_FALSE(NSR::compactionSettings(agentDir().string()).enabled);
}

// "/compact" goes to the native core's planner, writes its compaction, and the next turn's
// request starts from the summary; a session too short is refused with the planner's reason.
TEST_F(NativeTurnLoop, CompactCommandsCompactThroughTheCorePlanner) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Noted."},"repeat":true}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  try {
    NSR::runTurn(args(s, "/compact"), env());
    ADD_FAILURE() << "a session without messages was compacted";
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(std::string(f.what()).rfind("Session does not yet have enough messages to compact (", 0), 0u) << f.what();
  }
  const std::string filler(3000, 'w');
  for (int i = 0; i < 12; ++i) s = NSR::runTurn(args(s, "Step " + std::to_string(i) + " " + filler), env()).session;
  const std::size_t before = messages(s).size();
  bool committed = false;
  RunTurnArguments a = args(s, "  /compact   keep the step numbers  ");
  a.onInputCommitted = [&] { committed = true; };
  TurnOutcome out = NSR::runTurn(a, env());
  EXPECT_TRUE(committed);
  const kc::Json last = journal(out.session).back();
  ASSERT_EQ(*stringMember(last, "type"), "compaction");
  const std::string summary = *stringMember(last, "summary");
  const kc::Json* removed = lastMember(*lastMember(last, "details"), "removedMessages");
  ASSERT_TRUE(removed && removed->number > 0) << kc::write_json(last);
  EXPECT_EQ(out.reply, "Compacted " + std::to_string(static_cast<std::int64_t>(removed->number)) + " messages (" +
                           std::to_string(summary.size()) + " bytes).");
  auto after = messages(out.session);
  EXPECT_LT(after.size(), before);
  EXPECT_EQ(*stringMember(after[0], "role"), "compactionSummary");

  const std::size_t sent = requests().size();
  NSR::runTurn(args(out.session, "And now?"), env());
  auto log = requests();
  ASSERT_EQ(log.size(), sent + 1);
  const kc::Json& msgs = *body(log.back()).find("messages");
  ASSERT_GE(msgs.items.size(), 3u);
  EXPECT_EQ(stringMember(msgs.items[1], "content")->rfind("The conversation history before this point was compacted", 0), 0u);
  EXPECT_EQ(*stringMember(msgs.items.back(), "content"), "And now?");
}

// ------------------------------------------------------------------ subagents

// The parent's model delegates; the child runs a real turn of its own in a worker session
// against the same endpoint, and the parent's journal records the worker, its settlement
// and a usage receipt. Failures settle too, and a child may not delegate again.
TEST_F(NativeTurnLoop, SubagentRunsAChildTurnAndSettlesInTheParentsJournal) {
  script(R"({"turns":[
    {"match":{"api":"chat","user_contains":"Delegate","tool_result":false},"reply":{"text":"","tool_calls":[{"name":"subagent","id":"call_sub","arguments":{"task":"Read notes.txt","agent":"Scout","model":"scripted/fake-model"}}]}},
    {"match":{"api":"chat","user_contains":"[Role: scout]","tool_result":false},"reply":{"text":"The notes say alpha."}},
    {"match":{"api":"chat","tool_result":true},"reply":{"text":"Done."}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  NativeToolDispatcher tools;
  RunTurnArguments a = args(s, "Delegate the reading.");
  a.allowSubagent = true;
  TurnOutcome out = NSR::runTurn(a, {.coordinator = &co_, .tools = &tools});
  EXPECT_EQ(out.reply, "Done.");

  auto m = messages(out.session);
  const kc::Json* result = nullptr;
  for (const auto& msg : m) {
    if (*stringMember(msg, "role") == "toolResult") result = &msg;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(NSR::extractText(lastMember(*result, "content")),
            "Subagent (scout, scripted/fake-model) completed:\nThe notes say alpha.");
  std::map<std::string, kc::Json> custom;
  for (const auto& entry : journal(out.session)) {
    if (*stringMember(entry, "type") == "custom") custom[*stringMember(entry, "customType")] = *lastMember(entry, "data");
  }
  ASSERT_EQ(custom.size(), 3u);
  const kc::Json& worker = custom["subagent-managed-child"];
  const std::string childId = *stringMember(worker, "childSessionId");
  EXPECT_EQ(*stringMember(worker, "status"), "running");
  EXPECT_EQ(*stringMember(worker, "handle"), "scout-" + childId.substr(0, 8));
  EXPECT_EQ(*stringMember(worker, "parentSessionId"), s.sessionId);
  EXPECT_EQ(*stringMember(worker, "parentToolCallId"), "call_sub");
  const kc::Json& settled = custom["subagent-worker-settlement"];
  EXPECT_EQ(*stringMember(settled, "status"), "completed");
  EXPECT_EQ(*stringMember(settled, "outcome"), "success");
  const kc::Json& receipt = custom["subagent-usage-receipt"];
  EXPECT_EQ(stringMember(receipt, "receiptId")->size(), 36u);
  // The child's answer carries Pi-shaped usage (zeros: the stream sent none), summed here.
  const kc::Json* usage = lastMember(receipt, "usage");
  ASSERT_TRUE(usage && usage->is_object()) << kc::write_json(receipt);
  EXPECT_EQ(lastMember(*usage, "totalTokens")->number, 0);
  // The child's journal: a worker of the parent, in the agent folder's subagent sessions.
  const std::string childFile = *stringMember(worker, "sessionFile");
  EXPECT_NE(childFile.find("/subagent-sessions/"), std::string::npos);
  const kc::Json header = parse(base::testing::read_file(childFile).substr(0, base::testing::read_file(childFile).find('\n')));
  EXPECT_EQ(*stringMember(header, "workerOf"), s.sessionId);
  EXPECT_EQ(requests().size(), 3u);

  // Refusals and a failed child, straight through the dispatcher.
  ToolCallContext call{.cwd = work(), .agentDir = agentDir().string(), .allowSubagent = false, .sessionId = s.sessionId};
  EXPECT_EQ(NSR::executeTool("subagent", parse(R"({"task":"x"})"), call).text,
            "Nested subagent delegation is not permitted inside a subagent.");
  call.allowSubagent = true;
  EXPECT_EQ(NSR::executeTool("subagent", parse(R"({"task":"  \n"})"), call).text, "subagent requires task.");
  script(R"({"turns":[{"match":{"api":"chat"},"fault":{"status":500,"body":{"error":{"message":"boom"}}}}]})");
  ToolResult failed = NSR::executeTool("subagent", parse(R"({"task":"Try","agent":"critic","model":"scripted/fake-model"})"), call);
  EXPECT_TRUE(failed.isError);
  EXPECT_NE(failed.text.find("HTTP 500"), std::string::npos) << failed.text;
  std::vector<kc::Json> settlements;
  for (const auto& entry : journal(NativeSessionStore::index(out.session.file))) {
    const std::string* type = stringMember(entry, "customType");
    if (type && *type == "subagent-worker-settlement") settlements.push_back(*lastMember(entry, "data"));
  }
  ASSERT_EQ(settlements.size(), 2u);
  EXPECT_EQ(*stringMember(settlements[1], "status"), "failed");
  EXPECT_EQ(*stringMember(settlements[1], "agentName"), "critic");
  EXPECT_NE(stringMember(settlements[1], "error")->find("HTTP 500"), std::string::npos);
}

TEST_F(NativeTurnLoop, SessionUsageSumsProviderUsageFirst) {
  IndexedSession s = newSession("scripted", "fake-model");
  EXPECT_FALSE(NSR::aggregateSessionUsage(s));
  auto add = [&](const std::string& message) { s = NSR::appendEntry(s, "message", parse(R"({"message":)" + message + "}")); };
  add(R"({"role":"user","content":"hi","usage":{"input":1000}})");
  add(R"({"role":"assistant","content":"a","usage":{"input":10,"output":2,"cost":{"total":0.5}},"providerUsage":{"input":100,"output":20}})");
  add(R"({"role":"assistant","content":"b","usage":{"input":1,"output":1}})");
  add(R"({"role":"assistant","content":"c"})");
  auto usage = NSR::aggregateSessionUsage(s);
  ASSERT_TRUE(usage);
  EXPECT_EQ(lastMember(*usage, "input")->number, 101);
  EXPECT_EQ(lastMember(*usage, "output")->number, 21);
  EXPECT_EQ(lastMember(*usage, "cost"), nullptr) << kc::write_json(*usage);  // the replaced usage's cost is not counted
}

// A model chosen while the turn runs a tool takes effect at the next step: that step goes
// to the other provider in its own wire style with its own credential, and each answer
// records the model that gave it.
TEST_F(NativeTurnLoop, AModelChosenMidTurnAnswersTheNextStep) {
  script(R"({"turns":[
    {"match":{"api":"chat","tool_result":false},"reply":{"text":"","tool_calls":[{"name":"read","arguments":{"path":"notes.txt"},"id":"call_1"}]}},
    {"match":{"api":"anthropic","tool_result":true},"reply":{"text":"Answered by the other model."}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  struct Switching : ToolDispatcher {
    StandInTurnCoordination* co;
    IndexedSession session;
    ToolOutcome executeTool(const std::string&, const kc::Json&, const ToolCallRequest&) override {
      co->mutate(co->latestSession(session), [](IndexedSession now) {
        return NSR::appendEntry(std::move(now), "model_change", parse(R"({"provider":"scripted-anthropic","modelId":"claude-x"})"));
      });
      return {"alpha", false};
    }
    WorkToolOutcome executeWorkTool(const std::string&, const kc::Json&, const IndexedSession& session, std::int64_t,
                                    const std::string&) override {
      return {session, ""};
    }
  } switching;
  switching.co = &co_;
  switching.session = s;
  TurnOutcome out = NSR::runTurn(args(s, "Read my notes"), {.coordinator = &co_, .tools = &switching});
  EXPECT_EQ(out.reply, "Answered by the other model.");
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*stringMember(log[0], "path"), "/v1/chat/completions");
  EXPECT_EQ(*stringMember(log[1], "path"), "/v1/messages");
  std::vector<std::string> answeredBy;
  for (const auto& m : messages(out.session)) {
    if (*stringMember(m, "role") == "assistant") answeredBy.push_back(*stringMember(m, "provider") + "/" + *stringMember(m, "model"));
  }
  EXPECT_EQ(answeredBy, (std::vector<std::string>{"scripted/fake-model", "scripted-anthropic/claude-x"}));
  for (const auto& line : endpoint_->log_lines()) EXPECT_EQ(line.find("sk-ant-test"), std::string::npos);
}

// The turn's task cancelled while a step is prepared (inside each outside call a step
// awaits): the turn ends as a cancellation with the prompt committed, and no request
// leaves.
TEST_F(NativeTurnLoop, CancelWhileAStepIsPreparedSendsNothing) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"should not be asked"},"repeat":true}]})");
  const std::vector<std::string> hooks = {"discipline", "grounding", "board", "handoff"};
  for (const std::string& hook : hooks) {
    SCOPED_TRACE(hook);
    IndexedSession s = newSession("scripted", "fake-model");
    base::CancelToken cancel;
    TurnEnvironment e = env();
    e.contextDiscipline = [&](const ContextDisciplineRequest& r) {
      if (hook == "discipline") cancel.cancel();
      return ContextDisciplineResult{r.session, std::nullopt, 0};
    };
    e.groundingText = [&](const ContextBlockRequest&) -> std::optional<std::string> {
      if (hook == "grounding") cancel.cancel();
      return std::nullopt;
    };
    e.workBoardProjection = [&](const ContextBlockRequest&) -> std::optional<std::string> {
      if (hook == "board") cancel.cancel();
      return std::nullopt;
    };
    e.taskHandoff = [&](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
      if (hook == "handoff") cancel.cancel();
      return std::nullopt;
    };
    RunTurnArguments a = args(s, "hello");
    a.cancel = cancel;
    const std::size_t before = requests().size();
    try {
      NSR::runTurn(a, e);
      ADD_FAILURE() << "the cancelled turn finished";
    } catch (const TurnFailure& f) {
      EXPECT_TRUE(f.cancelled);
      EXPECT_TRUE(f.inputCommitted);
    }
    EXPECT_EQ(requests().size(), before);
    EXPECT_EQ(co_.phase(s), "idle");
  }
}

TEST_F(NativeTurnLoop, RefusalsBeforeTheCommitWriteNothing) {
  IndexedSession s = newSession("scripted", "fake-model");
  const std::string before = base::testing::read_file(s.file);
  IndexedSession relative = s;
  relative.cwd = "project/src";
  IndexedSession unknownModel = newSession("scripted", "fake-model");
  unknownModel = NSR::appendEntry(unknownModel, "model_change", parse(R"({"provider":"nowhere","modelId":"x"})"));
  const std::string unknownBefore = base::testing::read_file(unknownModel.file);
  struct Case {
    const char* name;
    IndexedSession session;
    std::string prompt;
    std::string error;
  } cases[] = {
      {"blank prompt", s, " \n\t ", "Prompt cannot be empty."},
      {"relative cwd", relative, "hi",
       "The session has no valid absolute working directory; its recorded cwd must be repaired before a native turn can run."},
      {"unavailable model", unknownModel, "hi", "Choose an available model before sending. Your draft is kept here."},
  };
  for (const auto& c : cases) {
    bool committed = false;
    RunTurnArguments a = args(c.session, c.prompt);
    a.onInputCommitted = [&] { committed = true; };
    try {
      NSR::runTurn(a, env());
      ADD_FAILURE() << c.name;
    } catch (const TurnFailure& f) {
      ADD_FAILURE() << c.name << ": a TurnFailure " << f.what();
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.error) << c.name;
    }
    EXPECT_FALSE(committed) << c.name;
    EXPECT_FALSE(co_.activeTurn(c.session)) << c.name;
  }
  EXPECT_EQ(base::testing::read_file(s.file), before);
  EXPECT_EQ(base::testing::read_file(unknownModel.file), unknownBefore);
  EXPECT_TRUE(requests().empty());
}

TEST_F(NativeTurnLoop, OutputLimitKeepsThePartialAnswerAndReportsCommittedInput) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Half an ans","stop_reason":"length"}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  try {
    NSR::runTurn(args(s, "write a long essay"), env());
    FAIL();
  } catch (const TurnFailure& f) {
    EXPECT_STREQ(f.what(), "Provider scripted reached its output token limit. The partial response was saved.");
    EXPECT_TRUE(f.inputCommitted);
    EXPECT_FALSE(f.cancelled);
  }
  auto m = messages(s);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*stringMember(m[1], "stopReason"), "length");
  EXPECT_EQ(co_.phase(s), "idle");
}

TEST_F(NativeTurnLoop, ProviderErrorAfterTheCommitIsATurnFailure) {
  script(R"({"turns":[{"match":{"api":"chat"},"fault":{"status":500,"body":{"error":{"message":"boom"}}}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  try {
    NSR::runTurn(args(s, "hello"), env());
    FAIL();
  } catch (const TurnFailure& f) {
    EXPECT_NE(std::string(f.what()).find("HTTP 500"), std::string::npos) << f.what();
    EXPECT_TRUE(f.inputCommitted);
    EXPECT_FALSE(f.cancelled);
  }
  ASSERT_EQ(messages(s).size(), 1u);  // the prompt stays
  // A second turn may begin: the failed one ended at the coordinator.
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"Fine now."}}]})");
  EXPECT_EQ(NSR::runTurn(args(s, "again"), env()).reply, "Fine now.");
}

// ------------------------------------------------------------------ input while a turn runs

TEST_F(NativeTurnLoop, SteersFollowUpsAndOutcomes) {
  script(R"({"turns":[
    {"match":{"user_contains":"start"},"reply":{"text":"First."},"fault":{"delay_first_ms":600}},
    {"match":{"user_contains":"steer two"},"reply":{"text":"Steered."}},
    {"match":{"user_contains":"follow"},"reply":{"text":"Followed."}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  std::thread sender([&] {
    while (co_.phase(s) != "streaming") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    co_.enqueueSteer(s, {.occurrenceId = "occ-1", .text = "steer one"});
    co_.enqueueSteer(s, {.text = "steer two"});
    co_.enqueueFollowUp(s, {.occurrenceId = "occ-3", .text = "follow up"});
  });
  TurnOutcome out = NSR::runTurn(args(s, "start"), env());
  sender.join();
  EXPECT_EQ(out.reply, "Followed.");
  std::vector<std::string> shape;
  for (const kc::Json& e : journal(out.session)) {
    const std::string* type = stringMember(e, "type");
    if (*type == "message") {
      const kc::Json& m = *e.find("message");
      shape.push_back(*stringMember(m, "role") + ":" + NSR::extractText(lastMember(m, "content")));
    } else if (*type == "custom") {
      const kc::Json& d = *e.find("data");
      shape.push_back("outcome:" + *stringMember(d, "occurrenceId") + ":" + *stringMember(d, "detail"));
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"user:start", "assistant:First.", "user:steer one",
                                             "outcome:occ-1:Steer delivered to active turn.", "user:steer two",
                                             "assistant:Steered.", "user:follow up", "outcome:occ-3:Follow-up started.",
                                             "assistant:Followed."}));
}

TEST_F(NativeTurnLoop, InterruptWhileStreamingWithAndWithoutReplacement) {
  script(R"({"turns":[
    {"match":{"user_contains":"slow"},"reply":{"text":"never seen"},"fault":{"delay_first_ms":10000}},
    {"match":{"user_contains":"instead"},"reply":{"text":"Replaced."}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  std::thread sender([&] {
    while (co_.phase(s) != "streaming" || !co_.activeTurn(s)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    co_.requestInterrupt(s, QueuedInput{.occurrenceId = "occ-9", .text = "do this instead"});
  });
  TurnOutcome out = NSR::runTurn(args(s, "slow task"), env());
  sender.join();
  EXPECT_EQ(out.reply, "Replaced.");
  auto m = messages(out.session);
  ASSERT_EQ(m.size(), 3u);  // no assistant message for the interrupted step
  EXPECT_EQ(NSR::extractText(lastMember(m[1], "content")), "do this instead");

  script(R"({"turns":[{"match":{"user_contains":"slow"},"reply":{"text":"never"},"fault":{"delay_first_ms":10000}}]})");
  std::thread stopper([&] {
    while (co_.phase(s) != "streaming" || !co_.activeTurn(s)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    co_.requestInterrupt(s, std::nullopt);
  });
  try {
    NSR::runTurn(args(out.session, "slow again"), env());
    FAIL();
  } catch (const TurnFailure& f) {
    EXPECT_TRUE(f.inputCommitted);
    EXPECT_TRUE(f.cancelled);
  }
  stopper.join();
  EXPECT_EQ(co_.phase(s), "idle");
}

TEST_F(NativeTurnLoop, CancellingDuringAToolAnswersEveryCall) {
  script(R"({"turns":[{"match":{"api":"chat"},"reply":{"tool_calls":[
      {"name":"read","arguments":{"path":"notes.txt"},"id":"c1"},
      {"name":"bash","arguments":{"command":"sleep"},"id":"c2"},
      {"name":"bash","arguments":{"command":"echo later"},"id":"c3"}]}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  RunTurnArguments a = args(s, "do three things");
  std::thread canceller([&] {
    while (!tools_.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.cancel.cancel();
  });
  try {
    NSR::runTurn(a, env());
    FAIL();
  } catch (const TurnFailure& f) {
    EXPECT_TRUE(f.inputCommitted);
    EXPECT_TRUE(f.cancelled);
  }
  canceller.join();
  auto m = messages(s);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(NSR::extractText(lastMember(m[2], "content")), "alpha\nbeta\n");
  EXPECT_EQ(NSR::extractText(lastMember(m[3], "content")), "Operation cancelled. Its side effects may have occurred.");
  EXPECT_TRUE(lastMember(m[3], "interrupted")->is_true());
  EXPECT_EQ(NSR::extractText(lastMember(m[4], "content")), "Operation cancelled before execution.");
  EXPECT_TRUE(lastMember(m[4], "cancelledBeforeStart")->is_true());
  EXPECT_FALSE(lastMember(m[4], "startedAtMs"));
  EXPECT_EQ(tools_.calls.size(), 2u);  // the third never ran
}

TEST_F(NativeTurnLoop, WorkToolsRunInsideTheSessionAndBrokenToolsEndTheTurn) {
  script(R"({"turns":[
    {"match":{"tool_result":false},"reply":{"tool_calls":[{"name":"todo_update","arguments":{"items":[]},"id":"w1"},
                                                         {"name":"Todo_Update","arguments":{},"id":"w2"}]}},
    {"match":{"tool_result":true},"reply":{"tool_calls":[{"name":"bash","arguments":{"command":"explode"},"id":"b1"}]}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  try {
    NSR::runTurn(args(s, "plan it"), env());
    FAIL();
  } catch (const TurnFailure& f) {
    EXPECT_STREQ(f.what(), "The tool broke.");
    EXPECT_TRUE(f.inputCommitted);
    EXPECT_FALSE(f.cancelled);
  }
  ASSERT_GE(tools_.calls.size(), 2u);
  EXPECT_EQ(tools_.calls[0], R"(todo_update {"items":[]} agent)");
  EXPECT_EQ(tools_.calls[1], "Todo_Update {}");  // letter case matters: a general tool
  bool workEntry = false;
  for (const kc::Json& e : journal(s)) workEntry = workEntry || *stringMember(e, "type") == "custom";
  EXPECT_TRUE(workEntry);
}

TEST_F(NativeTurnLoop, ASecondTurnOnABusySessionIsRefused) {
  script(R"({"turns":[{"match":{"user_contains":"first"},"reply":{"text":"done"},"fault":{"delay_first_ms":800}}]})");
  IndexedSession s = newSession("scripted", "fake-model");
  std::thread first([&] { EXPECT_EQ(NSR::runTurn(args(s, "first"), env()).reply, "done"); });
  while (!co_.activeTurn(s)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  try {
    NSR::runTurn(args(s, "second"), env());
    ADD_FAILURE();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "A turn is already running in this session. Wait for it to finish, or stop it first.");
  }
  first.join();
  EXPECT_EQ(messages(s).size(), 2u);
}

}  // namespace
}  // namespace velinto::native
