#include "runtime/doctor.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"
#include "kestrumcore.h"
#include "runtime/command_tools.hpp"
#include "runtime/entry.hpp"
#include "runtime/harness_install.hpp"
#include "runtime/paths.hpp"
#include "runtime/plugins.hpp"
#include "runtime/registry.hpp"
#include "runtime/store_bridge.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/tool_specs.hpp"
#include "runtime/util.hpp"
#include "runtime/work_ledger.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBuildNumber = 1796852330;
constexpr std::int64_t kHookErrorLookBackMs = 86400000;

json::object check(const std::string& name, bool ok, json::value detail) {
  json::object c;
  c["name"] = name;
  c["ok"] = ok;
  c["detail"] = std::move(detail);
  return c;
}

json::value path_text(const fs::path& p) { return json::value(base::utf8::lossy(p.string())); }

// Signal 0 reaches the process, or it exists but belongs to someone else.
bool process_exists(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

json::object registry_check(const fs::path& registry, std::optional<ThreadRegistry>& loaded) {
  auto started = std::chrono::steady_clock::now();
  auto reg = load_thread_registry(registry);
  if (!reg) return check("registry", false, json::object{{"path", path_text(registry)}, {"error", error_text(reg.error())}});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  auto count = [&](const char* key) -> std::int64_t {
    auto it = reg->root.find(key);
    return it != reg->root.end() && it->value().is_object() ? static_cast<std::int64_t>(it->value().get_object().size()) : 0;
  };
  json::object detail;
  detail["path"] = path_text(registry);
  detail["sessions"] = count("sessions");
  detail["threads"] = count("threads");
  detail["backends"] = count("backends");
  detail["load_ms"] = std::round(ms * 10.0) / 10.0;
  loaded = std::move(*reg);
  return check("registry", true, std::move(detail));
}

json::object bridge_turn_check(const ThreadRegistry& reg, bool fix) {
  const std::size_t stale = scratch_session_keys(reg).size();
  if (!fix || stale == 0)
    return check("bridge_turn_threads", stale == 0,
                 json::object{{"stale", static_cast<std::int64_t>(stale)}, {"fix", "velinto-rt doctor --fix"}});
  auto removed = prune_scratch_sessions();
  if (!removed)
    return check("bridge_turn_threads", false,
                 json::object{{"stale", static_cast<std::int64_t>(stale)}, {"error", error_text(removed.error())}});
  return check("bridge_turn_threads", true, json::object{{"removed", static_cast<std::int64_t>(*removed)}});
}

std::optional<json::object> registry_lock_check(fs::path registry) {
  auto doc = read_json_value_file(registry.replace_extension("json.lock"));
  if (!doc || !*doc) return std::nullopt;
  std::int64_t pid = 0;
  if (const auto* p = member(**doc, "pid")) {
    if (p->is_int64()) pid = p->as_int64();
    else if (p->is_uint64() && p->as_uint64() <= 9223372036854775807ull) pid = static_cast<std::int64_t>(p->as_uint64());
  }
  const bool valid = pid >= 1 && pid <= 2147483647;
  const bool alive = valid && process_exists(pid);
  return check("registry_lock", alive, json::object{{"holder_pid", pid}, {"abandoned", !alive}});
}

json::object work_ledgers_check(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return check("work_ledgers", true, json::object{{"dir", path_text(dir)}, {"ledgers", 0}});
  std::int64_t count = 0;
  json::array broken;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    ++count;
    if (auto state = load_session_work_state(p); !state)
      broken.push_back(json::object{{"ledger", path_text(p)}, {"error", error_text(state.error())}});
  }
  const bool ok = broken.empty();
  return check("work_ledgers", ok, json::object{{"dir", path_text(dir)}, {"ledgers", count}, {"broken", std::move(broken)}});
}

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fff]" (trailing "Z"s removed).
std::optional<std::int64_t> parse_log_time(std::string_view field) {
  while (!field.empty() && field.back() == 'Z') field.remove_suffix(1);
  int y, mo, d, h, mi, s;
  char rest[32] = {0};
  std::string text(field);
  int read = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%31s", &y, &mo, &d, &h, &mi, &s, rest);
  if (read < 6 || text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::int64_t ms = 0;
  if (read == 7) {
    if (rest[0] != '.') return std::nullopt;
    std::string frac = rest + 1;
    if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    frac = (frac + "000").substr(0, 3);
    ms = std::stoi(frac);
  }
  // Days from the civil date (proleptic Gregorian).
  const int yy = y - (mo <= 2);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(mo + (mo > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return ((days * 24 + h) * 60 + mi) * 60000 + static_cast<std::int64_t>(s) * 1000 + ms;
}

json::object hook_errors_check(const fs::path& log) {
  const std::int64_t cutoff = now_unix_millis() - kHookErrorLookBackMs;
  json::array taken;
  if (auto text = read_text_file(log)) {
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view line = *it;
      auto start = line.find_first_not_of(" \t");
      std::string_view field = start == std::string_view::npos ? std::string_view() : line.substr(start);
      field = field.substr(0, field.find_first_of(" \t"));
      if (auto at = parse_log_time(field); at && *at < cutoff) break;
      taken.push_back(json::value(base::utf8::lossy(*it)));
    }
  }
  const bool ok = taken.empty();
  return check("hook_errors", ok, json::object{{"log", path_text(log)}, {"last_day", std::move(taken)}});
}

json::object process_records_check(const fs::path& dir) {
  std::int64_t stale = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = base::utf8::lossy(it->path().filename().string());
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    std::string_view digits = name;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err == std::errc::result_out_of_range) pid = digits.front() == '-' ? 0 : INT64_MAX;
    else if (err != std::errc() || end != digits.data() + digits.size()) pid = 0;
    if (pid >= 2147483648LL || (pid >= 1 && !process_exists(pid))) ++stale;
  }
  return check("process_records", true, json::object{{"stale", stale}});
}

