#include "engine_tools.hpp"

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/control/local_sessions.hpp"
#include "app/control/mcp_http.hpp"
#include "app/terminal/brisel_identity.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <pwd.h>
#include <unistd.h>

namespace velinto::control::EngineTools {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 8> kToolNames{"skill_find",     "skill_get",     "memory_search", "memory_add",
                                                     "session_search", "sessions_list", "session_send",  "session_reply"};
constexpr std::int64_t kMiB = 1024 * 1024;

json::object readOnly() {
  return json::object{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
}

json::object property(const char* type, const char* description, std::initializer_list<const char*> choices = {}) {
  json::object p{{"type", type}, {"description", description}};
  if (choices.size() > 0) {
    json::array values;
    for (const char* c : choices) values.emplace_back(c);
    p["enum"] = std::move(values);
  }
  return p;
}

json::object tool(const char* name, const char* description, json::object properties,
                  std::optional<std::initializer_list<const char*>> required, bool annotated) {
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (required) {
    json::array names;
    for (const char* r : *required) names.emplace_back(r);
    schema["required"] = std::move(names);
  }
  json::object t{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
  if (annotated) t["annotations"] = readOnly();
  return t;
}

std::string trimmedArgument(const json::object& arguments, std::string_view key) {
  const auto* v = arguments.if_contains(key);
  return v && v->is_string() ? trimSpaces(v->as_string(), true) : std::string();
}

// A JSON integer clamped to [low, high]; anything else is the default.
std::int64_t limitArgument(const json::object& arguments, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  const auto* v = arguments.if_contains("limit");
  std::int64_t limit = fallback;
  if (v && v->is_int64()) limit = v->as_int64();
  else if (v && v->is_uint64()) limit = high;
  return std::clamp(limit, low, high);
}

std::string loginName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

// What one brisel run needs besides its arguments.
struct BriselRun {
  const fs::path& brisel;
  const fs::path& cwd;
  double timeout;
  std::int64_t maxOutputBytes;
  std::optional<std::string> stdinData{};
};

std::string runBrisel(const BriselRun& run, const std::vector<std::string>& arguments) {
  command::RunOptions options;
  options.timeout = run.timeout;
  options.workingDirectory = run.cwd;
  options.maxOutputBytes = run.maxOutputBytes;
  options.allowTruncation = false;
  options.acceptedStatuses = {0};
  options.retainFailureOutput = true;
  options.stdinData = run.stdinData;
  return base::utf8::lossy(command::run(run.brisel, arguments, options));
}

// The handle of a skills context for the folder; throws the run's failure, or a
// sentence naming the missing handle (reported without the tool's prefix).
struct NoHandle {};
std::string skillsContextHandle(const fs::path& brisel, const fs::path& cwd) {
  const std::string out = terminal::runBriselSkillsContext(brisel, cwd.string(), {}, cwd);
  json::value v = json::parse(out);  // throws on invalid JSON: the tool's "failed" message
  const auto* o = v.if_object();
  const auto* handle = o ? o->if_contains("context_handle") : nullptr;
  if (!handle || !handle->is_string() || handle->as_string().empty()) throw NoHandle{};
  return std::string(handle->as_string());
}

std::string requestId() { return base::Uuid::v4().str_upper(); }

// The five brisel runners. Each throws the run's failure; the caller words it.
std::string skillFind(const fs::path& brisel, const fs::path& cwd, const json::object& a, const std::string& query) {
  const auto* m = a.if_contains("mode");
  const bool semantic = m && m->is_string() && m->as_string() == "semantic";
  const json::object request{{"schema_version", 1},
                             {"request_id", requestId()},
                             {"query", query},
                             {"mode", semantic ? "semantic" : "keywords"},
                             {"limit", limitArgument(a, 20, 1, 100)}};
  const std::string handle = skillsContextHandle(brisel, cwd);
  return runBrisel({brisel, cwd, 15, 4 * kMiB, json::serialize(request)},
                   {"skills", "find", "--request-json", "-", "--json", "--context-file", handle});
}

std::string skillGet(const fs::path& brisel, const fs::path& cwd, const json::object& a, const std::string& uri) {
  json::object selector{{"uri", uri}};
  if (std::string revision = trimmedArgument(a, "revision"); !revision.empty()) selector["revision"] = revision;
  json::object request{{"schema_version", 1}, {"request_id", requestId()}, {"selector", std::move(selector)}};
  const auto* v = a.if_contains("view");
  const std::string view = v && v->is_string() ? std::string(v->as_string()) : std::string();
  const std::string path = trimmedArgument(a, "path");
  std::string verb = "get";
  if (view == "file" && !path.empty()) {
    request["path"] = path;
    verb = "file";
  } else {
    request["view"] = view == "summary" ? "summary" : "definition";
  }
  const std::string handle = skillsContextHandle(brisel, cwd);
  return runBrisel({brisel, cwd, 15, 256 * 1024, json::serialize(request)},
                   {"skills", verb, "--request-json", "-", "--json", "--context-file", handle});
}

// The engine reads a brisel:// URI as the recall's scope and anything else as a text
// query ("--query"); a bare text in the URI position is refused.
std::string memorySearch(const fs::path& brisel, const fs::path& cwd, const json::object& a, const std::string& query) {
  std::vector<std::string> args{"recall"};
  if (!query.starts_with("brisel://")) args.push_back("--query");
  args.push_back(query);
  args.insert(args.end(), {"--limit", std::to_string(limitArgument(a, 12, 1, 50)), "--json"});
  return runBrisel({brisel, cwd, 12, 4 * kMiB}, args);
}

std::string memoryTarget(const std::string& target, const fs::path& cwd) {
  if (target.starts_with("brisel://")) return target;
  if (target == "user") return "brisel://user/" + loginName();
  if (target == "project") return "brisel://project/" + cwd.filename().string();
  return "brisel://memory/global";
}

// The engine takes the target URI and the fact as its two positional arguments.
std::string memoryAdd(const fs::path& brisel, const fs::path& cwd, const std::string& target, const std::string& body) {
  return runBrisel({brisel, cwd, 12, 4 * kMiB}, {"remember", memoryTarget(target, cwd), body, "--json"});
}

std::string sessionSearch(const fs::path& brisel, const fs::path& cwd, const json::object& a, const std::string& query) {
  return runBrisel({brisel, cwd, 12, 4 * kMiB},
                   {"session", "search", query, "--limit", std::to_string(limitArgument(a, 10, 1, 30)), "--json"});
}

}  // namespace

std::string toolDefinitionsJson() {
  json::array tools{
      tool("skill_find",
           "Search canonical Brisel skills (personal, project, and team scopes) plus local skills. Use before "
           "specialized tasks to load reusable procedures on demand.",
           json::object{{"query", property("string", "Search query (keywords or topic).")},
                        {"mode", property("string", "Search mode (default: keywords).", {"keywords", "semantic"})},
                        {"limit", property("integer", "Max results (1-100, default 20).")}},
           {{"query"}}, true),
      tool("skill_get", "Read a canonical Brisel skill package (SKILL.md or a specific bundled file) by URI returned from skill_find.",
           json::object{{"uri", property("string", "Canonical Brisel skill URI (e.g. brisel://skills/...).")},
                        {"view", property("string", "View level (default: definition).", {"summary", "definition", "file"})},
                        {"path", property("string", "Relative file path inside the skill when view=file.")},
                        {"revision", property("string", "Optional pinned revision.")}},
           {{"uri"}}, true),
      tool("memory_search", "Search persistent Brisel memory across personal, project, and global scopes.",
           json::object{{"query", property("string", "Text or brisel:// URI to search.")},
                        {"limit", property("integer", "Max hits (default 12).")}},
           {{"query"}}, true),
      tool("memory_add", "Save a durable reusable fact or user preference to Brisel memory.",
           json::object{{"target", property("string", "Memory scope: project, user, memory, or exact brisel:// URI.")},
                        {"body", property("string", "Fact text to store.")}},
           {{"target", "body"}}, false),
      tool("session_search", "Search past indexed Pi, AGY, and Velinto conversation sessions in Brisel.",
           json::object{{"query", property("string", "Search query.")},
                        {"limit", property("integer", "Max hits (default 10).")}},
           {{"query"}}, true),
      tool("sessions_list", "List local Pi, AGY, and Velinto sessions registered in the shared native session inbox.",
           json::object{{"online_only", property("boolean", "Only return sessions with live endpoints.")}}, std::nullopt,
           true),
      tool("session_send", "Send a durable native inbox message to another Pi, AGY, or Velinto session by slug.",
           json::object{{"slug", property("string", "Target session slug from sessions_list.")},
                        {"message", property("string", "Message text.")},
                        {"delivery", property("string", "Delivery mode (default: followUp).", {"followUp", "steer"})},
                        {"purpose", property("string", "Optional message purpose (question, handoff, information, status).")}},
           {{"slug", "message"}}, false),
      tool("session_reply", "Reply to an incoming native inbox message by message_id.",
           json::object{{"message_id", property("string", "Incoming message UUID to reply to.")},
                        {"message", property("string", "Reply text.")},
                        {"session_id", property("string", "Optional owning session ID or slug.")}},
           {{"message_id", "message"}}, false),
  };
  return json::serialize(tools);
}

bool handlesTool(std::string_view name) {
  return std::find(kToolNames.begin(), kToolNames.end(), name) != kToolNames.end();
}

ToolResult executeTool(const std::string& name, std::string_view argumentsJson, const std::string& cwd,
                       const std::optional<std::string>& sessionId, const std::string& surfaceTitle,
                       const std::optional<std::string>& messagingAgentDir) {
  json::object arguments;
  {
    boost::system::error_code ec;
    json::value v = json::parse(argumentsJson, ec);
    if (!ec && v.is_object()) arguments = std::move(v.as_object());
  }
  if (name == "sessions_list") {
    const auto* only = arguments.if_contains("online_only");
    return LocalSessions::listLocalSessions(only && only->is_bool() && only->as_bool(), messagingAgentDir);
  }
  if (name == "session_send") return LocalSessions::sendLocalSessionMessage(arguments, sessionId, surfaceTitle, messagingAgentDir);
  if (name == "session_reply") return LocalSessions::replyLocalSessionMessage(arguments, sessionId, messagingAgentDir);
  if (!handlesTool(name)) return {"Unknown Brisel MCP tool '" + name + "'.", true};

  // The required texts come first: a call without them touches nothing.
  std::string first, second;
  const char* missing = nullptr;
  if (name == "skill_find") {
    first = trimmedArgument(arguments, "query");
    if (first.empty()) missing = "skill_find requires a non-empty query.";
  } else if (name == "skill_get") {
    first = trimmedArgument(arguments, "uri");
    if (first.empty()) missing = "skill_get requires uri.";
  } else if (name == "memory_search") {
    first = trimmedArgument(arguments, "query");
    if (first.empty()) missing = "memory_search requires query.";
  } else if (name == "memory_add") {
    first = trimmedArgument(arguments, "target");
    second = trimmedArgument(arguments, "body");
    if (first.empty() || second.empty()) missing = "memory_add requires target and body.";
  } else {
    first = trimmedArgument(arguments, "query");
    if (first.empty()) missing = "session_search requires query.";
  }
  if (missing) return {missing, true};

  const fs::path folder = cwd.empty() ? fs::path(command::userHomePath()) : fs::path(cwd);
  fs::path brisel;
  try {
    brisel = command::locate("brisel");
  } catch (...) {
    return {"brisel helper binary is not installed.", true};
  }
  try {
    std::string out;
    if (name == "skill_find") out = skillFind(brisel, folder, arguments, first);
    else if (name == "skill_get") out = skillGet(brisel, folder, arguments, first);
    else if (name == "memory_search") out = memorySearch(brisel, folder, arguments, first);
    else if (name == "memory_add") out = memoryAdd(brisel, folder, first, second);
    else out = sessionSearch(brisel, folder, arguments, first);
    return {std::move(out), false};
  } catch (const NoHandle&) {
    return {"Brisel skills context returned no handle.", true};
  } catch (const std::exception& e) {
    return {name + " failed: " + e.what(), true};
  }
}

}  // namespace velinto::control::EngineTools
