#include "tool_declarations.hpp"

#include <cstdlib>
#include <mutex>

#include "journal_format.hpp"
#include "tool_shortlists.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using J = kc::Json;

J str(const char* s) { return J::string_value(s); }

// A property schema: {"type": t} plus an optional description.
J prop(const char* type, const char* description = nullptr) {
  J p = J::object();
  p.put("type", str(type));
  if (description) p.put("description", str(description));
  return p;
}

J stringArray() {
  J p = prop("array");
  p.put("items", prop("string"));
  return p;
}

J enumString(std::initializer_list<const char*> values, const char* description = nullptr) {
  J p = prop("string", description);
  J list = J::array();
  for (const char* v : values) list.push(str(v));
  p.put("enum", std::move(list));
  return p;
}

J bounded(const char* type, std::optional<int> minimum, std::optional<int> maximum) {
  J p = prop(type);
  if (minimum) p.put("minimum", J::number_value(*minimum));
  if (maximum) p.put("maximum", J::number_value(*maximum));
  return p;
}

J object(std::vector<std::pair<const char*, J>> properties, std::initializer_list<const char*> required) {
  J o = J::object();
  o.put("type", str("object"));
  J props = J::object();
  for (auto& [name, schema] : properties) props.put(name, std::move(schema));
  o.put("properties", std::move(props));
  if (required.size()) {
    J r = J::array();
    for (const char* n : required) r.push(str(n));
    o.put("required", std::move(r));
  }
  return o;
}

J declaration(const char* name, const char* description, J parameters) {
  J fn = J::object();
  fn.put("name", str(name));
  fn.put("description", str(description));
  fn.put("parameters", std::move(parameters));
  J d = J::object();
  d.put("type", str("function"));
  d.put("function", std::move(fn));
  return d;
}

constexpr const char* kTarget = "Memory scope: project, user, memory, or exact brisel:// URI.";
constexpr const char* kId = "Optional numeric memory ID instead of old_text.";

bool sandboxed() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

const std::set<std::string>& controlToolNames() {
  static const std::set<std::string> names = {"velinto_list_surfaces",  "velinto_read_surface",  "velinto_send_to_surface",
                                              "velinto_new_surface",    "velinto_close_surfaces", "velinto_migrate_surfaces",
                                              "velinto_rename_surface", "velinto_gpu_queue"};
  return names;
}

std::string nameOf(const J& declaration) {
  const J* fn = lastMember(declaration, "function");
  const std::string* name = fn ? stringMember(*fn, "name") : nullptr;
  return name ? *name : std::string();
}

std::string descriptionOf(const J& declaration) {
  const J* fn = lastMember(declaration, "function");
  const std::string* d = fn ? stringMember(*fn, "description") : nullptr;
  return d ? *d : std::string();
}

struct DeclarationSources {
  std::mutex lock;
  std::function<std::string()> web, control;
};

DeclarationSources& declarationSources() {
  static DeclarationSources sources;
  return sources;
}

// Appends the declarations of an installed source. A source that fails or answers
// something other than an array of objects adds nothing: the list itself cannot fail.
void appendInstalled(std::function<std::string()> DeclarationSources::*which, std::vector<J>& out) {
  std::function<std::string()> source;
  {
    auto& s = declarationSources();
    std::lock_guard guard(s.lock);
    source = s.*which;
  }
  if (!source) return;
  std::string text;
  try {
    text = source();
  } catch (const std::exception&) {
    return;
  }
  J doc;
  std::string error;
  if (!kc::parse_json(text, doc, error) || !doc.is_array()) return;
  for (auto& d : doc.items) {
    if (d.is_object()) out.push_back(std::move(d));
  }
}

}  // namespace

void NSR::setWebToolDeclarations(std::function<std::string()> source) {
  auto& s = declarationSources();
  std::lock_guard guard(s.lock);
  s.web = std::move(source);
}

