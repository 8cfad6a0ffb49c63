#include "velinto_runtime.hpp"

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/keychain.hpp"
#include "base/log.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace velinto::control::VelintoRuntime {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The first two arguments joined by a blank, as failure sentences name the call.
std::string firstArguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (size_t i = 0; i < arguments.size() && i < 2; ++i) out += (i ? " " : "") + arguments[i];
  return out;
}

const json::string* textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

bool boolOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The session registry's backend keys mapped to the thread they belong to: a backend
// entry's "thread_id" that names another registered session.
std::map<std::string, std::string> threadOf(const fs::path& agentRoot) {
  std::map<std::string, std::string> out;
  std::ifstream in(agentRoot / "state/pi-sessions.json", std::ios::binary);
  if (!in) return out;
  std::stringstream bytes;
  bytes << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(bytes.str(), ec);
  const auto* root = ec ? nullptr : doc.if_object();
  if (!root) return out;
  const auto* version = root->if_contains("version");
  if (!version || !version->is_int64() || version->as_int64() != 1) return out;
  const auto* sessions = root->if_contains("sessions");
  const auto* backends = root->if_contains("backends");
  if (!sessions || !sessions->is_object() || !backends || !backends->is_object()) return out;
  for (const auto& [key, entry] : backends->as_object()) {
    const auto* e = entry.if_object();
    const json::string* thread = e ? textOf(*e, "thread_id") : nullptr;
    if (!thread || *thread == key) continue;
    const auto* row = sessions->as_object().if_contains(*thread);
    if (!row || !row->is_object() || !textOf(row->as_object(), "slug")) continue;
    out.emplace(std::string(key), std::string(*thread));
  }
  return out;
}

}  // namespace

std::string Installation::displayName() const {
  if (harness == "claude") return "Claude Code";
  if (harness == "codex") return "Codex";
  if (harness == "cursor") return "Cursor";
  if (harness == "agy") return "Antigravity";
  if (harness == "pi") return "Pi";
  return harness;
}

std::optional<fs::path> executable() {
  try {
    return command::locate("velinto-rt");
  } catch (const std::exception&) {
  }
  const fs::path developer = fs::path(command::userHomePath()) / "src/velinto/build/ci/bin/velinto-rt";
  if (isExecutableFile(developer)) return developer;
  return std::nullopt;
}

json::object call(const std::vector<std::string>& arguments, const std::optional<std::string>& agentDir,
                  double timeoutSeconds) {
  const auto program = executable();
  if (!program) throw Failure("missing", "velinto-rt is not installed.");
  command::RunOptions options;
  options.timeout = timeoutSeconds;
  options.agentDir = agentDir;
  options.maxOutputBytes = 4 * 1024 * 1024;
  options.allowTruncation = false;
  options.acceptedStatuses = {0, 1};
  options.retainFailureOutput = true;
  const std::string out = command::run(*program, arguments, options);

  boost::system::error_code ec;
  json::value v = json::parse(out, ec);
  if (ec || !v.is_object()) throw Failure("output", "velinto-rt " + firstArguments(arguments) + " gave no JSON.");
  json::object object = std::move(v.as_object());
  const auto* ok = object.if_contains("ok");
  if (ok && ok->is_bool() && !ok->as_bool()) {
    std::string code = "error";
    std::string message = "velinto-rt " + firstArguments(arguments) + " failed.";
    if (const auto* error = object.if_contains("error"); error && error->is_object()) {
      if (const auto* c = textOf(error->as_object(), "code")) code = *c;
      if (const auto* m = textOf(error->as_object(), "message")) message = *m;
    }
    throw Failure(code, message);
  }
  return object;
}

std::vector<Installation> installations() {
  const json::object status = call({"status"}, std::nullopt, 90);
  std::vector<Installation> out;
  const auto* harnesses = status.if_contains("harnesses");
  if (!harnesses || !harnesses->is_array()) return out;
  for (const auto& element : harnesses->as_array())
    if (!element.is_object()) return {};
  for (const auto& element : harnesses->as_array()) {
    const auto& o = element.as_object();
    Installation i;
    if (const auto* h = textOf(o, "harness")) i.harness = *h;
    const auto* cli = o.if_contains("cli");
    i.cliFound = cli && !cli->is_null();
    if (const auto* version = textOf(o, "cli_version")) i.cliVersion = std::string(*version);
    i.installed = boolOf(o, "installed");
    i.current = boolOf(o, "current");
    if (const auto* drift = o.if_contains("contract_drift"); drift && drift->is_object()) {
      const auto* event = textOf(drift->as_object(), "event");
      const auto* problem = textOf(drift->as_object(), "problem");
      i.drift = std::string(event ? std::string_view(*event) : "hook") + ": " +
                std::string(problem ? std::string_view(*problem) : "changed");
    }
    i.needsPiKestrum = boolOf(o, "needs_pi_kestrum");
    out.push_back(std::move(i));
  }
  return out;
}

