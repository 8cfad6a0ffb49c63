#include "velinto_control.hpp"

#include "app/command/command_failure.hpp"
#include "app/control/control_catalogue.hpp"
#include "app/control/gpu_queue.hpp"
#include "app/control/json_text.hpp"
#include "app/settings/text.hpp"
#include "app/conversation/conversation_transport.hpp"
#include "base/uuid.hpp"
#include "base/utf8.hpp"

#include <boost/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velinto::control {

namespace json = boost::json;
using velinto::command::CommandFailure;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// Deletes CSI, OSC and two-character escapes, scanning left to right.
std::string cleanTerminalText(std::string text) {
  static const RE2 kEscape("\x1b\\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e]|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)|\x1b[\x40-\x5a\x5c-\x5f]");
  RE2::GlobalReplace(&text, kEscape, "");
  return text;
}


}  // namespace

std::string VelintoControl::toolDefinitionsJson() { return velinto::control::toolDefinitionsJson(); }

// Posts work to the main executor after a delay, from one thread that the control joins
// when it goes away: nothing is posted after that, so no deferral outlives the window's
// executor or reaches a destroyed control.
class VelintoControl::Deferrals {
 public:
  explicit Deferrals(base::Executor& main) : thread_([this, &main] { run(main); }) {}
  ~Deferrals() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void after(std::chrono::milliseconds delay, std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    }
    wake_.notify_all();
  }

 private:
  void run(base::Executor& main) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      auto work = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      main.post(std::move(work));
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

VelintoControl::VelintoControl(terminal::TerminalHost& host, base::Executor& main, Later later)
    : host_(host), main_(main), later_(std::move(later)) {
  if (!later_) {
    deferrals_ = std::make_unique<Deferrals>(main_);
    later_ = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      deferrals_->after(delay, [alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
      });
    };
  }
}

VelintoControl::~VelintoControl() = default;

struct VelintoControl::Impl {
  static std::vector<std::string> allSurfaces(const ControlWindow& w) {
    std::vector<std::string> ids;
    for (const auto& ws : w.workspaces()) ids.insert(ids.end(), ws.surfaces.begin(), ws.surfaces.end());
    return ids;
  }
};

std::vector<std::string> VelintoControl::finishedSurfaces() const {
  std::vector<std::string> out;
  if (!window_) return out;
  for (const auto& id : Impl::allSurfaces(*window_)) {
    const std::string state(SurfaceActivity::text(activity().state(id, std::nullopt, host_)));
    if (state == "error" || state == "done")
      out.push_back(id);
    else if (state == "idle" && (host_.surfaceKind(id) != "terminal" || host_.programStatuses().contains(id)))
      out.push_back(id);
  }
  return out;
}

std::string VelintoControl::resolve(const void* argument) const {
  auto* value = static_cast<const json::value*>(argument);
  if (!value || !value->is_string() || trimmed(value->as_string()).empty()) throw CommandFailure("surface_id is required.");
  if (!window_) throw CommandFailure("Velinto's window is not ready.");
  const std::string reference = trimmed(value->as_string());
  auto ids = Impl::allSurfaces(*window_);
  if (std::find(ids.begin(), ids.end(), reference) != ids.end()) return reference;
  std::vector<std::string> matches;
  for (const auto& id : ids)
    if (lower(id).starts_with(lower(reference))) matches.push_back(id);
  if (matches.empty()) throw CommandFailure("No open tab " + reference + ".");
  if (matches.size() > 1) throw CommandFailure("Tab id " + reference + " is ambiguous.");
  return matches[0];
}

