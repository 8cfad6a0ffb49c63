#include "runtime/store_bridge.hpp"

#include <thread>

#include "runtime/paths.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

fs::path store_database_path() { return pi_agent_dir() / "brisel" / "brisel.db"; }
fs::path store_vault_path() { return pi_agent_dir() / "brisel" / "vault"; }

std::string last_component_or_default(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();  // "a/b/" has an empty filename
  return name.empty() ? "default" : name;
}

}  // namespace

Result<StoreOutput> run_store_cli(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                  std::chrono::nanoseconds limit) {
  auto cli = find_store_cli();
  if (!cli) return rt_error("brisel_missing", "brisel is not installed");
  CommandSpec cmd;
  cmd.program = cli->string();
  cmd.args = {"--db", store_database_path().string(), "--vault", store_vault_path().string(), "--json"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // A path that is not there must fail as a start failure, not as a shell's 127.
  std::error_code ec;
  if (cmd.program.find('/') != std::string::npos && !fs::exists(cmd.program, ec))
    return rt_error("io", "No such file or directory (os error 2)");
  auto run = run_command_with_timeout(cmd, input, limit);
  if (!run) {
    if (run.error().code == "timeout")
      return rt_error("brisel_timeout", "brisel " + (args.empty() ? std::string() : args[0]) + " timed out");
    return run.error();
  }
  return StoreOutput{std::move(run->out), run->status == 0, std::move(run->err)};
}

Result<json::value> run_store_json(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                   std::chrono::nanoseconds limit) {
  auto raw = run_store_cli(args, input, limit);
  if (!raw) return raw.error();
  if (!raw->success) {
    std::string err = trim(raw->err);
    return rt_error("brisel_failed", err.empty() ? raw->out : err);
  }
  std::string out = trim(raw->out);
  if (out.empty()) return json::value(nullptr);
  if (auto parsed = parse_json_text(out)) return std::move(*parsed);
  json::object text;
  text["text"] = out;
  return json::value(std::move(text));
}

bool store_database_available() {
  if (!find_store_cli()) return false;
  std::error_code ec;
  return fs::exists(store_database_path(), ec);
}

Result<json::value> run_task_handoff(const std::string& cwd, const std::string& session, const json::value& request) {
  std::error_code ec;
  fs::path canonical = fs::canonical(cwd, ec);
  std::string dir = ec ? cwd : canonical.string();
  return run_store_json({"handoff", "--cwd", dir, "--session", session, "--request-json", "-"}, compact(request),
                        std::chrono::seconds(10));
}

Result<json::value> index_session_transcript(const std::string& transcript_path, const std::string& project) {
  const std::vector<std::string> args = {"session", "index", transcript_path, "--project", project};
  for (int attempt = 0;; ++attempt) {
    auto r = run_store_json(args, std::nullopt, std::chrono::seconds(120));
    bool locked = !r && r.error().message.find("database is locked") != std::string::npos;
    if (!locked || attempt == 2) return r;
    std::this_thread::sleep_for(std::chrono::seconds(attempt == 0 ? 2 : 6));
  }
}

std::string project_name_for_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path start = fs::canonical(dir, ec);
  if (ec) start = dir;
  fs::path current = start;
  for (int examined = 0; examined < 16; ++examined) {
    fs::path dot_git = current / ".git";
    if (fs::is_directory(dot_git, ec)) return last_component_or_default(current);
    if (fs::is_regular_file(dot_git, ec)) {
      auto text = read_text_file(dot_git);
      std::string content = text ? trim(*text) : std::string();
      if (content.size() > 6 && content.compare(0, 7, "gitdir:") == 0) {
        fs::path target(trim(content.substr(7)));
        for (fs::path p = target; !p.empty() && p != p.parent_path(); p = p.parent_path())
          if (p.filename() == ".git") return p.parent_path().filename().string();
      }
      return last_component_or_default(current);
    }
    if (current == current.parent_path() || current.empty()) break;
    current = current.parent_path();
  }
  return last_component_or_default(dir);
}

}  // namespace velinto_rt
