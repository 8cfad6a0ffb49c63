#include "runtime/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "runtime/cli.hpp"
#include "runtime/harness_install.hpp"
#include "runtime/paths.hpp"
#include "runtime/personas.hpp"
#include "runtime/plugins.hpp"
#include "runtime/tool_specs.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern const char kEmbeddedSkillInbox[];
extern const std::size_t kEmbeddedSkillInboxSize;
extern const char kEmbeddedSkillWork[];
extern const std::size_t kEmbeddedSkillWorkSize;
extern const char kEmbeddedSkillOutline[];
extern const std::size_t kEmbeddedSkillOutlineSize;
extern const char kEmbeddedSkillHandoff[];
extern const std::size_t kEmbeddedSkillHandoffSize;

namespace {

constexpr const char* kPluginId = "kestrum@kestrum-runtime";
constexpr const char* kMarketplace = "kestrum-runtime";
constexpr std::uint64_t kBuild = 1796852330;
const char* const kNames[] = {"claude", "codex", "cursor", "agy", "pi"};

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/");
}

fs::path marketplace_copy(const std::string& harness) { return runtime_state_dir() / "plugins" / harness; }
fs::path pi_package_dir() { return pi_agent_dir() / "npm/node_modules/@kestrum-internal/pi-kestrum"; }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The search list joined for PATH; none when an entry holds ":".
std::optional<std::string> joined_search_path() {
  std::string out;
  bool first = true;
  for (const auto& dir : harness_search_path()) {
    if (dir.string().find(':') != std::string::npos) return std::nullopt;
    out += (first ? "" : ":") + dir.string();
    first = false;
  }
  return out;
}

Result<std::string> read_self() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return io_error(ec.value());
  return read_regular_file(self);
}

Status copy_self_to(const fs::path& target) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return io_error(ec.value());
  fs::copy_file(self, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return io_error(ec.value(), target.string());
  fs::permissions(target, fs::status(self).permissions(), ec);
  if (ec) return io_error(ec.value(), target.string());
  return {};
}

}  // namespace

// ---------------------------------------------------------------- places

std::vector<std::string> harness_targets(const std::string& target) {
  if (target == "all") return {std::begin(kNames), std::end(kNames)};
  for (const char* n : kNames)
    if (target == n) return {n};
  return {};
}

std::optional<fs::path> harness_plugin_dir(const std::string& harness) {
  if (harness == "cursor") return home_dir() / ".cursor/plugins/local/kestrum";
  if (harness == "agy") return home_dir() / ".gemini/config/plugins/kestrum-runtime";
  if (harness == "pi") return home_dir() / ".local/bin/velinto-rt";
  return std::nullopt;
}

fs::path codex_agents_dir() { return home_dir() / ".codex/agents"; }

std::vector<fs::path> harness_search_path() {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      auto colon = rest.find(':');
      out.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const fs::path& extra : {home_dir() / ".local/bin", fs::path("/opt/homebrew/bin"), fs::path("/usr/local/bin"),
                                home_dir() / ".claude/local"}) {
    bool present = std::any_of(out.begin(), out.end(), [&](const fs::path& p) {
      return p.lexically_normal().native() == extra.lexically_normal().native() ||
             (p / "").lexically_normal() == (extra / "").lexically_normal();
    });
    if (!present) out.push_back(extra);
  }
  return out;
}

