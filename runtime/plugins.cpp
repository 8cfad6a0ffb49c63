#include "runtime/plugins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/utf8.hpp"
#include "runtime/entry.hpp"
#include "runtime/tool_specs.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kDescription =
    "Thread identity (@slug), shared goals and todos, the @slug inbox and task handoff for this conversation, "
    "shared with Velinto, Pi, Antigravity, Claude Code, Codex and Cursor.";
constexpr const char* kExe = "libexec/velinto-rt";
constexpr const char* kPacks = "memory,quenchet,mail,media,ops,brisel,monitor";
constexpr const char* kLogo = "assets/logo.svg";

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

std::string lstrip_unicode_space(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    auto cp = base::utf8::decode(text, at);
    bool space = cp && (*cp == ' ' || (*cp >= 0x09 && *cp <= 0x0D) || *cp == 0x85 || *cp == 0xA0 ||
                        *cp == 0x1680 || (*cp >= 0x2000 && *cp <= 0x200A) || *cp == 0x2028 || *cp == 0x2029 ||
                        *cp == 0x202F || *cp == 0x205F || *cp == 0x3000);
    if (!space) break;
    i = at;
  }
  return text.substr(i);
}

void add(PluginBundle& b, const std::string& path, const json::value& v) { b[path] = pretty_json_bytes(v); }

void add_skill_files(PluginBundle& b, const std::string& dir, const BundleInput& in) {
  for (const auto& [path, bytes] : in.skills) b[dir + "/skills/" + path] = bytes;
}

json::array args_json(const std::string& harness) {
  json::array a;
  for (const auto& s : mcp_server_args(harness)) a.push_back(json::string(s));
  return a;
}

// Claude Code and Codex group one hook per event, "matcher" after "hooks".
json::object grouped_events(const std::string& harness, const std::function<json::object(const HookEventEntry&)>& hook) {
  json::object events;
  for (const auto& e : harness_hook_events(harness)) {
    json::object group{{"hooks", json::array{hook(e)}}};
    if (e.matcher) group["matcher"] = *e.matcher;
    events[e.event] = json::array{std::move(group)};
  }
  return events;
}

}  // namespace

