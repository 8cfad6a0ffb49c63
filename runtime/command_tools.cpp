#include "runtime/command_tools.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "runtime/store_bridge.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

std::string home_base() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

std::string join(const std::string& base, const std::string& rest) { return (fs::path(base) / rest).string(); }

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A child run with both outputs capped; the rest is read and dropped.
struct CappedRun {
  base::process::ExitStatus status;
  std::string out, err;
};

void append_capped(std::string& to, std::string_view data, bool& truncated) {
  if (to.size() >= kToolOutputCap) {
    truncated = true;
    return;
  }
  std::size_t room = kToolOutputCap - to.size();
  if (data.size() > room) truncated = true;
  to.append(data.substr(0, room));
}

Result<CappedRun> run_capped(const base::process::Options& options, const std::optional<std::string>& input,
                             std::chrono::seconds limit, const std::string& timeout_message) {
  auto child = base::process::spawn(options);
  if (!child) {
    if (child.error().code == "not_found") return rt_error("io", "No such file or directory (os error 2)");
    return rt_error("io", child.error().message);
  }
  if (input) child->feed_stdin(*input);
  CappedRun run;
  bool out_cut = false, err_cut = false;
  auto status = child->communicate(
      [&](base::process::Stream s, std::string_view data) {
        if (s == base::process::Stream::out) append_capped(run.out, data, out_cut);
        else append_capped(run.err, data, err_cut);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!status) {
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    if (status.error().code == "timeout") return rt_error("timeout", timeout_message);
    return rt_error("io", status.error().message);
  }
  run.status = *status;
  auto note = [](std::string& text) {
    text += "\n[output truncated at " + std::to_string(kToolOutputCap) + " bytes]";
  };
  if (out_cut) note(run.out);
  if (err_cut) note(run.err);
  run.out = base::utf8::lossy(run.out);
  run.err = base::utf8::lossy(run.err);
  return run;
}

std::string signal_text(int sig) {
  const char* name = sigabbrev_np(sig);
  return "signal: " + std::to_string(sig) + " (SIG" + std::string(name ? name : "UNKNOWN") + ")";
}

// Present for an opt entry: true, a non-empty string, a number or a non-empty array.
bool opt_present(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_number()) return true;
  if (v->is_array()) return !v->get_array().empty();
  return false;
}

bool placeholder_only(const std::string& item) {
  return item.size() > 2 && item.front() == '{' && item.back() == '}' &&
         item.find('{', 1) == std::string::npos;
}

}  // namespace

std::string augmented_tool_path() {
  std::string base = home_base();
  std::vector<std::string> entries = {join(base, ".local/bin"), join(base, ".pi/agent/bin"),
                                      join(base, ".local/share/pi-node/current/bin"),
                                      "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin",
                                      "/usr/local/sbin", "/usr/sbin", "/sbin"};
  if (const char* path = std::getenv("PATH"); path && base::utf8::is_valid(path)) {
    std::string_view rest(path);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) entries.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::set<std::string> seen;
  std::string out;
  for (const auto& e : entries) {
    if (!seen.insert(e).second) continue;
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

std::string expand_home_path(const std::string& path) {
  if (path.size() >= 2 && path.compare(0, 2, "~/") == 0) return join(home_base(), path.substr(2));
  return path;
}

std::optional<std::string> rt_json_value_to_text(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    if (value->get_string().empty()) return std::nullopt;
    return std::string(value->get_string());
  }
  if (value->is_int64()) return std::to_string(value->get_int64());
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  if (value->is_double()) {
    // The shortest text that reads back as the same number ("2.5", not "2.5E0").
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, value->get_double()).ptr;
    std::string text(buf, end);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
  }
  if (value->is_bool()) return std::string(value->get_bool() ? "true" : "false");
  return std::nullopt;
}

Result<std::string> expand_tool_template(const std::string& text, const json::object& arguments) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find('{', pos);
    if (open == std::string::npos) break;
    auto close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string name = text.substr(open + 1, close - open - 1);
    auto rendered = rt_json_value_to_text(member(arguments, name));
    if (!rendered) return rt_error("invalid_params", name + " is required");
    out += *rendered;
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