std::optional<fs::path> find_on_search_path(const std::string& program) {
  for (const auto& dir : harness_search_path()) {
    if (base::utf8::lossy(dir.string()).find("zuzi") != std::string::npos) continue;
    fs::path candidate = dir / program;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_harness_cli(const std::string& harness) {
  std::string var = "VELINTO_RT_";
  for (char c : harness) var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  var += "_CLI";
  if (const char* v = std::getenv(var.c_str()); v && *v) {
    if (is_regular(v)) return fs::path(v);
    return std::nullopt;
  }
  if (harness == "pi") {
    if (auto found = find_on_search_path("pi")) return found;
    if (is_regular(home_dir() / ".pi/agent/bin/pi")) return home_dir() / ".pi/agent/bin/pi";
    return std::nullopt;
  }
  if (harness == "agy" || harness == "codex" || harness == "claude") return find_on_search_path(harness);
  if (harness == "cursor") {
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(home_dir() / ".local/share/cursor-agent/versions", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (is_regular(it->path() / "cursor-agent")) candidates.push_back(it->path() / "cursor-agent");
    if (!candidates.empty()) return *std::max_element(candidates.begin(), candidates.end());
    auto found = find_on_search_path("cursor-agent");
    if (!found) return std::nullopt;
    auto version = read_cli_version(*found);
    if (!version || unicode_lower(*version).find("grok") != std::string::npos) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

std::optional<std::string> read_cli_version(const fs::path& program) {
  auto out = run_harness_cli(program, {"--version"}, 15);
  if (!out) return std::nullopt;
  for (auto line : split_lines(*out)) {
    std::string t = trim(line);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- running programs

Result<std::string> run_harness_cli(const fs::path& program, const std::vector<std::string>& args, int limit_seconds) {
  base::process::Options o;
  o.argv.push_back(program.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (auto path = joined_search_path()) o.env_set["PATH"] = *path;
  auto child = base::process::spawn(o);
  if (!child) return rt_error("cli_failed", program.string() + ": " + child.error().message);
  std::string out, err;
  auto status = child->communicate(
      [&](base::process::Stream s, std::string_view bytes) { (s == base::process::Stream::out ? out : err).append(bytes); },
      std::chrono::milliseconds(static_cast<std::int64_t>(limit_seconds) * 1000 + 50));
  if (!status) {
    (void)child->kill_group(SIGKILL);
    (void)child->wait_for(2s);
    if (status.error().code == "timeout")
      return rt_error("cli_timeout", program.string() + " " + joined(args) + " took longer than " +
                                         std::to_string(limit_seconds) + "s");
    return io_error(EIO);
  }
  out = base::utf8::lossy(out);
  err = base::utf8::lossy(err);
  if (!status->success()) return rt_error("cli_failed", program.string() + " " + joined(args) + ": " + trim(out) + trim(err));
  return out;
}

namespace {

// A hook of ours: it names our plug-in and runs our executable. A hook of another plug-in
// that merely mentions velinto-rt (in its command or elsewhere) is never trusted.
bool is_runtime_hook(const json::object& hook, const std::string& key) {
  const std::string plugin = text_or(hook.if_contains("pluginId"));
  const bool ours = plugin == kPluginId || (plugin.empty() && key.rfind(std::string(kPluginId) + ":", 0) == 0);
  return ours && text_or(hook.if_contains("command")).find("libexec/velinto-rt") != std::string::npos;
}

void collect(const json::value& v, std::vector<std::pair<std::string, std::string>>& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) collect(e, out);
    return;
  }
  if (!v.is_object()) return;
  const json::object& o = v.get_object();
  if (o.contains("key") || o.contains("stateKey")) {
    std::optional<std::string> key, hash;
    for (const char* k : {"key", "stateKey", "id"})
      if (!key) key = as_string(o.if_contains(k));
    for (const char* k : {"currentHash", "hash", "contentHash"})
      if (!hash) hash = as_string(o.if_contains(k));
    const json::value* trusted = o.if_contains("trusted");
    const bool is_trusted = (trusted && trusted->is_bool() && trusted->get_bool()) ||
                            unicode_lower(text_or(o.if_contains("trustStatus"))) == "trusted";
    if (key && hash && !is_trusted && is_runtime_hook(o, *key)) out.emplace_back(*key, *hash);
  }
  for (const auto& kv : o) collect(kv.value(), out);
}

// Lines of JSON from the app-server, for one reader thread and one waiting caller.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<json::value> values;
  bool closed = false;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> collect_codex_hook_candidates(const json::value& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  collect(answer, out);
  return out;
}

Result<std::int64_t> trust_codex_hooks(const fs::path& codex) {
  base::process::Options o;
  o.argv = {codex.string(), "app-server"};
  o.env_set["PATH"] = joined_search_path().value_or("");
  o.stdin_mode = base::process::Stdio::pipe;
  o.stderr_mode = base::process::Stdio::null;
  auto child = base::process::spawn(o);
  if (!child) return rt_error("cli_failed", "codex app-server: " + child.error().message);
  auto channel = std::make_shared<LineChannel>();
  int fd = ::dup(child->stdout_fd());
  std::thread([fd, channel] {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The pipe may be non-blocking: wait until it has something (or is closed).
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        auto parsed = parse_json_text(std::string_view(buffer).substr(0, nl));
        buffer.erase(0, nl + 1);
        if (!parsed) continue;
        std::lock_guard lock(channel->mutex);
        channel->values.push_back(std::move(*parsed));
        channel->ready.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->ready.notify_all();
  }).detach();
  std::int64_t counter = 0;
  auto send_line = [&](const json::value& message) -> Status {
    if (auto w = child->write_stdin(compact(message) + "\n"); !w) return rt_error("io", w.error().message);
    return {};
  };
  auto request = [&](const std::string& method, json::value params) -> Result<json::value> {
    const std::int64_t id = ++counter;
    if (auto s = send_line(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}); !s)
      return s.error();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(channel->mutex);
    for (;;) {
      while (!channel->values.empty()) {
        json::value m = std::move(channel->values.front());
        channel->values.pop_front();
        if (as_i64(member(m, "id")) != id) continue;
        if (const json::value* error = member(m, "error"))
          return rt_error("cli_failed", "codex app-server " + method + ": " + compact(*error));
        const json::value* result = member(m, "result");
        return result ? *result : json::value(nullptr);
      }
      if (channel->closed || channel->ready.wait_until(lock, deadline) == std::cv_status::timeout)
        if (channel->values.empty()) return rt_error("cli_timeout", "codex app-server: no answer to " + method);
    }
  };
  auto run = [&]() -> Result<std::int64_t> {
    auto init = request("initialize", json::object{{"clientInfo", json::object{{"name", "velinto-rt"}, {"version", "0.1.0"}}}});
    if (!init) return init.error();
    if (auto s = send_line(json::object{{"jsonrpc", "2.0"}, {"method", "initialized"}}); !s) return s.error();
    auto hooks = request("hooks/list", json::object{});
    if (!hooks) return hooks.error();
    auto candidates = collect_codex_hook_candidates(*hooks);
    if (candidates.empty()) return std::int64_t{0};
    json::array edits;
    for (const auto& [key, hash] : candidates)
      edits.push_back(json::object{{"keyPath", "hooks.state.\"" + key + "\".trusted_hash"}, {"value", hash}, {"mergeStrategy", "upsert"}});
    auto written = request("config/batchWrite", json::object{{"edits", std::move(edits)}});
    if (!written) return written.error();
    return static_cast<std::int64_t>(candidates.size());
  };
  auto outcome = run();
  child->close_stdin();
  (void)child->kill(SIGKILL);
  (void)child->wait();
  return outcome;
}

// ---------------------------------------------------------------- plug-in copies

namespace {

const char* bundle_root(const std::string& harness) {
  if (harness == "agy") return "agy/kestrum-runtime";
  if (harness == "codex") return "codex";
  if (harness == "claude") return "claude";
  if (harness == "cursor") return "cursor/kestrum";
  return nullptr;
}

std::string persona_file(const std::string& harness, const PiPersona& p) {
  std::vector<std::string> lines = {"name: " + p.name, "description: " + compact(json::value(p.description))};
  const char* tiers_claude[] = {"sonnet", "haiku", "inherit"};
  const char* tiers_agy[] = {"flash", "flash_lite", "inherit"};
  const int tier = p.model_class == ModelClass::flash ? 0 : p.model_class == ModelClass::fast ? 1 : 2;
  if (harness == "claude") {
    lines.push_back(std::string("model: ") + tiers_claude[tier]);
    if ((p.thinking && *p.thinking == "low") || (!p.thinking && tier != 2)) lines.push_back("effort: low");
    if (p.read_only) lines.push_back("disallowedTools: Edit, Write, NotebookEdit");
  } else if (harness == "cursor") {
    lines.push_back("model: inherit");
    if (p.read_only) lines.push_back("readonly: true");
  } else {
    lines.push_back("subagent: true");
    lines.push_back("mainAgent: false");
    lines.push_back(std::string("model: ") + tiers_agy[tier]);
    lines.push_back(p.read_only ? "tools: [read_file, run_command, search_web]"
                                : "tools: [read_file, edit_file, write_file, run_command, manage_task, search_web]");
  }
  std::string front;
  for (const auto& l : lines) front += (front.empty() ? "" : "\n") + l;
  return "---\n" + front + "\n---\n\n" + p.instructions + "\n";
}

}  // namespace

Result<PluginFiles> harness_bundle_files(const std::string& harness) {
  const char* root = bundle_root(harness);
  if (!root) return PluginFiles{};
  BundleInput in;
  in.runtime_rules = std::string(embedded_runtime_rules());
  in.tool_table = std::string(embedded_tools_toml());
  in.skills = {{"kestrum-inbox/SKILL.md", std::string(kEmbeddedSkillInbox, kEmbeddedSkillInboxSize)},
               {"kestrum-work/SKILL.md", std::string(kEmbeddedSkillWork, kEmbeddedSkillWorkSize)},
               {"session-outline/SKILL.md", std::string(kEmbeddedSkillOutline, kEmbeddedSkillOutlineSize)},
               {"task-handoff/SKILL.md", std::string(kEmbeddedSkillHandoff, kEmbeddedSkillHandoffSize)}};
  auto bundle = emit_harness_plugin(in);
  if (!bundle) return bundle.error();
  const std::string prefix = std::string(root) + "/";
  PluginFiles files;
  for (const auto& [path, bytes] : *bundle) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::string rel = path.substr(prefix.size());
    std::string content = bytes;
    if (harness == "agy" && rel == "mcp_config.json") {
      std::string text = base::utf8::lossy(content), from = "./libexec/velinto-rt";
      const std::string to = (*harness_plugin_dir("agy") / "libexec/velinto-rt").string();
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
      content = std::move(text);
    }
    files.emplace_back(std::move(rel), std::move(content));
  }
  if (harness == "agy" || harness == "claude" || harness == "cursor") {
    const std::string folder = harness == "claude" ? "plugins/kestrum/agents" : "agents";
    for (const auto& p : list_pi_personas(pi_agent_dir() / "agents"))
      files.emplace_back(folder + "/" + p.name + ".md", persona_file(harness, p));
  }
  return files;
}

std::vector<fs::path> plugin_executable_roots(const std::string& harness, const fs::path& copy) {
  if (harness == "codex" || harness == "claude") return {copy / "plugins/kestrum"};
  return {copy};
}

Status write_plugin_dir(const std::string& harness, const fs::path& destination) {
  fs::path dest = destination.lexically_normal();
  if (!dest.has_parent_path() || dest.parent_path() == dest || dest.filename().empty())
    return rt_error("install_failed", "no parent directory");
  const fs::path parent = dest.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return io_error(ec.value(), parent.string());
  const std::string name = base::utf8::lossy(dest.filename().string());
  const std::string pid = std::to_string(::getpid());
  const fs::path staging = parent / ("." + name + ".new-" + pid);
  const fs::path backup = parent / ("." + name + ".old-" + pid);
  fs::remove_all(staging, ec);
  auto files = harness_bundle_files(harness);
  if (!files) return files.error();
  for (const auto& [rel, bytes] : *files) {
    const fs::path target = staging / rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io_error(ec.value(), target.parent_path().string());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return io_error(errno, target.string());
    auto written = write_all_fd(fd, bytes);
    ::close(fd);
    if (!written) return written.error();
  }
  for (const auto& root : plugin_executable_roots(harness, staging)) {
    fs::create_directories(root / "libexec", ec);
    if (ec) return io_error(ec.value(), (root / "libexec").string());
    if (auto copied = copy_self_to(root / "libexec/velinto-rt"); !copied) return copied.error();
  }
  struct stat st {};
  bool moved_old = false;
  if (::lstat(dest.c_str(), &st) == 0) {
    fs::rename(dest, backup, ec);
    if (ec) return io_error(ec.value(), dest.string());
    moved_old = true;
  }
  fs::rename(staging, dest, ec);
  if (ec) return io_error(ec.value(), dest.string());
  if (moved_old) fs::remove_all(backup, ec);
  return {};
}

bool bundle_files_match(const std::string& harness, const fs::path& folder) {
  auto files = harness_bundle_files(harness);
  if (!files) return false;
  for (const auto& [rel, bytes] : *files) {
    auto have = read_regular_file(folder / rel);
    if (!have || *have != bytes) return false;
  }
  return true;
}

bool plugin_copy_current(const std::string& harness, const fs::path& folder) {
  if (!bundle_files_match(harness, folder)) return false;
  auto self = read_self();
  if (!self) return false;
  for (const auto& root : plugin_executable_roots(harness, folder)) {
    auto copy = read_regular_file(root / "libexec/velinto-rt");
    if (!copy || *copy != *self) return false;
  }
  return true;
}

Status validate_plugin_dir(const std::string& harness, const fs::path& program, const fs::path& folder) {
  const std::string text = base::utf8::lossy(folder.string());
  Result<std::string> ran = std::string();
  if (harness == "agy") ran = run_harness_cli(program, {"plugin", "validate", "--strict", text}, 60);
  else if (harness == "claude") ran = run_harness_cli(program, {"plugin", "validate", text}, 60);
  if (!ran) return ran.error();
  return {};
}

// ---------------------------------------------------------------- status

json::object check_install_status(const std::string& harness) {
  auto cli = find_harness_cli(harness);
  std::optional<std::string> version = cli ? read_cli_version(*cli) : std::nullopt;
  std::optional<json::value> record;
  if (auto r = read_json_value_file(rt_state_path(harness)); r && *r) record = std::move(**r);
  auto record_member = [&](const char* key) -> const json::value* { return record ? member(*record, key) : nullptr; };
  bool installed = false, current = false;
  if (harness == "pi") {
    const fs::path copy = *harness_plugin_dir("pi");
    installed = is_regular(copy) && is_folder(pi_package_dir());
    if (installed) {
      auto self = read_self();
      auto bytes = read_regular_file(copy);
      current = self && bytes && *self == *bytes;
    }
  } else if (harness == "agy" || harness == "cursor") {
    const fs::path dir = *harness_plugin_dir(harness);
    installed = is_folder(dir);
    current = installed && plugin_copy_current(harness, dir);
  } else if (harness == "claude" || harness == "codex") {
    if (cli && record) {
      std::vector<std::string> args = harness == "codex"
                                           ? std::vector<std::string>{"plugin", "list", "--marketplace", kMarketplace, "--json"}
                                           : std::vector<std::string>{"plugin", "list", "--json"};
      if (auto out = run_harness_cli(*cli, args, 30))
        if (auto doc = parse_json_text(*out)) {
          const json::value* list = harness == "codex" ? member(*doc, "installed") : &*doc;
          if (list && list->is_array())
            for (const auto& item : list->get_array()) {
              if (!item.is_object()) continue;
              const json::value* enabled = member(item, "enabled");
              const bool not_disabled = !(enabled && enabled->is_bool() && !enabled->get_bool());
              if (harness == "codex") {
                installed = installed || (text_or(member(item, "pluginId")) == kPluginId && is_true(member(item, "installed")) &&
                                          not_disabled);
              } else {
                const json::value* errors = member(item, "errors");
                const bool broken = errors && errors->is_array() && !errors->get_array().empty();
                installed = installed || (text_or(member(item, "id")) == kPluginId && not_disabled && !broken);
              }
            }
        }
    }
    current = installed && plugin_copy_current(harness, marketplace_copy(harness));
  }
  json::object s;
  s["harness"] = harness;
  s["cli"] = cli ? json::value(base::utf8::lossy(cli->string())) : json::value(nullptr);
  s["cli_version"] = version ? json::value(*version) : json::value(nullptr);
  s["installed"] = installed;
  s["current"] = installed && current;
  s["runtime_version"] = "0.1.0";
  s["build"] = kBuild;
  if (record) {
    const json::value* v = record_member("runtime_version");
    s["installed_version"] = v ? *v : json::value(nullptr);
    const json::value* b = record_member("build");
    std::int64_t build = 0;
    if (b && (b->is_uint64() || (b->is_int64() && b->get_int64() >= 0))) build = *as_i64(b);
    s["installed_build"] = build;
  } else {
    s["installed_version"] = nullptr;
    s["installed_build"] = nullptr;
  }
  bool changed = false;
  if (installed && record) {
    const json::value* recorded = record_member("cli_version");
    bool same = recorded && recorded->is_string() ? (version && *version == recorded->get_string()) : !version;
    changed = !same;
  }
  s["cli_changed_since_install"] = changed;
  json::value drift = nullptr;
  if (auto d = read_json_value_file(runtime_state_dir() / "contract" / (harness + ".json")); d && *d) drift = **d;
  s["contract_drift"] = drift;
  s["needs_pi_kestrum"] = harness == "pi" && !is_folder(pi_package_dir());
  return s;
}

// ---------------------------------------------------------------- install

Result<json::object> install_harness_integration(const std::string& harness) {
  if (harness_targets(harness).size() != 1 || harness == "all")
    return rt_error("usage", "unknown harness " + harness + "; one of claude, codex, cursor, agy, pi");
  auto cli = find_harness_cli(harness);
  std::optional<std::string> version = cli ? read_cli_version(*cli) : std::nullopt;
  json::array steps;
  if (harness == "pi") {
    if (!is_folder(pi_package_dir()))
      return rt_error("pi_kestrum_missing",
                      "Pi needs the pi-kestrum package (" + pi_package_dir().string() + "): install it in Pi first");
    const fs::path dest = *harness_plugin_dir("pi");
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return io_error(ec.value(), dest.parent_path().string());
    fs::path temp = dest;
    temp.replace_extension("new-" + std::to_string(::getpid()));
    if (auto copied = copy_self_to(temp); !copied) return copied.error();
    fs::rename(temp, dest, ec);
    if (ec) return io_error(ec.value(), dest.string());
    steps.push_back(json::object{{"installed_to", base::utf8::lossy(dest.string())}});
  } else if (harness == "agy" || harness == "cursor") {
    const fs::path dest = *harness_plugin_dir(harness);
    if (auto written = write_plugin_dir(harness, dest); !written) return written.error();
    if (cli) {
      if (auto valid = validate_plugin_dir(harness, *cli, dest); !valid) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        return valid.error();
      }
      steps.push_back(json::object{{"validated", true}});
    }
    steps.push_back(json::object{{"installed_to", base::utf8::lossy(dest.string())}});
  } else {
    if (!cli) return rt_error("cli_missing", harness + " is not installed");
    const fs::path copy = marketplace_copy(harness);
    if (auto written = write_plugin_dir(harness, copy); !written) return written.error();
    if (harness == "claude")
      if (auto valid = validate_plugin_dir(harness, *cli, copy / "plugins/kestrum"); !valid) return valid.error();
    const std::string path_text = base::utf8::lossy(copy.string());
    const bool codex = harness == "codex";
    (void)run_harness_cli(*cli, {"plugin", codex ? "remove" : "uninstall", kPluginId}, 60);
    (void)run_harness_cli(*cli, {"plugin", "marketplace", "remove", kMarketplace}, 60);
    if (auto added = run_harness_cli(*cli, {"plugin", "marketplace", "add", path_text}, 60); !added) return added.error();
    if (auto done = run_harness_cli(*cli, {"plugin", codex ? "add" : "install", kPluginId}, 120); !done) return done.error();
    if (codex) {
      auto trusted = trust_codex_hooks(*cli);
      if (!trusted) return trusted.error();
      steps.push_back(json::object{{"hooks_trusted", *trusted}});
      auto personas = export_codex_personas(codex_agents_dir(), list_pi_personas(pi_agent_dir() / "agents"));
      if (!personas) return personas.error();
      steps.push_back(json::object{{"personas", std::move(*personas)}});
    }
    steps.push_back(json::object{{"registered", kPluginId}});
  }
  const fs::path record_path = rt_state_path(harness);
  if (auto made = ensure_private_dir(record_path.parent_path()); !made) return made.error();
  json::object record{{"harness", harness},
                      {"runtime_version", "0.1.0"},
                      {"build", kBuild},
                      {"cli", cli ? json::value(base::utf8::lossy(cli->string())) : json::value(nullptr)},
                      {"cli_version", version ? json::value(*version) : json::value(nullptr)},
                      {"installed_at", rt_now_timestamp()}};
  if (auto saved = write_json_file_atomic(record_path, json::value(record)); !saved) return saved.error();
  return json::object{{"harness", harness}, {"installed", true}, {"steps", std::move(steps)}, {"status", check_install_status(harness)}};
}

// ---------------------------------------------------------------- verbs

int run_install_command(const std::string& verb, const std::vector<std::string>& args) {
  const std::string target = args.empty() ? "all" : args[0];
  auto targets = harness_targets(target);
  if (targets.empty())
    return print_command_result(rt_error("usage", "velinto-rt <install|uninstall|status|sync> [harness|all]"));
  json::array results;
  bool failed = false;
  auto error_item = [&](const std::string& harness, const RtError& e) {
    failed = true;
    return json::object{{"harness", harness}, {"error", json::object{{"code", e.code}, {"message", e.message}}}};
  };
  if (verb == "install" || verb == "uninstall") {
    for (auto& item : harness_install_results(target, verb, default_harness_places())) {
      if (item.contains("error")) failed = true;
      results.push_back(std::move(item));
    }
  } else if (verb == "status") {
    for (const auto& h : targets) results.push_back(check_install_status(h));
  } else {
    // sync: only harnesses with an install record, reinstalled when stale.
    for (const auto& h : targets) {
      auto record = read_json_value_file(rt_state_path(h));
      if (!record || !*record) continue;
      const std::int64_t build = as_i64(member(**record, "build")).value_or(0);
      json::object status = check_install_status(h);
      std::optional<std::string> reason;
      if (build > static_cast<std::int64_t>(kBuild)) {
        reason.reset();
      } else if (!is_true(status.if_contains("installed"))) {
        reason = "missing";
      } else if (is_true(status.if_contains("current"))) {
        if (is_true(status.if_contains("cli_changed_since_install"))) reason = "CLI updated";
      } else if (build != static_cast<std::int64_t>(kBuild) || !bundle_files_match(h, h == "agy" || h == "cursor"
                                                                                         ? *harness_plugin_dir(h)
                                                                                         : marketplace_copy(h))) {
        reason = "runtime updated";
      }
      if (!reason) {
        results.push_back(json::object{{"harness", h}, {"action", "kept"}, {"status", std::move(status)}});
        continue;
      }
      auto done = install_harness_integration(h);
      if (!done) {
        results.push_back(error_item(h, done.error()));
        continue;
      }
      (*done)["reason"] = *reason;
      results.push_back(std::move(*done));
    }
  }
  // The app reads a status answer's list under "harnesses"; the other verbs answer "results".
  const char* list_key = verb == "status" ? "harnesses" : "results";
  int status = print_command_result(json::value(json::object{{list_key, std::move(results)}}));
  return failed ? 1 : status;
}

}  // namespace velinto_rt