ToolResult VelintoControl::execute(const ToolCall& call) {
  if (!window_) return {"Velinto's window is not ready.", true};
  boost::system::error_code ec;
  json::value parsed = json::parse(call.argumentsJson, ec);
  json::object args = !ec && parsed.is_object() ? parsed.as_object() : json::object{};
  const auto& caller = call.callerSurface;
  auto arg = [&](const char* key) -> const json::value* { return args.if_contains(key); };

  try {
    json::object result;
    if (call.name == "velinto_list_surfaces") {
      json::array workspaces, surfaces;
      auto selectedWorkspace = window_->selectedWorkspace ? window_->selectedWorkspace() : std::nullopt;
      auto selectedSurface = window_->selectedSurface ? window_->selectedSurface() : std::nullopt;
      for (const auto& ws : window_->workspaces()) {
        std::string folder;
        for (const auto& id : ws.surfaces)
          if (auto* s = host_.surface(id); s && s->cwd && folder.empty()) folder = *s->cwd;
        workspaces.push_back(json::object{{"id", ws.id}, {"title", ws.title}, {"selected", selectedWorkspace == ws.id},
                                          {"folder", folder}, {"todo", 0}, {"active", 0}, {"test", 0}, {"done", 0}});
        for (const auto& id : ws.surfaces) {
          const auto* s = host_.surface(id);
          json::object row{{"id", id},
                           {"title", s ? s->title : std::string()},
                           {"workspace", ws.title},
                           {"workspace_id", ws.id},
                           {"agent", host_.surfaceKind(id)},
                           {"state", "idle"},
                           {"folder", s && s->cwd ? *s->cwd : std::string()},
                           {"selected", selectedSurface == id}};
          if (s && s->nativeSessionId) row["session_id"] = *s->nativeSessionId;
          if (caller && *caller == id) row["caller"] = true;
          row["state"] = SurfaceActivity::text(activity().state(id, ws.id, host_));
          if (auto it = host_.programStatuses().find(id); it != host_.programStatuses().end()) {
            if (it->second.message && !it->second.message->empty()) row["status"] = *it->second.message;
          }
          surfaces.push_back(std::move(row));
        }
      }
      result = json::object{{"workspaces", std::move(workspaces)}, {"surfaces", std::move(surfaces)}};
    } else if (call.name == "velinto_read_surface") {
      std::string id = resolve(arg("surface_id"));
      if (!host_.hasChild(id) || !host_.ring(id)) throw CommandFailure("This tab has no conversation yet.");
      std::string bytes = host_.ring(id)->snapshot().bytes;
      if (bytes.size() > 8000) bytes.erase(0, bytes.size() - 8000);
      result = json::object{{"surface_id", id},
                            {"agent", host_.surfaceKind(id)},
                            {"terminal_tail", cleanTerminalText(base::utf8::lossy(bytes))}};
    } else if (call.name == "velinto_send_to_surface") {
      std::string text;
      if (auto* t = arg("text"); t && t->is_string()) text = std::string(t->as_string());
      else if (auto* m = arg("message"); m && m->is_string()) text = std::string(m->as_string());
      text = trimmed(text);
      if (text.empty()) throw CommandFailure("text is empty.");
      std::string id = resolve(arg("surface_id"));
      if (caller && *caller == id) throw CommandFailure("That is the caller's own tab.");
      result = json::parse(sendText(text, id)).as_object();
    } else if (call.name == "velinto_close_surfaces") {
      if (!window_->closeSurfaces) return {"Velinto's window is not ready.", true};
      std::vector<std::string> list;
      const json::value* named = arg("surface_ids");
      bool namedList = named && named->is_array() && !named->as_array().empty() &&
                       std::all_of(named->as_array().begin(), named->as_array().end(), [](auto& v) { return v.is_string(); });
      auto flag = [&](const char* key) { auto* v = arg(key); return v && v->is_bool() && v->as_bool(); };
      if (namedList) {
        for (const auto& v : named->as_array()) list.push_back(resolve(&v));
      } else if (flag("all")) {
        list = Impl::allSurfaces(*window_);
      } else if (flag("finished")) {
        list = finishedSurfaces();
      } else {
        throw CommandFailure("Name surface_ids, or set finished or all.");
      }
      std::erase_if(list, [&](const std::string& id) { return caller && *caller == id; });
      window_->closeSurfaces(list);
      json::array closed;
      for (const auto& id : list) closed.emplace_back(id);
      result = json::object{{"closed", std::move(closed)}, {"count", list.size()}};
    } else if (call.name == "velinto_gpu_queue") {
      result = json::parse(gpuQueueAnswer(GpuQueueSnapshot::read(), isLockToolInstalled())).as_object();
    } else if (call.name == "velinto_new_surface") {
      throw CommandFailure("Opening tabs answers only through the endpoint.");
    } else if (call.name == "velinto_migrate_surfaces" || call.name == "velinto_rename_surface" ||
               call.name == "velinto_wake_surface") {
      throw CommandFailure("The tool " + call.name + " is not available in this build of Velinto.");
    } else {
      return {"Unknown Velinto control tool '" + call.name + "'.", true};
    }
    return {prettyJson(result), false};
  } catch (const std::exception& e) {
    return {e.what(), true};
  }
}