Status expand_argv_item(const std::string& item, const json::object& arguments,
                        std::vector<std::string>& command_line) {
  if (item.size() > 4 && item.front() == '{' && item.size() >= 5 && item.compare(item.size() - 4, 4, "...}") == 0) {
    std::string name = item.substr(1, item.size() - 5);
    const json::value* v = member(arguments, name);
    if (v == nullptr || !v->is_array()) return {};
    for (const auto& element : v->get_array()) {
      auto text = rt_json_value_to_text(&element);
      command_line.push_back(text ? *text : json::serialize(element));
    }
    return {};
  }
  auto expanded = expand_tool_template(item, arguments);
  if (!expanded) return expanded.error();
  // A value that stands alone as an argument must not pass for a switch of the program
  // ("--output=/etc/x"), unless a "--" already ended the switches.
  bool after_separator = std::find(command_line.begin(), command_line.end(), "--") != command_line.end();
  if (placeholder_only(item) && !after_separator && !expanded->empty() && expanded->front() == '-') {
    std::string name = item.substr(1, item.size() - 2);
    return rt_error("invalid_params", name + " must not start with \"-\"");
  }
  command_line.push_back(std::move(*expanded));
  return {};
}

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  std::string path = augmented_tool_path();
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string resolve_tool_program(const std::string& program) {
  if (program.find('|') == std::string::npos && (program.empty() || program.front() != '$'))
    return expand_home_path(program);
  // Alternatives "a|b|c"; the first may name an environment variable ("$NAME").
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto bar = program.find('|', start);
    parts.push_back(program.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::size_t first_candidate = 0;
  if (!parts[0].empty() && parts[0].front() == '$') {
    if (const char* value = std::getenv(parts[0].c_str() + 1); value && *value) return value;
    first_candidate = 1;
  }
  for (std::size_t i = first_candidate; i < parts.size(); ++i) {
    std::string candidate = expand_home_path(parts[i]);
    if (find_program(candidate)) return candidate;
  }
  return first_candidate < parts.size() ? expand_home_path(parts[first_candidate]) : std::string();
}

Result<json::value> run_command_tool(const ToolSpec& spec, const json::object& arguments) {
  json::object args = arguments;
  if (const json::value* props = member(spec.input_schema, "properties"); props && props->is_object()) {
    for (const auto& kv : props->get_object()) {
      const json::value* def = member(kv.value(), "default");
      if (def == nullptr) continue;
      const json::value* given = member(args, kv.key());
      if (given == nullptr || given->is_null()) args[kv.key()] = *def;
    }
  }

  std::vector<std::string> command_line;
  for (const auto& item : spec.argv)
    if (auto s = expand_argv_item(item, args, command_line); !s) return s.error();
  for (const auto& [param, items] : spec.opt) {
    if (!opt_present(member(args, param))) continue;
    for (const auto& item : items)
      if (auto s = expand_argv_item(item, args, command_line); !s) return s.error();
  }
  for (const auto& f : spec.flag) {
    const json::value* v = member(args, f.name);
    if (v && v->is_bool() && v->get_bool()) command_line.push_back(f.on);
    else if (v && v->is_bool() && f.off) command_line.push_back(*f.off);
  }

  std::optional<std::string> input;
  if (spec.stdin_param) {
    if (*spec.stdin_param == "@args") {
      input = compact(args);
    } else if (const json::value* v = member(args, *spec.stdin_param); v && !v->is_null()) {
      input = v->is_string() ? std::string(v->get_string()) : compact(*v);
    }
  }

  if (spec.handler == "brisel")
    return run_store_json(command_line, input, std::chrono::seconds(spec.timeout));

  if (!spec.program) return rt_error("spec", spec.name + " has no program");
  std::string resolved = resolve_tool_program(*spec.program);
  auto located = find_program(resolved);
  if (!located)
    return rt_error("missing_program", spec.name + " needs " + resolved + ", which is not installed here");

  base::process::Options options;
  options.argv.push_back(located->string());
  options.argv.insert(options.argv.end(), command_line.begin(), command_line.end());
  options.env_set["PATH"] = augmented_tool_path();
  for (const auto& [name, value] : spec.env)
    if (auto expanded = expand_tool_template(value, args)) options.env_set[name] = *expanded;
  if (spec.cwd) {
    if (auto dir = expand_tool_template(*spec.cwd, args)) {
      std::error_code ec;
      if (fs::is_directory(*dir, ec)) options.cwd = *dir;
    }
  }
  options.stdin_mode = input ? base::process::Stdio::pipe : base::process::Stdio::null;
  auto run = run_capped(options, input, std::chrono::seconds(spec.timeout),
                        spec.name + " timed out after " + std::to_string(spec.timeout) + "s");
  if (!run) return run.error();

  bool ok = run->status.exited() &&
            std::find(spec.ok_exit.begin(), spec.ok_exit.end(), run->status.code) != spec.ok_exit.end();
  std::string out = trim(run->out);
  if (ok) {
    if (auto parsed = parse_json_text(out)) return std::move(*parsed);
    json::object text;
    text["text"] = out;
    return json::value(std::move(text));
  }
  std::string status = run->status.exited() ? "exit status: " + std::to_string(run->status.code)
                                            : signal_text(run->status.signal);
  std::string detail = is_blank(run->err) ? out : trim(run->err);
  return rt_error("exec_failed", spec.name + " " + located->string() + " exited " + status + ": " + detail);
}

Result<ToolProgramRun> run_tool_program(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::pair<std::string, std::string>>& extra_env,
                                        std::chrono::seconds limit) {
  std::string resolved = resolve_tool_program(program);
  auto located = find_program(resolved);
  if (!located) return rt_error("missing_program", program + " is not installed");
  base::process::Options options;
  options.argv.push_back(located->string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_set["PATH"] = augmented_tool_path();
  if (extra_env) options.env_set[extra_env->first] = extra_env->second;
  auto run = run_capped(options, std::nullopt, limit,
                        located->filename().string() + " timed out after " + std::to_string(limit.count()) + "s");
  if (!run) return run.error();
  return ToolProgramRun{std::move(run->out), std::move(run->err),
                        run->status.exited() ? run->status.code : -1};
}

Result<std::string> run_program_checked(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::pair<std::string, std::string>>& extra_env,
                                        std::chrono::seconds limit) {
  auto run = run_tool_program(program, args, extra_env, limit);
  if (!run) return run.error();
  if (run->exit_code == 0) return trim(run->out);
  std::string resolved = resolve_tool_program(program);
  std::string file = resolved.substr(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/') + 1);
  std::string detail = is_blank(run->err) ? trim(run->out) : trim(run->err);
  return rt_error("exec_failed", file + " " + (args.empty() ? std::string() : args[0]) + " exited " +
                                     std::to_string(run->exit_code) + ": " + detail);
}

std::string resolve_tool_cwd(const json::object& arguments, const std::string& fallback) {
  auto given = as_string(member(arguments, "cwd"));
  if (!given) return fallback;
  std::string text = trim(*given);
  std::error_code ec;
  if (text.empty() || !fs::is_directory(text, ec)) return fallback;
  auto canonical = fs::canonical(text, ec);
  return ec ? text : canonical.string();
}

}  // namespace velinto_rt