json::object tool_programs_check() {
  json::array missing, optional_missing;
  for (const ToolSpec& spec : tool_table()) {
    if (spec.handler != "exec" || !spec.program) continue;
    std::string program = resolve_tool_program(*spec.program);
    if (find_program(program)) continue;
    json::object item{{"tool", spec.name}, {"program", base::utf8::lossy(program)}};
    (spec.optional ? optional_missing : missing).push_back(std::move(item));
  }
  const bool ok = missing.empty();
  return check("tool_programs", ok, json::object{{"missing", std::move(missing)}, {"optional_missing", std::move(optional_missing)}});
}

json::object harness_check(const std::string& harness, const json::object& status) {
  const json::value* installed_member = status.if_contains("installed");
  const bool installed = installed_member && installed_member->is_bool() && installed_member->get_bool();
  const json::value* current = status.if_contains("current");
  const bool is_current = current && current->is_bool() && current->get_bool();
  const json::value* build = status.if_contains("installed_build");
  json::object detail;
  detail["installed"] = installed;
  detail["current"] = current ? *current : json::value(nullptr);
  detail["installed_build"] = build ? *build : json::value(nullptr);
  detail["build"] = kBuildNumber;
  return check("harness_" + harness, !installed || is_current, std::move(detail));
}

// The build number in a "velinto-rt 0.1.0 (build N, ...)" line.
std::optional<std::uint64_t> build_of(const std::string& version_output) {
  auto at = version_output.find("build ");
  if (at == std::string::npos) return std::nullopt;
  const char* begin = version_output.data() + at + 6;
  const char* end = version_output.data() + version_output.size();
  std::uint64_t n = 0;
  auto [stop, err] = std::from_chars(begin, end, n);
  if (err != std::errc() || stop == begin) return std::nullopt;
  return n;
}

json::object embedded_runtime_check() {
  std::optional<fs::path> chosen;
  std::optional<fs::file_time_type> chosen_time;
  for (const fs::path& candidate : embedded_runtime_candidates()) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto time = fs::last_write_time(candidate, ec);
    std::optional<fs::file_time_type> t;
    if (!ec) t = time;
    // A later candidate wins ties; an unreadable time ranks below all others.
    if (!chosen || (t && (!chosen_time || *t >= *chosen_time))) {
      chosen = candidate;
      chosen_time = t;
    }
  }
  if (!chosen) return check("harness_velinto", true, json::object{{"helper", nullptr}});
  std::optional<std::uint64_t> build;
  auto run = run_command_with_timeout({chosen->string(), {"version"}, std::nullopt, std::nullopt}, std::nullopt,
                                      std::chrono::seconds(30));
  if (run && WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) build = build_of(base::utf8::lossy(run->out));
  json::object detail;
  detail["helper"] = path_text(*chosen);
  detail["build"] = build ? json::value(*build) : json::value(nullptr);
  detail["runtime_build"] = kBuildNumber;
  return check("harness_velinto", build && *build >= kBuildNumber, std::move(detail));
}