std::string VelintoControl::sendText(std::string text, const std::string& id) {
  const std::string kind = host_.surfaceKind(id);
  if (kind != "pi" && kind != "terminal") throw CommandFailure("This tab has no agent to message.");
  if (!host_.hasChild(id)) throw CommandFailure("This tab's process is not running.");
  // Bracketed paste: the text cannot end the paste early.
  const std::string end = "\x1b[201~";
  for (size_t pos; (pos = text.find(end)) != std::string::npos;) text.erase(pos, end.size());
  if (!host_.send("\x1b[200~" + text + end, id)) throw CommandFailure("Could not write to the tab.");
  later_(std::chrono::milliseconds(120), [&host = host_, id] { host.send("\r", id); });
  return json::serialize(json::object{{"surface_id", id}, {"delivered", kind}});
}

void VelintoControl::execute(const ToolCall& call, std::function<void(ToolResult)> reply) {
  if (call.name == "velinto_new_surface" && window_) return open(call, std::move(reply));
  reply(execute(call));
}

namespace {

constexpr const char* kExternalAgents[] = {"antigravity", "ostrel", "openclaw", "claude", "codex",
                                           "cursor",      "grok",   "opencode", "zeroclaw"};

std::string trimmedSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void VelintoControl::open(const ToolCall& call, std::function<void(ToolResult)> reply) {
  boost::system::error_code ec;
  json::value parsed = json::parse(call.argumentsJson, ec);
  json::object args = !ec && parsed.is_object() ? parsed.as_object() : json::object{};
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto* v = args.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  try {
    if (!window_ || !window_->openSurface) throw CommandFailure("Velinto's window is not ready.");
    const std::string agentName = lower(text("agent").value_or("velinto"));
    ControlOpenRequest request;
    if (agentName == "velinto" || agentName == "native") {
      request.agent = "velinto";
    } else if (agentName == "pi") {
      request.agent = "pi";
    } else if (agentName != "terminal") {
      const std::string kind = agentName == "agy" ? "antigravity" : agentName;
      if (std::find(std::begin(kExternalAgents), std::end(kExternalAgents), kind) == std::end(kExternalAgents))
        throw CommandFailure("Unknown agent " + agentName + ".");
      request.agent = kind;
    }

    const auto workspaces = window_->workspaces();
    std::optional<std::string> callerWorkspace;
    if (call.callerSurface)
      for (const auto& ws : workspaces)
        if (!callerWorkspace && std::find(ws.surfaces.begin(), ws.surfaces.end(), *call.callerSurface) != ws.surfaces.end())
          callerWorkspace = ws.id;
    const ControlWorkspace* chosen = nullptr;
    if (auto value = text("workspace_id"); value && !value->empty()) {
      if (lower(*value) == "new") {
        request.workspaceId = base::Uuid::v4().str_upper();
      } else {
        auto uuid = base::Uuid::parse(*value);
        for (const auto& ws : workspaces)
          if (auto other = base::Uuid::parse(ws.id); uuid && other && !chosen && *other == *uuid) chosen = &ws;
        if (!chosen)
          for (const auto& ws : workspaces)
            if (!chosen && lower(ws.title) == lower(*value)) chosen = &ws;
        if (!chosen) throw CommandFailure("No workspace " + *value + ".");
        request.workspaceId = chosen->id;
      }
    } else if (callerWorkspace) {
      request.workspaceId = *callerWorkspace;
    } else if (auto selected = window_->selectedWorkspace ? window_->selectedWorkspace() : std::nullopt) {
      request.workspaceId = *selected;
    } else {
      request.workspaceId = terminal::OwnedSurface::kNativeWorkspaceUUID;
    }
    if (!chosen)
      for (const auto& ws : workspaces)
        if (!chosen && ws.id == request.workspaceId) chosen = &ws;

    std::string folder;
    if (auto given = text("folder")) {
      folder = settings::expandTilde(*given);
    } else {
      if (chosen)
        for (const auto& id : chosen->surfaces)
          if (auto* s = host_.surface(id); folder.empty() && s && s->cwd && !s->cwd->empty()) folder = *s->cwd;
      if (folder.empty() && call.callerSurface)
        if (auto* s = host_.surface(*call.callerSurface); s && s->cwd) folder = *s->cwd;
      if (folder.empty()) folder = settings::homeDirectory();
    }
    std::error_code fsError;
    if (!std::filesystem::is_directory(folder, fsError)) throw CommandFailure(folder + " is not a folder.");
    request.folder = folder;
    if (auto* focus = args.if_contains("focus"); focus && focus->is_bool()) request.focus = focus->as_bool();

    if (auto model = text("model"); model && !trimmedSpacesAndTabs(*model).empty()) {
      const std::string m = trimmedSpacesAndTabs(*model);
      const auto slash = m.find('/');
      if (request.agent != std::optional<std::string>("velinto") || slash == std::string::npos || slash == 0 ||
          m.back() == '/')
        throw CommandFailure("model takes provider/model and applies to the velinto agent.");
      request.model = std::make_pair(m.substr(0, slash), m.substr(slash + 1));
    }

    std::string error;
    auto id = window_->openSurface(request, error);
    if (!id) throw CommandFailure(error.empty() ? "Could not open the tab." : error);
    auto result = std::make_shared<json::object>(json::object{
        {"surface_id", *id}, {"workspace_id", request.workspaceId}, {"agent", agentName}, {"folder", folder}});
    const std::string prompt = trimmed(text("prompt").value_or(""));
    if (prompt.empty()) return reply({prettyJson(*result), false});
    waitUntilReady(*id, std::chrono::steady_clock::now() + readinessDeadline_, [this, id = *id, prompt, result, reply] {
      try {
        auto sent = json::parse(sendText(prompt, id)).as_object();
        auto* delivered = sent.if_contains("delivered");
        (*result)["prompt"] = delivered && delivered->is_string() ? delivered->as_string() : json::string("sent");
      } catch (const std::exception& e) {
        (*result)["prompt_error"] = e.what();
      }
      reply({prettyJson(*result), false});
    });
  } catch (const std::exception& e) {
    reply({e.what(), true});
  }
}

// A new Pi agent is ready once its conversation socket exists (plus 0.6 s); a tab with no
// agent to wait for is ready at once; nobody waits past the deadline.
void VelintoControl::waitUntilReady(const std::string& id, std::chrono::steady_clock::time_point deadline,
                                    std::function<void()> then) {
  if (host_.surfaceKind(id) != "pi" && !host_.hasChild(id)) return then();
  if (std::chrono::steady_clock::now() >= deadline) return then();
  const auto* record = host_.surface(id);
  const std::optional<std::string> agentDir = record ? record->agentDir : std::nullopt;
  std::map<std::string, std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (auto eq = entry.find('='); eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  using conversation::ConversationTransport;
  const std::string name = ConversationTransport::canonicalSurface(id) + ".sock";
  const std::string directory = ConversationTransport::resolvedNWDirectory(id, agentDir, environment);
  std::string candidate = directory + "/" + name;
  if (candidate.size() >= 96) {
    try {
      candidate = ConversationTransport::shortAliasAgentDirectory(
                      std::filesystem::path(directory).parent_path().lexically_normal().string()) +
                  "/nw/" + name;
    } catch (...) {
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(candidate, ec)) return later_(std::chrono::milliseconds(600), std::move(then));
  later_(std::chrono::milliseconds(250), [this, id, deadline, then = std::move(then)]() mutable {
    waitUntilReady(id, deadline, std::move(then));
  });
}

}  // namespace velinto::control
