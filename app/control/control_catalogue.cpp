#include "control_catalogue.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace velinto::control {

namespace json = boost::json;

namespace {

json::object readOnlyAnnotations() {
  return json::object{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
}

json::object inputSchema(json::object properties, json::array required = {}) {
  json::object o{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}

json::object typed(const char* type) { return json::object{{"type", type}}; }

json::object described(const char* type, const char* description) {
  return json::object{{"type", type}, {"description", description}};
}

template <size_t N>
json::array enumeration(const std::array<std::string_view, N>& values) {
  json::array out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

json::object surfaceId() { return described("string", "Tab id or session short id (slug) from velinto_list_surfaces."); }

json::object surfaceIds() {
  return json::object{{"type", "array"},
                      {"items", typed("string")},
                      {"description", "Tab ids or short ids from velinto_list_surfaces."}};
}

json::array definitions() {
  json::array tools;
  auto add = [&](const char* name, const char* description, json::object schema, bool readOnly) {
    json::object t{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
    if (readOnly) t["annotations"] = readOnlyAnnotations();
    tools.push_back(std::move(t));
  };
  add("velinto_list_surfaces",
      "List every open Velinto tab in every workspace: id, workspace, title, short id (slug), agent, folder, session id "
      "and live state (working, waiting, error, done, idle). Also lists workspaces with their todo, active, test and "
      "done counts.",
      inputSchema({}), true);

  json::object limit{{"type", "integer"},
                     {"minimum", 1},
                     {"maximum", 200},
                     {"description", "Messages to return, newest last (default 20)."}};
  add("velinto_read_surface", "Read a tab's latest user and agent messages, with tool calls stripped.",
      inputSchema({{"surface_id", surfaceId()}, {"limit", std::move(limit)}}, {"surface_id"}), true);

  add("velinto_send_to_surface",
      "Send a message to a tab's agent as if typed in it. A working agent gets it as steering; a terminal runs it as a "
      "command line.",
      inputSchema({{"surface_id", surfaceId()}, {"text", typed("string")}}, {"surface_id", "text"}), false);

  json::object agent{{"type", "string"}, {"enum", enumeration(kNewSurfaceAgents)}, {"description", "Default velinto."}};
  add("velinto_new_surface",
      "Open a new tab with the chosen agent in a workspace (default: the caller's), optionally sending it a first "
      "message. Use it to start dedicated work in the right workspace.",
      inputSchema({{"agent", std::move(agent)},
                   {"workspace_id",
                    described("string", "Workspace id from velinto_list_surfaces. Use \"new\" for a new workspace.")},
                   {"folder", described("string", "Working folder. Default: the workspace's folder.")},
                   {"prompt", described("string", "First message for the agent.")},
                   {"focus", described("boolean", "Show the new tab (default false).")},
                   {"model", described("string",
                                       "Velinto agent only: provider/model id for the session. Default: the profile's.")}}),
      false);

  add("velinto_close_surfaces",
      "Close tabs by id, every finished tab (not working, not waiting), or all tabs. Tabs mirrored from zuzi are "
      "hidden, not stopped. The caller's own tab and supervisors are kept. The user can undo.",
      inputSchema({{"surface_ids", surfaceIds()}, {"finished", typed("boolean")}, {"all", typed("boolean")}}), false);

  add("velinto_migrate_surfaces",
      "Continue tabs' conversations in another agent through Velinto's Continue in flow, one at a time. Each old tab "
      "closes once the new one is attached. Working tabs are skipped.",
      inputSchema({{"surface_ids", surfaceIds()},
                   {"all", described("boolean", "Every tab with a conversation, except the caller.")},
                   {"target", json::object{{"type", "string"}, {"enum", enumeration(kTransferTargets)}}}},
                  {"target"}),
      false);

  add("velinto_rename_surface",
      "Set a tab's title (default: the caller's own tab). Its short id stays the same, so routing to it keeps working.",
      inputSchema({{"surface_id", surfaceId()}, {"title", typed("string")}}, {"title"}), false);

  add("velinto_gpu_queue",
      "Show who holds the exclusive Metal GPU lock, who is queued for it and which GPU users run outside it.",
      inputSchema({}), true);
  return tools;
}

}  // namespace

bool isControlToolName(std::string_view name) {
  return name == kRuntimeToolName ||
         std::find(kControlToolNames.begin(), kControlToolNames.end(), name) != kControlToolNames.end();
}

std::string toolDefinitionsJson() { return json::serialize(definitions()); }

std::string nativeDeclarationsJson() {
  json::array out;
  for (const auto& item : definitions()) {
    const auto& d = item.as_object();
    auto text = [&](const char* key) {
      const auto* v = d.if_contains(key);
      return v && v->is_string() ? json::string(v->as_string()) : json::string();
    };
    const auto* schema = d.if_contains("inputSchema");
    json::value parameters = schema && schema->is_object() ? *schema : json::value(inputSchema({}));
    out.push_back(json::object{
        {"type", "function"},
        {"function", json::object{{"name", text("name")}, {"description", text("description")}, {"parameters", parameters}}}});
  }
  return json::serialize(out);
}

}  // namespace velinto::control