std::optional<json::object> plugins_check(const std::optional<std::string>& specs_option) {
  auto specs = locate_specs_dir(specs_option);
  if (!specs) return std::nullopt;
  fs::path bundle = specs->has_parent_path() ? specs->parent_path() / "dist" : fs::path();
  auto problems = check_bundle_drift(*specs, bundle);
  if (!problems) return check("plugins_in_sync", false, json::value(error_text(problems.error())));
  json::array list;
  for (auto& p : *problems) list.push_back(json::value(p));
  const bool ok = list.empty();
  return check("plugins_in_sync", ok, json::object{{"spec", path_text(*specs)}, {"problems", std::move(list)}});
}

}  // namespace

std::vector<fs::path> embedded_runtime_candidates() {
  // The Linux app installs its helpers under libexec; development builds of the app live
  // in ~/.cache/velinto-builds/Velinto-<name>/{Debug,Release}.
  std::vector<fs::path> out = {"/opt/velinto/libexec/velinto-rt", "/opt/velinto-dev/libexec/velinto-rt"};
  const char* home = std::getenv("HOME");
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(home ? home : "/") / ".cache" / "velinto-builds", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (base::utf8::lossy(it->path().filename().string()).rfind("Velinto-", 0) != 0) continue;
    out.push_back(it->path() / "Debug" / "libexec" / "velinto-rt");
    out.push_back(it->path() / "Release" / "libexec" / "velinto-rt");
  }
  return out;
}

json::object run_runtime_doctor(const std::optional<std::string>& specs_dir, bool fix) {
  const fs::path agent = pi_agent_dir();
  const fs::path registry = resolve_pi_session_registry_path();
  json::array checks;
  checks.push_back(check("velinto_rt", true, json::value("0.1.0")));
  std::error_code ec;
  checks.push_back(check("agent_dir", fs::is_directory(agent, ec), path_text(agent)));
  std::optional<ThreadRegistry> loaded;
  checks.push_back(registry_check(registry, loaded));
  if (loaded) checks.push_back(bridge_turn_check(*loaded, fix));
  if (auto lock = registry_lock_check(registry)) checks.push_back(std::move(*lock));
  checks.push_back(work_ledgers_check(agent / "state" / "work"));
  checks.push_back(check("kestrum_core", true, json::value(base::utf8::lossy(kc_version()))));
  auto store = find_store_cli();
  checks.push_back(check("brisel", store_database_available(),
                         json::object{{"bin", store ? path_text(*store) : json::value(nullptr)},
                                      {"db", path_text(agent / "brisel" / "brisel.db")}}));
  auto rtk = find_rtk_binary();
  checks.push_back(check("rtk", rtk.has_value(), json::object{{"bin", rtk ? path_text(*rtk) : json::value(nullptr)}}));
  checks.push_back(tool_programs_check());
  checks.push_back(hook_errors_check(runtime_state_dir() / "hook-errors.log"));
  checks.push_back(process_records_check(runtime_state_dir() / "procs"));
  HarnessPlaces places = default_harness_places();
  for (const char* harness : kHarnessNames) checks.push_back(harness_check(harness, places.install_status(harness)));
  checks.push_back(embedded_runtime_check());
  if (auto plugins = plugins_check(specs_dir)) checks.push_back(std::move(*plugins));
  bool ok = true;
  for (const auto& c : checks) ok = ok && c.at("ok").as_bool();
  json::object report;
  report["ok"] = ok;
  report["checks"] = std::move(checks);
  return report;
}

std::string render_doctor_text(const json::object& report) {
  std::string out;
  for (const auto& c : report.at("checks").as_array()) {
    std::string name(c.at("name").as_string());
    if (name.size() < 18) name.resize(18, ' ');
    out += c.at("ok").as_bool() ? "ok  " : "FAIL";
    out += " " + name + " " + compact(c.at("detail")) + "\n";
  }
  return out;
}

int run_doctor_command(const std::vector<std::string>& args) {
  CliArgs a = parse_cli_options(args);
  json::object report = run_runtime_doctor(a.opt_value("specs"), a.has_opt("fix"));
  std::string text = a.has_opt("json") ? compact(json::value(report)) + "\n" : render_doctor_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  return report.at("ok").as_bool() ? 0 : 1;
}

}  // namespace velinto_rt