void NSR::setAppControlDeclarations(std::function<std::string()> source) {
  auto& s = declarationSources();
  std::lock_guard guard(s.lock);
  s.control = std::move(source);
}

J NSR::taskHandoffDeclaration() {
  J params = object({{"action", enumString({"read", "record", "supersede"})},
                     {"task", prop("string", "Task name (omit for bound task/session).")},
                     {"topic", prop("string")},
                     {"decision", prop("string")},
                     {"next", prop("string")},
                     {"source", prop("string")},
                     {"replaces", prop("string", "Prior decision id to supersede.")}},
                    {"action"});
  params.put("additionalProperties", J::boolean_value(false));
  return declaration("task_handoff",
                     "Read, record, or supersede private durable task decisions; named read/write binds this session to that task.",
                     std::move(params));
}

std::vector<J> NSR::toolDeclarations(bool allowSubagent) {
  J edit = object({{"oldText", prop("string")}, {"newText", prop("string")}}, {"oldText", "newText"});
  J edits = prop("array");
  edits.put("items", edit);
  J verification = object({{"method", enumString({"command", "test", "manual", "parity_audit"})},
                           {"command", prop("string")},
                           {"outputSnippet", prop("string")},
                           {"filesChecked", stringArray()}},
                          {"method"});
  J rejection = object({{"hypothesis", prop("string")},
                        {"failureReason", prop("string")},
                        {"evidence", stringArray()},
                        {"challengeCount", prop("integer")},
                        {"challenger", prop("string")},
                        {"finalAbandonment", prop("boolean")}},
                       {"hypothesis", "failureReason", "evidence"});
  std::vector<J> all;
  all.push_back(declaration(
      "tool_load",
      "Declare optional tools from kestrum_tool_index or MCP servers/tools (mcp__<server> or mcp__<server>__<tool>) for this branch.",
      object({{"names", stringArray()}}, {"names"})));
  all.push_back(taskHandoffDeclaration());
  all.push_back(declaration("read", "Read a text file (up to 2000 lines/50 KB; 1-indexed offset/limit).",
                            object({{"path", prop("string")}, {"offset", prop("integer")}, {"limit", prop("integer")}}, {"path"})));
  all.push_back(declaration("bash", "Run a shell command in cwd.", object({{"command", prop("string")}}, {"command"})));
  all.push_back(declaration("write", "Write a file in workspace, ~/works/scratch, or ~/works/artifacts.",
                            object({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"})));
  all.push_back(declaration("edit", "Exact UTF-8 text replacement via edits:[{oldText,newText}] or oldText+newText.",
                            object({{"path", prop("string")}, {"edits", edits}, {"oldText", prop("string")}, {"newText", prop("string")}},
                                   {"path"})));
  all.push_back(declaration("ls", "List directory contents.", object({{"path", prop("string")}}, {})));
  all.push_back(declaration("grep", "Search files via ripgrep (rg).",
                            object({{"pattern", prop("string")},
                                    {"path", prop("string")},
                                    {"glob", prop("string")},
                                    {"ignoreCase", prop("boolean")},
                                    {"literal", prop("boolean")},
                                    {"context", prop("integer")},
                                    {"limit", prop("integer")}},
                                   {"pattern"})));
  all.push_back(declaration("find", "Find files by glob pattern.",
                            object({{"pattern", prop("string")}, {"path", prop("string")}, {"limit", prop("integer")}}, {"pattern"})));
  all.push_back(declaration("memory_search", "Search persistent memory via Brisel.",
                            object({{"query", prop("string")}, {"limit", prop("integer")}}, {"query"})));
  all.push_back(declaration("obs_recall", "Read a line slice or grep from a folded/archived tool output id.",
                            object({{"id", prop("string")}, {"offset", prop("integer")}, {"limit", prop("integer")}, {"grep", prop("string")}},
                                   {"id"})));
  all.push_back(declaration("memory_add", "Save a durable fact to persistent memory via Brisel.",
                            object({{"target", prop("string")}, {"content", prop("string")}, {"category", prop("string")}}, {"content"})));
  all.push_back(declaration(
      "memory_replace", "Replace an existing durable memory entry (matched by old_text or id) with new content via Brisel.",
      object({{"target", prop("string", kTarget)},
              {"old_text", prop("string", "Substring identifying the memory entry to replace.")},
              {"id", prop("integer", kId)},
              {"new_text", prop("string", "Replacement memory content.")},
              {"content", prop("string", "Alias for new_text.")},
              {"category", prop("string")}},
             {})));
  all.push_back(declaration("memory_remove", "Remove an existing durable memory entry (matched by old_text, query, or id) via Brisel.",
                            object({{"target", prop("string", kTarget)},
                                    {"old_text", prop("string", "Substring identifying the memory entry to remove.")},
                                    {"query", prop("string", "Alias for old_text.")},
                                    {"id", prop("integer", kId)}},
                                   {})));
  all.push_back(declaration("gpu_lock_status", "Inspect the exclusive Metal GPU lock status.", object({}, {})));
  all.push_back(declaration("gpu_lock_run", "Execute a shell command holding the exclusive Metal GPU lock via kestrum-gpu-lock.",
                            object({{"command", prop("string")},
                                    {"timeout", prop("integer", "Optional execution timeout in seconds (default 300).")}},
                                   {"command"})));
  all.push_back(declaration("sessions_list", "List registered Pi sessions on this machine (newest first).",
                            object({{"query", prop("string")}}, {})));
  all.push_back(declaration("session_messages", "Read native session-message custody and delivery receipts by unique slug.",
                            object({{"slug", prop("string")}, {"message_id", prop("string")}}, {"slug"})));
  all.push_back(declaration("session_send", "Send a durable native inbox message to another local Pi session by its unique slug.",
                            object({{"slug", prop("string")},
                                    {"text", prop("string")},
                                    {"message", prop("string", "Alias for text.")},
                                    {"delivery", enumString({"steer", "followUp"})},
                                    {"purpose", enumString({"unblock", "handoff", "question", "information"})},
                                    {"request_id", prop("string")},
                                    {"outcome", prop("string")},
                                    {"context", prop("string")},
                                    {"await_result", prop("boolean")}},
                                   {"slug"})));
  all.push_back(declaration(
      "session_reply", "Reply to an incoming native session-inbox message by immutable message_id without creating a wake loop.",
      object({{"message_id", prop("string")},
              {"text", prop("string")},
              {"message", prop("string", "Alias for text.")},
              {"kind", enumString({"reply", "status", "result"})},
              {"request_id", prop("string")},
              {"outcome", prop("string")},
              {"context", prop("string")}},
             {"message_id"})));
  all.push_back(declaration("skill_find", "Search Brisel and local skills (keywords or semantic).",
                            object({{"query", prop("string")}, {"mode", enumString({"keywords", "semantic"})}, {"limit", bounded("integer", 1, 100)}},
                                   {"query"})));
  all.push_back(declaration(
      "skill_get",
      "Read an authorized Brisel skill revision, definition, manifest or file. Use selector.revision for an exact revision, or uri "
      "for an unpinned or local definition. File byte ranges retain the producer encoding and offsets; pin the returned revision "
      "when reading further.",
      object({{"selector", object({{"uri", prop("string")}, {"revision", prop("string")}}, {"uri"})},
              {"uri", prop("string")},
              {"view", prop("string")},
              {"path", prop("string")},
              {"offset_bytes", bounded("integer", 0, std::nullopt)},
              {"length_bytes", bounded("integer", 1, 1048576)}},
             {})));
  all.push_back(declaration("get_goal", "Read the active goal and todos on this session branch.", object({}, {})));
  all.push_back(declaration("create_goal", "Set the practical result the owner wants delivered on this session branch.",
                            object({{"objective", prop("string")}, {"criteria", stringArray()}}, {"objective"})));
  all.push_back(declaration("update_goal", "Update the active goal status or notes on this session branch.",
                            object({{"objective", prop("string")}, {"status", prop("string")}, {"append_note", prop("string")}}, {})));
  all.push_back(declaration(
      "todo_update",
      "Add, update, move or delete a delivered-work todo item on this session branch. Moving or updating to done requires "
      "verification.",
      object({{"action", enumString({"add", "update", "move", "delete"})},
              {"item_id", prop("string")},
              {"title", prop("string")},
              {"lane", enumString({"todo", "in_progress", "test", "done", "rejected"})},
              {"notes", stringArray()},
              {"append_note", prop("string")},
              {"verification", verification},
              {"rejection", rejection}},
             {"action"})));
  all.push_back(declaration("subagent",
                            "Run one bounded child agent turn inside this app's own process (no second Node runtime) and get its "
                            "final answer.",
                            object({{"task", prop("string")}, {"agent", prop("string")}, {"model", prop("string")}}, {"task"})));
  all.push_back(declaration("image_generate",
                            "Generate an image using shared Kestrum Cloud Credits or the configured gateway and save it locally.",
                            object({{"prompt", prop("string")}, {"aspect", prop("string")}, {"size", prop("string")}, {"output_path", prop("string")}},
                                   {"prompt"})));
  all.push_back(declaration("image_edit",
                            "Edit an image with up to 14 reference images using shared Kestrum Cloud Credits or the configured gateway.",
                            object({{"prompt", prop("string")},
                                    {"images", stringArray()},
                                    {"aspect", prop("string")},
                                    {"size", prop("string")},
                                    {"output_path", prop("string")}},
                                   {"prompt", "images"})));
  all.push_back(declaration("video_generate",
                            "Generate a video clip using shared Kestrum Cloud Credits (Motion R7 Max) and save the MP4 locally.",
                            object({{"prompt", prop("string")},
                                    {"images", stringArray()},
                                    {"aspect", prop("string")},
                                    {"resolution", prop("string")},
                                    {"duration", bounded("integer", 5, 15)},
                                    {"output_path", prop("string")}},
                                   {"prompt"})));
  all.push_back(declaration("vision", "Inspect a local PNG, JPEG, WebP, or GIF image with a multimodal vision prompt.",
                            object({{"path", prop("string")}, {"image_path", prop("string", "Alias for path.")}, {"prompt", prop("string")}},
                                   {"prompt"})));
  appendInstalled(&DeclarationSources::web, all);
  appendInstalled(&DeclarationSources::control, all);
  std::vector<J> kept;
  const bool box = sandboxed();
  for (auto& d : all) {
    const std::string name = nameOf(d);
    if (!allowSubagent && (name == "subagent" || controlToolNames().count(name))) continue;
    if (box && (name == "bash" || name == "gpu_lock_run")) continue;
    kept.push_back(std::move(d));
  }
  return kept;
}

std::vector<J> NSR::lazyToolDeclarations(const SessionContext& context, const std::set<std::string>& extraNames,
                                         bool allowSubagent) {
  std::set<std::string> visible = coreToolNames();
  for (const auto& n : loadedToolNames(context)) visible.insert(n);
  visible.insert(extraNames.begin(), extraNames.end());
  std::vector<J> out;
  for (auto& d : toolDeclarations(allowSubagent)) {
    if (visible.count(nameOf(d))) out.push_back(std::move(d));
  }
  return out;
}

std::set<std::string> NSR::localToolShortlistNames(const std::string& prompt, const SessionContext& context, bool allowSubagent) {
  std::set<std::string> visible = coreToolNames();
  for (const auto& n : loadedToolNames(context)) visible.insert(n);
  std::vector<ToolCandidate> candidates;
  for (const auto& d : toolDeclarations(allowSubagent)) {
    std::string name = nameOf(d);
    if (!visible.count(name)) candidates.push_back({name, descriptionOf(d)});
  }
  if (candidates.empty()) return {};
  return keywordToolShortlist(prompt, candidates, 6);
}

}  // namespace velinto::native
