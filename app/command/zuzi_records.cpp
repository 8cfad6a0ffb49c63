#include "app/command/zuzi_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"

namespace velinto::command::zuzi {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleId = "com.zuziterm.app";

std::mutex sourceMutex;
std::function<std::vector<RunningApplication>()>& source() {
  static std::function<std::vector<RunningApplication>()> value;
  return value;
}

std::vector<RunningApplication> runningZuzi() {
  std::function<std::vector<RunningApplication>()> read;
  {
    std::lock_guard lock(sourceMutex);
    read = source();
  }
  std::vector<RunningApplication> exact, tagged;
  if (!read) return {};
  for (auto& app : read()) {
    if (app.terminated || app.bundleIdentifier.empty()) continue;
    if (app.bundleIdentifier == kBundleId) exact.push_back(app);
    else if (app.bundleIdentifier.rfind(std::string(kBundleId) + ".", 0) == 0) tagged.push_back(app);
  }
  exact.insert(exact.end(), tagged.begin(), tagged.end());
  return exact;
}

[[noreturn]] void bad(const std::string& what) { throw CommandFailure("zuzi returned an unreadable tree: " + what + "."); }

const json::value& member(const json::object& object, const char* key) {
  auto* value = object.if_contains(key);
  if (!value) bad(std::string("\"") + key + "\" is missing");
  return *value;
}
const json::object& asObject(const json::value& value, const char* what) {
  if (!value.is_object()) bad(std::string(what) + " is not an object");
  return value.get_object();
}
const json::array& asArray(const json::value& value, const char* what) {
  if (!value.is_array()) bad(std::string(what) + " is not a list");
  return value.get_array();
}
std::string asString(const json::value& value, const char* what) {
  if (!value.is_string()) bad(std::string(what) + " is not a text");
  return std::string(value.get_string());
}
bool asBool(const json::value& value, const char* what) {
  if (!value.is_bool()) bad(std::string(what) + " is not true or false");
  return value.get_bool();
}
base::Uuid asUuid(const json::value& value, const char* what) {
  auto id = base::Uuid::parse(asString(value, what));
  if (!id) bad(std::string(what) + " is not a UUID");
  return *id;
}

}  // namespace

std::vector<Surface> Workspace::surfaces() const {
  std::vector<Surface> out;
  for (const auto& pane : panes) out.insert(out.end(), pane.surfaces.begin(), pane.surfaces.end());
  return out;
}

std::vector<Workspace> decodeLiveTree(const std::string& text) {
  std::error_code ec;
  json::value document = json::parse(text, ec);
  if (ec) bad("not JSON (" + ec.message() + ")");
  std::vector<Workspace> out;
  for (const auto& window : asArray(member(asObject(document, "the tree"), "windows"), "\"windows\"")) {
    for (const auto& w : asArray(member(asObject(window, "a window"), "workspaces"), "\"workspaces\"")) {
      const auto& wo = asObject(w, "a workspace");
      Workspace workspace;
      workspace.id = asUuid(member(wo, "id"), "a workspace id");
      workspace.title = asString(member(wo, "title"), "a workspace title");
      workspace.selected = asBool(member(wo, "selected"), "\"selected\"");
      for (const auto& p : asArray(member(wo, "panes"), "\"panes\"")) {
        Pane pane;
        for (const auto& s : asArray(member(asObject(p, "a pane"), "surfaces"), "\"surfaces\"")) {
          const auto& so = asObject(s, "a surface");
          pane.surfaces.push_back({asUuid(member(so, "id"), "a surface id"), asString(member(so, "title"), "a surface title"),
                                   asString(member(so, "type"), "a surface type"), asBool(member(so, "selected"), "\"selected\"")});
        }
        workspace.panes.push_back(std::move(pane));
      }
      out.push_back(std::move(workspace));
    }
  }
  return out;
}

void setRunningApplicationsSource(std::function<std::vector<RunningApplication>()> value) {
  std::lock_guard lock(sourceMutex);
  source() = std::move(value);
}

bool isRunning() { return !runningZuzi().empty(); }

bool isInstalled() {
  if (isRunning()) return true;
  std::error_code ec;
  if (fs::exists("/Applications/zuzi.app", ec)) return true;
  return fs::exists(userHomePath() + "/Applications/zuzi.app", ec);
}

std::vector<Workspace> liveWorkspaces(bool /*askForAutomation*/) {
  const auto apps = runningZuzi();
  if (apps.empty()) return {};
  std::optional<fs::path> tool;
  for (const auto& app : apps) {
    if (!app.bundleURL) continue;
    fs::path candidate = *app.bundleURL / "Contents/Resources/bin/zuzi";
    if (::access(candidate.c_str(), X_OK) == 0) {
      tool = candidate;
      break;
    }
  }
  if (!tool) throw CommandFailure("The running zuzi app has no accessible CLI.");
  Environment env;
  for (const char* key : {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "ZUZI_SOCKET_PATH"})
    if (const char* value = std::getenv(key)) env[key] = value;
  RunOptions options;
  options.timeout = 4;
  options.environment = std::move(env);
  const std::string out = run(*tool, {"--json", "--id-format", "both", "tree", "--all"}, options);
  std::vector<Workspace> workspaces = decodeLiveTree(out);
  std::erase_if(workspaces, [](const Workspace& w) { return w.surfaces().empty(); });
  return workspaces;
}

}  // namespace velinto::command::zuzi