bool BundlePathLess::operator()(const std::string& a, const std::string& b) const {
  auto ca = components(a), cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::vector<HookEventEntry> harness_hook_events(const std::string& harness) {
  if (harness == "agy")
    return {{"SessionStart", std::nullopt, 20},
            {"PreInvocation", std::nullopt, 15},
            {"PreToolUse", "run_command|read_file|view_file|invoke_subagent|call_mcp_tool|mcp_.*", 5},
            {"PostToolUse", "read_file|view_file|call_mcp_tool|mcp_.*", 5},
            {"Stop", std::nullopt, 5}};
  if (harness == "cursor")
    return {{"sessionStart", std::nullopt, 20}, {"beforeSubmitPrompt", std::nullopt, 15},
            {"preToolUse", "Shell", 5},         {"postToolUse", std::nullopt, 5},
            {"stop", std::nullopt, 5},          {"preCompact", std::nullopt, 5},
            {"sessionEnd", std::nullopt, 5}};
  return {{"SessionStart", std::nullopt, 20}, {"UserPromptSubmit", std::nullopt, 15}, {"PreToolUse", "Bash", 5},
          {"PostToolUse", std::nullopt, 5},   {"Stop", std::nullopt, 5},              {"SessionEnd", std::nullopt, 5}};
}

std::vector<std::string> mcp_server_args(const std::string& harness) {
  std::vector<std::string> a = {"mcp", "--harness", harness, "--packs", kPacks};
  if (harness == "agy" || harness == "cursor") a.push_back("--proxy");
  return a;
}

std::string pretty_json_bytes(const json::value& value) { return pretty(value) + "\n"; }

Result<PluginBundle> emit_harness_plugin(const BundleInput& in) {
  if (auto parsed = parse_tool_specs(in.tool_table); !parsed) return rt_error("invalid_specs", parsed.error().message);
  const std::string rules = lstrip_unicode_space(in.runtime_rules);
  const json::object author{{"name", "Kestrum"}};
  PluginBundle b;

  // Antigravity.
  {
    const std::string dir = "agy/kestrum-runtime";
    json::object plugin{{"name", "kestrum-runtime"}, {"displayName", "Kestrum runtime"}, {"version", kVersion},
                        {"description", kDescription}, {"author", author}};
    if (in.logo) plugin["logo"] = kLogo;
    add(b, dir + "/plugin.json", plugin);
    if (in.logo) b[dir + "/" + kLogo] = *in.logo;
    json::object events{{"enabled", true}};
    for (const auto& e : harness_hook_events("agy")) {
      json::object hook{{"type", "command"},
                        {"command", std::string("./") + kExe + " hook agy " + e.event},
                        {"timeout", e.timeout}};
      if (e.matcher) events[e.event] = json::array{json::object{{"matcher", *e.matcher}, {"hooks", json::array{hook}}}};
      else events[e.event] = json::array{hook};
    }
    add(b, dir + "/hooks.json", json::object{{"kestrum-runtime", std::move(events)}});
    add(b, dir + "/mcp_config.json",
        json::object{{"mcpServers", json::object{{"runtime", json::object{{"command", std::string("./") + kExe},
                                                                           {"args", args_json("agy")}}}}}});
    b[dir + "/rules/kestrum-runtime.md"] = "---\ntrigger: always_on\n---\n\n" + rules;
    add_skill_files(b, dir, in);
  }
  // Claude Code.
  {
    const std::string dir = "claude/plugins/kestrum";
    add(b, "claude/.claude-plugin/marketplace.json",
        json::object{{"name", "kestrum-runtime"},
                     {"description", "Kestrum runtime plugin for Claude Code"},
                     {"owner", author},
                     {"plugins", json::array{json::object{{"name", "kestrum"},
                                                          {"source", "./plugins/kestrum"},
                                                          {"description", kDescription},
                                                          {"version", kVersion}}}}});
    add(b, dir + "/.claude-plugin/plugin.json",
        json::object{{"name", "kestrum"}, {"version", kVersion}, {"description", kDescription}, {"author", author}});
    const std::string exe = std::string("${CLAUDE_PLUGIN_ROOT}/") + kExe;
    add(b, dir + "/hooks/hooks.json",
        json::object{{"hooks", grouped_events("claude", [&](const HookEventEntry& e) {
                        return json::object{{"type", "command"},
                                            {"command", exe},
                                            {"args", json::array{"hook", "claude", json::string(e.event)}},
                                            {"timeout", e.timeout}};
                      })}});
    add(b, dir + "/.mcp.json",
        json::object{{"mcpServers", json::object{{"kestrum", json::object{{"type", "stdio"},
                                                                           {"command", exe},
                                                                           {"args", args_json("claude")}}}}}});
    add_skill_files(b, dir, in);
  }
  // Codex.
  {
    const std::string dir = "codex/plugins/kestrum";
    add(b, "codex/.agents/plugins/marketplace.json",
        json::object{{"name", "kestrum-runtime"},
                     {"interface", json::object{{"displayName", "Kestrum runtime"}}},
                     {"plugins", json::array{json::object{
                                     {"name", "kestrum"},
                                     {"source", json::object{{"source", "local"}, {"path", "./plugins/kestrum"}}},
                                     {"policy", json::object{{"installation", "AVAILABLE"}, {"authentication", "ON_INSTALL"}}},
                                     {"category", "Developer Tools"}}}}});
    add(b, dir + "/.codex-plugin/plugin.json",
        json::object{{"name", "kestrum"},
                     {"version", kVersion},
                     {"description", kDescription},
                     {"author", author},
                     {"skills", "./skills/"},
                     {"mcpServers", "./.mcp.json"},
                     {"hooks", "./hooks/hooks.json"},
                     {"interface", json::object{{"displayName", "Kestrum"},
                                                {"shortDescription", "Thread identity, shared work and inbox"},
                                                {"developerName", "Kestrum"},
                                                {"category", "Developer Tools"}}}});
    add(b, dir + "/hooks/hooks.json",
        json::object{{"description", "Kestrum runtime hooks"},
                     {"hooks", grouped_events("codex", [&](const HookEventEntry& e) {
                        return json::object{{"type", "command"},
                                            {"command", std::string("\"${PLUGIN_ROOT}/") + kExe + "\" hook codex " + e.event},
                                            {"timeout", e.timeout}};
                      })}});
    json::array env_vars;
    for (const char* v : {"PI_CODING_AGENT_DIR", "PI_SESSION_REGISTRY", "BRISEL_BIN", "VELINTO_RT_SESSION",
                          "PI_IDENTITY_WORDS", "QUENCHET_BIN", "KESTRUM_MAIL_BIN", "KESTRUM_GPU_LOCK_BIN",
                          "KESTRUM_ORN_BIN", "ZUZI_BUNDLED_CLI_PATH", "TOLVANE_API_KEY", "KESTRUM_API_KEY",
                          "DASHSCOPE_API_KEY", "GWS_IMPERSONATE", "GWS_USER_TOKEN"})
      env_vars.push_back(json::string(v));
    add(b, dir + "/.mcp.json",
        json::object{{"mcpServers", json::object{{"kestrum", json::object{{"command", std::string("./") + kExe},
                                                                           {"args", args_json("codex")},
                                                                           {"cwd", "."},
                                                                           {"env_vars", std::move(env_vars)}}}}}});
    add_skill_files(b, dir, in);
  }
  // Cursor.
  {
    const std::string dir = "cursor/kestrum";
    json::object plugin{{"name", "kestrum"}, {"version", kVersion}, {"description", kDescription}, {"author", author}};
    if (in.logo) plugin["logo"] = kLogo;
    add(b, dir + "/.cursor-plugin/plugin.json", plugin);
    if (in.logo) b[dir + "/" + kLogo] = *in.logo;
    json::object events;
    for (const auto& e : harness_hook_events("cursor")) {
      json::object hook{{"command", std::string("\"${CURSOR_PLUGIN_ROOT}/") + kExe + "\" hook cursor " + e.event},
                        {"timeout", e.timeout}};
      if (e.matcher) hook["matcher"] = *e.matcher;
      events[e.event] = json::array{std::move(hook)};
    }
    add(b, dir + "/hooks/hooks.json", json::object{{"version", 1}, {"hooks", std::move(events)}});
    add(b, dir + "/mcp.json",
        json::object{{"mcpServers", json::object{{"kestrum", json::object{{"command", std::string("${CURSOR_PLUGIN_ROOT}/") + kExe},
                                                                           {"args", args_json("cursor")}}}}}});
    b[dir + "/rules/kestrum-runtime.mdc"] =
        "---\ndescription: Kestrum runtime: thread identity, shared work, inbox and handoff\nalwaysApply: true\n---\n\n" +
        rules;
    add_skill_files(b, dir, in);
  }
  return b;
}

Result<fs::path> locate_specs_dir(const std::optional<std::string>& explicit_path) {
  if (explicit_path) return fs::path(*explicit_path);
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return io_error(ec.value());
  for (fs::path d = dir;; d = d.parent_path()) {
    if (fs::is_regular_file(d / "specs" / "tools.toml", ec)) return d / "specs";
    if (d == d.parent_path() || d.empty()) break;
  }
#ifdef VELINTO_RT_SOURCE_SPECS_DIR
  fs::path built_from(VELINTO_RT_SOURCE_SPECS_DIR);
  if (fs::is_regular_file(built_from / "tools.toml", ec)) {
    auto canonical = fs::canonical(built_from, ec);
    if (ec) return io_error(ec.value());
    return canonical;
  }
#endif
  return rt_error("specs_not_found", "no specs/ directory here or above; pass --specs");
}

Status collect_tree_files(const fs::path& root, const fs::path& start,
                          std::vector<std::pair<std::string, std::string>>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(root / start, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return io_error(ec.value(), (root / start).string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == ".git" || name == ".DS_Store") continue;
    fs::path rel = start.empty() ? fs::path(name) : start / name;
    auto st = fs::symlink_status(root / rel, ec);
    if (ec) return io_error(ec.value(), (root / rel).string());
    if (fs::is_directory(st)) {
      if (auto s = collect_tree_files(root, rel, out); !s) return s;
      continue;
    }
    auto bytes = read_regular_file(root / rel);
    if (!bytes) return bytes.error();
    out.emplace_back(rel.generic_string(), std::move(*bytes));
  }
  return {};
}

Result<PluginBundle> build_bundle_from_specs(const fs::path& specs) {
  BundleInput in;
  std::error_code ec;
  if (fs::is_directory(specs / "skills", ec))
    if (auto s = collect_tree_files(specs / "skills", {}, in.skills); !s) return s.error();
  for (auto [file, into] : {std::pair{"rules/runtime.md", &in.runtime_rules}, std::pair{"tools.toml", &in.tool_table}}) {
    auto text = read_regular_file(specs / file);
    if (!text) return text.error();
    if (!base::utf8::is_valid(*text)) return rt_error("io", "stream did not contain valid UTF-8");
    *into = std::move(*text);
  }
  if (auto logo = read_regular_file(specs / "logo.svg")) in.logo = std::move(*logo);
  return emit_harness_plugin(in);
}

Result<PluginBundle> read_bundle_tree(const fs::path& dir) {
  PluginBundle out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<std::pair<std::string, std::string>> files;
  if (auto s = collect_tree_files(dir, {}, files); !s) return s.error();
  for (auto& [path, bytes] : files) {
    auto parts = components(path);
    if (std::find(parts.begin(), parts.end(), "libexec") != parts.end()) continue;
    out[path] = std::move(bytes);
  }
  return out;
}

Result<std::vector<std::string>> check_bundle_drift(const fs::path& specs, const fs::path& out) {
  auto expected = build_bundle_from_specs(specs);
  if (!expected) return expected.error();
  auto actual = read_bundle_tree(out);
  if (!actual) return actual.error();
  std::vector<std::string> lines;
  for (const auto& [path, bytes] : *expected) {
    auto it = actual->find(path);
    if (it == actual->end()) lines.push_back("missing " + path);
    else if (it->second != bytes) lines.push_back("changed " + path);
  }
  for (const auto& [path, bytes] : *actual)
    if (!expected->count(path)) lines.push_back("unexpected " + path);
  auto rules = read_regular_file(specs / "rules/runtime.md");
  if (!rules) return rules.error();
  auto table = read_regular_file(specs / "tools.toml");
  if (!table) return table.error();
  if (*rules != embedded_runtime_rules() || *table != embedded_tools_toml())
    lines.push_back("velinto-rt was built from older specs: rebuild the binary");
  return lines;
}

Result<std::vector<std::string>> install_runtime_binaries(const fs::path& out) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return io_error(ec.value());
  std::vector<std::string> installed;
  for (const char* target : {"agy/kestrum-runtime", "cursor/kestrum", "claude/plugins/kestrum", "codex/plugins/kestrum"}) {
    fs::path exe = out / target / kExe;
    fs::create_directories(exe.parent_path(), ec);
    if (ec) return io_error(ec.value(), exe.parent_path().string());
    fs::path tmp = exe;
    tmp.replace_extension("tmp");
    fs::copy_file(self, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_error(ec.value(), tmp.string());
    fs::rename(tmp, exe, ec);
    if (ec) return io_error(ec.value(), exe.string());
    installed.push_back(exe.string());
  }
  return installed;
}

Result<json::value> run_emit(const std::vector<std::string>& args) {
  CliArgs opts = parse_cli_options(args);
  auto specs = locate_specs_dir(opts.opt_value("specs"));
  if (!specs) return specs.error();
  fs::path out;
  if (auto o = opts.opt_value("out")) {
    out = *o;
  } else {
    fs::path parent = specs->parent_path();
    out = (parent.empty() ? fs::path(".") : parent) / "dist";
  }
  if (opts.has_opt("check")) {
    auto lines = check_bundle_drift(*specs, out);
    if (!lines) return lines.error();
    if (lines->empty()) return json::value(json::object{{"ok", true}, {"out", out.string()}});
    std::string joined;
    for (const auto& l : *lines) joined += (joined.empty() ? "" : "\n") + l;
    return rt_error("drift", "dist/ is out of date (" + std::to_string(lines->size()) +
                                 " problems); run `velinto-rt emit`:\n" + joined);
  }
  auto bundle = build_bundle_from_specs(*specs);
  if (!bundle) return bundle.error();
  auto existing = read_bundle_tree(out);
  if (!existing) return existing.error();
  std::error_code ec;
  for (const auto& [path, bytes] : *existing) {
    if (bundle->count(path)) continue;
    fs::remove(out / path, ec);
    if (ec) return io_error(ec.value(), (out / path).string());
  }
  for (const auto& [path, bytes] : *bundle) {
    fs::path target = out / path;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io_error(ec.value(), target.parent_path().string());
    if (auto old = read_regular_file(target); old && *old == bytes) continue;
    if (auto s = write_file_atomic(target, bytes); !s) return s.error();
  }
  json::array binaries;
  if (opts.has_opt("with-binary")) {
    auto installed = install_runtime_binaries(out);
    if (!installed) return installed.error();
    for (const auto& p : *installed) binaries.push_back(json::string(p));
  }
  return json::value(json::object{{"ok", true},
                                  {"out", out.string()},
                                  {"files", bundle->size()},
                                  {"binaries", std::move(binaries)}});
}

}  // namespace velinto_rt