void setInstalled(bool installed, const std::string& harness) {
  const json::object answer = call({installed ? "install" : "uninstall", harness}, std::nullopt, 240);
  const auto* results = answer.if_contains("results");
  if (!results || !results->is_array() || results->as_array().empty()) return;
  const auto* first = results->as_array()[0].if_object();
  const auto* error = first ? first->if_contains("error") : nullptr;
  if (!error || !error->is_object()) return;
  const auto* code = textOf(error->as_object(), "code");
  const auto* message = textOf(error->as_object(), "message");
  throw Failure(code ? std::string(*code) : "error",
                message ? std::string(*message) : "velinto-rt could not change " + harness + ".");
}

void syncInstallations() {
  try {
    call({"sync"}, std::nullopt, 600);
  } catch (const std::exception& e) {
    base::log::warn(std::string("velinto-rt sync: ") + e.what());
  }
}

void pullPeerMail(const std::string& session, const std::optional<std::string>& agentDir) {
  try {
    call({"inbox", "pull", session, "--pid", std::to_string(::getpid())}, agentDir, 10);
  } catch (const std::exception&) {
  }
}

std::pair<std::string, std::int64_t> thread(const std::string& harness, const std::string& session,
                                            const std::string& cwd, const std::optional<std::string>& agentDir) {
  const json::object answer = call(
      {"thread", "resolve", "--harness", harness, "--session", session, "--ensure", "--cwd", cwd}, agentDir, 20);
  const auto* id = textOf(answer, "thread_id");
  const auto* epoch = answer.if_contains("lease_epoch");
  if (!id || !epoch || !epoch->is_int64()) throw Failure("output", "velinto-rt returned no thread for " + session + ".");
  return {std::string(*id), epoch->as_int64()};
}

void importWork(const std::string& threadId, const fs::path& sourceFile, const std::optional<std::string>& agentDir) {
  call({"work", "import", threadId, sourceFile.string()}, agentDir, 20);
}

std::vector<json::object> exportWork(const std::string& threadId, const std::optional<std::string>& agentDir) {
  const json::object answer = call({"work", "export", threadId}, agentDir, 20);
  std::vector<json::object> out;
  const auto* entries = answer.if_contains("entries");
  if (!entries || !entries->is_array()) return out;
  for (const auto& e : entries->as_array()) {
    if (!e.is_object()) return {};
    out.push_back(e.as_object());
  }
  return out;
}

void undo(const LeaseMove& move) {
  call({"thread", "undo", move.threadId, "--epoch", std::to_string(move.epoch)}, move.agentDir, 20);
}

std::optional<std::pair<std::string, fs::path>> ledger(const std::string& key,
                                                       const std::optional<std::string>& agentDir) {
  const fs::path root = settings::VelintoKeychain::canonicalAgentDir(agentDir);
  const auto threads = threadOf(root);
  const auto found = threads.find(key);
  const std::string threadId = found == threads.end() ? key : found->second;
  const fs::path file = root / "state/work" / (threadId + ".jsonl");
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return std::pair(threadId, file);
}

std::string harness(const std::string& kind) { return kind == "antigravity" ? "agy" : kind; }

bool pluginInstalled(const std::string& kind, const fs::path& homeRoot) {
  const std::string name = harness(kind);
  if (name != "claude" && name != "codex" && name != "cursor" && name != "agy") return false;
  const char* env = std::getenv("PI_CODING_AGENT_DIR");
  const fs::path agentRoot = env && *env ? fs::path(env) : homeRoot / ".pi/agent";
  std::error_code ec;
  if (!fs::exists(agentRoot / "state/velinto-rt/installs" / (name + ".json"), ec)) return false;
  if (name == "cursor") return isExecutableFile(homeRoot / ".cursor/plugins/local/kestrum/libexec/velinto-rt");
  if (name == "agy") return isExecutableFile(homeRoot / ".gemini/config/plugins/kestrum-runtime/libexec/velinto-rt");
  return true;
}

}  // namespace velinto::control::VelintoRuntime
