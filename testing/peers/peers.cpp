#include "testing/peers/peers.hpp"

#include "base/http/client.hpp"
#include "base/http/message.hpp"
#include "base/tests/test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testbed::peers {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

Error missing(std::string what) { return Error{"peer_missing", what + " is not installed. " + install_hint()}; }

Result<void> write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Error{"io_error", "Cannot write " + path.string() + "."};
  return {};
}

// The lines of `in` that are not empty.
std::vector<std::string> non_empty_lines(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

Result<fs::path> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error{"io_error", "Cannot create " + p.string() + ": " + ec.message()};
  return p;
}

}  // namespace

// ------------------------------------------------------------------ finding peers

std::string install_hint() {
  return "Install the test peers with scripts/bootstrap (it runs scripts/deps/hook-npm-peers.sh, which runs "
         "`npm ci` from testing/peers/package-lock.json into " +
         peers_dir().string() + ").";
}

fs::path peers_dir() {
  fs::path base = env_or("VELINTO_PEERS_DIR", env_or("HOME", "/root") + "/.cache/velinto/peers");
  return base / VELINTO_PEERS_DIGEST;
}

Result<fs::path> node_modules() {
  fs::path dir = peers_dir();
  if (!fs::exists(dir / ".installed") || !fs::is_directory(dir / "node_modules")) {
    return missing("The npm test peers (" + dir.string() + ")");
  }
  return dir / "node_modules";
}

Result<fs::path> find_peer(Peer peer) {
  struct Where {
    Peer peer;
    const char* package;
    const char* file;  // inside the package; "" for the package folder
  };
  static constexpr Where kWhere[] = {
      {Peer::claude_code, "@anthropic-ai/claude-code", "bin/claude.exe"},
      {Peer::codex, "@openai/codex", "bin/codex.js"},
      {Peer::pi, "@mariozechner/pi-coding-agent", ""},
      {Peer::claude_code_acp, "@zed-industries/claude-code-acp", "dist/index.js"},
      {Peer::acp_sdk, "@agentclientprotocol/sdk", ""},
      {Peer::mcp_everything, "@modelcontextprotocol/server-everything", "dist/index.js"},
      {Peer::mcp_sdk, "@modelcontextprotocol/sdk", ""},
      {Peer::openai_sdk, "openai", ""},
  };
  auto modules = node_modules();
  if (!modules) return modules.error();
  for (const auto& w : kWhere) {
    if (w.peer != peer) continue;
    // Programs are run through node_modules/.bin where npm linked them.
    fs::path path = *modules / w.package / w.file;
    if (peer == Peer::codex) path = *modules / ".bin/codex";
    if (peer == Peer::pi) path = *modules / ".bin/pi";
    if (peer == Peer::claude_code) path = *modules / ".bin/claude";
    if (!fs::exists(path)) return missing(std::string(w.package) + " (" + path.string() + ")");
    return path;
  }
  return Error{"invalid_argument", "Unknown peer."};
}

Result<fs::path> find_node() {
  auto node = base::process::find_program("node", env_or("PATH", "/usr/local/bin:/usr/bin:/bin"));
  if (!node) return Error{"peer_missing", "node is not on PATH. " + install_hint()};
  return *node;
}

// ------------------------------------------------------------------ scratch folders

ScratchDir::ScratchDir(std::string_view label) : path_(base::testing::make_temp_dir(label)) {}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ------------------------------------------------------------------ the scripted endpoint

fs::path endpoint_program() {
  return env_or("VELINTO_SCRIPTED_ENDPOINT", std::string(VELINTO_BIN_DIR) + "/scripted-endpoint");
}

Result<std::unique_ptr<ScriptedEndpoint>> ScriptedEndpoint::start(std::string_view script_json, fs::path log_path) {
  std::unique_ptr<ScriptedEndpoint> ep(new ScriptedEndpoint);
  ep->scratch_ = std::make_unique<ScratchDir>("scripted-endpoint");
  ep->log_path_ = log_path.empty() ? ep->scratch_->path() / "requests.jsonl" : std::move(log_path);
  fs::path script = ep->scratch_->path() / "script.json";
  if (auto w = write_file(script, script_json); !w) return w.error();
  fs::path program = endpoint_program();
  if (!fs::exists(program)) return Error{"not_found", "The scripted endpoint is not built: " + program.string() + "."};

  base::process::Options o;
  o.argv = {program.string(), "--script", script.string(), "--log", ep->log_path_.string(), "--stdin-lifetime"};
  o.stdin_mode = base::process::Stdio::pipe;
  auto child = base::process::spawn(o);
  if (!child) return child.error();
  ep->child_.emplace(std::move(*child));

  // The readiness line: {"ready":true,"port":N,...}
  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Error{"timeout", "The scripted endpoint did not get ready in 10 s. " + err};
    auto more = ep->child_->read_output(left, [&](base::process::Stream s, std::string_view d) {
      (s == base::process::Stream::out ? out : err) += d;
    });
    if (!more) return more.error();
    if (!*more && out.find('\n') == std::string::npos) {
      return Error{"spawn_failed", "The scripted endpoint exited before it was ready: " + err};
    }
  }
  auto at = out.find("\"port\":");
  if (at == std::string::npos) return Error{"bad_response", "Unexpected readiness line: " + out};
  long port = std::strtol(out.c_str() + at + 7, nullptr, 10);
  if (port <= 0 || port > 65535) return Error{"bad_response", "Unexpected readiness line: " + out};
  ep->port_ = static_cast<std::uint16_t>(port);
  return ep;
}

ScriptedEndpoint::~ScriptedEndpoint() {
  if (child_) child_->terminate(2s);
}

std::vector<std::string> ScriptedEndpoint::log_lines() const {
  std::ifstream in(log_path_);
  return non_empty_lines(in);
}

Result<void> ScriptedEndpoint::load_script(std::string_view script_json) {
  base::http::Client client("127.0.0.1", port_);
  auto r = client.post("/_scripted/script", std::string(script_json));
  if (!r) return r.error();
  if (r->status != 200) return Error{"bad_script", r->body};
  return {};
}

// ------------------------------------------------------------------ agents

namespace {

// The environment every agent starts from: nothing of ours but PATH, so a developer's own
// keys, config folders and proxies never leak into a test.
AgentSetup base_setup(std::string name, const fs::path& root) {
  AgentSetup s;
  s.name = std::move(name);
  fs::path dir = root / s.name;
  s.home = dir / "home";
  s.workdir = dir / "work";
  s.env = {
      {"PATH", env_or("PATH", "/usr/local/bin:/usr/bin:/bin")},
      {"HOME", s.home.string()},
      {"LANG", "C.UTF-8"},
      {"TERM", "dumb"},
      {"NO_COLOR", "1"},
      {"XDG_CONFIG_HOME", (s.home / ".config").string()},
      {"XDG_CACHE_HOME", (s.home / ".cache").string()},
      {"XDG_DATA_HOME", (s.home / ".local/share").string()},
      {"XDG_STATE_HOME", (s.home / ".local/state").string()},
  };
  return s;
}

Result<void> make_folders(const AgentSetup& s) {
  for (const auto& p : {s.home, s.workdir, s.config_dir}) {
    if (p.empty()) continue;
    if (auto r = make_dirs(p); !r) return r.error();
  }
  return {};
}

void add_claude_env(AgentSetup& s, std::uint16_t port) {
  s.config_dir = s.home / ".claude";
  s.env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);  // it appends /v1/messages
  s.env["ANTHROPIC_API_KEY"] = "sk-ant-dummy-key";
  s.env["CLAUDE_CONFIG_DIR"] = s.config_dir.string();
  s.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  s.env["DISABLE_AUTOUPDATER"] = "1";
  s.env["DISABLE_TELEMETRY"] = "1";
  s.env["DISABLE_ERROR_REPORTING"] = "1";
  // Tests run as root; Claude Code refuses to skip permissions as root unless sandboxed.
  s.env["IS_SANDBOX"] = "1";
}

}  // namespace

Result<AgentSetup> claude_code(const fs::path& root, std::uint16_t port) {
  auto program = find_peer(Peer::claude_code);
  if (!program) return program.error();
  AgentSetup s = base_setup("claude-code", root);
  add_claude_env(s, port);
  s.command = {program->string()};
  if (auto r = make_folders(s); !r) return r.error();
  return s;
}

Result<AgentSetup> codex(const fs::path& root, std::uint16_t port) {
  auto program = find_peer(Peer::codex);
  if (!program) return program.error();
  AgentSetup s = base_setup("codex", root);
  s.config_dir = s.home / ".codex";
  s.env["CODEX_HOME"] = s.config_dir.string();
  // Codex will not set up its sandbox helper (and commands then fail under the system
  // bubblewrap) when CODEX_HOME lies inside the temporary folder; give it its own.
  s.env["TMPDIR"] = (root / s.name / "tmp").string();
  s.command = {program->string()};
  if (auto r = make_folders(s); !r) return r.error();
  if (auto r = make_dirs(root / s.name / "tmp"); !r) return r.error();
  // No env_key: Codex then sends no Authorization header and needs no key.
  std::string config = "model = \"gpt-5.5\"\n"
                       "model_provider = \"fake\"\n\n"
                       "[model_providers.fake]\n"
                       "name = \"Fake\"\n"
                       "base_url = \"http://127.0.0.1:" + std::to_string(port) + "/v1\"\n"
                       "wire_api = \"responses\"\n\n"
                       "[analytics]\nenabled = false\n\n"
                       "[features]\nplugins = false\n";
  if (auto w = write_file(s.config_dir / "config.toml", config); !w) return w.error();
  return s;
}

Result<AgentSetup> pi(const fs::path& root, std::uint16_t port) {
  auto program = find_peer(Peer::pi);
  if (!program) return program.error();
  AgentSetup s = base_setup("pi", root);
  s.config_dir = root / "pi" / "agent";
  s.env["PI_CODING_AGENT_DIR"] = s.config_dir.string();
  s.env["PI_OFFLINE"] = "1";
  s.env["PI_SKIP_VERSION_CHECK"] = "1";
  s.env["PI_TELEMETRY"] = "0";
  s.command = {program->string(), "--provider", "fake", "--model", "fake-model"};
  if (auto r = make_folders(s); !r) return r.error();
  std::string models = R"({ "providers": { "fake": {
    "baseUrl": "http://127.0.0.1:)" + std::to_string(port) + R"(/v1",
    "api": "openai-completions",
    "apiKey": "dummy-key",
    "compat": { "supportsDeveloperRole": false, "supportsReasoningEffort": false },
    "models": [ { "id": "fake-model", "name": "Fake Model" } ] } } }
)";
  if (auto w = write_file(s.config_dir / "models.json", models); !w) return w.error();
  return s;
}

Result<AgentSetup> acp_echo_agent(const fs::path& root) {
  auto sdk = find_peer(Peer::acp_sdk);
  if (!sdk) return sdk.error();
  auto node = find_node();
  if (!node) return node.error();
  AgentSetup s = base_setup("acp-echo-agent", root);
  s.env["VELINTO_PEERS_NODE_MODULES"] = node_modules()->string();
  s.command = {node->string(), std::string(VELINTO_PEERS_SOURCE_DIR) + "/acp-echo-agent.mjs"};
  if (auto r = make_folders(s); !r) return r.error();
  return s;
}

Result<AgentSetup> claude_code_acp(const fs::path& root, std::uint16_t port) {
  auto script = find_peer(Peer::claude_code_acp);
  if (!script) return script.error();
  auto node = find_node();
  if (!node) return node.error();
  AgentSetup s = base_setup("claude-code-acp", root);
  add_claude_env(s, port);
  s.command = {node->string(), script->string()};
  if (auto r = make_folders(s); !r) return r.error();
  return s;
}

Result<AgentSetup> mcp_server_everything(const fs::path& root) {
  auto script = find_peer(Peer::mcp_everything);
  if (!script) return script.error();
  auto node = find_node();
  if (!node) return node.error();
  AgentSetup s = base_setup("mcp-server-everything", root);
  s.command = {node->string(), script->string(), "stdio"};
  if (auto r = make_folders(s); !r) return r.error();
  return s;
}

std::vector<std::string> AgentRun::lines() const {
  std::istringstream in(out);
  return non_empty_lines(in);
}

namespace {

base::process::Options agent_options(const AgentSetup& setup, const std::vector<std::string>& args) {
  base::process::Options o;
  o.argv = setup.command;
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = setup.workdir;
  o.inherit_env = false;
  o.env_set = setup.env;
  return o;
}

}  // namespace

Result<AgentRun> run_agent(const AgentSetup& setup, const std::vector<std::string>& args, std::string_view input,
                           std::chrono::milliseconds timeout) {
  auto o = agent_options(setup, args);
  o.stdin_mode = input.empty() ? base::process::Stdio::null : base::process::Stdio::pipe;
  auto r = base::process::run(o, timeout, input);
  if (!r) return Error{r.error().code, setup.name + ": " + r.error().message};
  return AgentRun{r->status, std::move(r->out), std::move(r->err)};
}

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const AgentSetup& setup, const std::vector<std::string>& args) {
  auto o = agent_options(setup, args);
  o.stdin_mode = base::process::Stdio::pipe;
  auto child = base::process::spawn(o);
  if (!child) return Error{child.error().code, setup.name + ": " + child.error().message};
  std::unique_ptr<AgentProcess> p(new AgentProcess);
  p->child_.emplace(std::move(*child));
  return p;
}

AgentProcess::~AgentProcess() { stop(); }

Result<void> AgentProcess::send_line(std::string_view line) {
  std::string data(line);
  data += '\n';
  return child_->write_stdin(data);
}

Result<std::string> AgentProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Error{"timeout", "No line within the timeout. stderr: " + err_.substr(0, 2000)};
    auto more = child_->read_output(left, [&](base::process::Stream s, std::string_view d) {
      (s == base::process::Stream::out ? out_buf_ : err_) += d;
    });
    if (!more) return more.error();
    if (!*more && out_buf_.find('\n') == std::string::npos) {
      return Error{"closed", "The agent closed its output. stderr: " + err_.substr(0, 2000)};
    }
  }
}

Result<std::vector<std::string>> AgentProcess::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line(std::max(left, 0ms));
    if (!line) return Error{line.error().code, line.error().message + " (waiting for " + std::string(needle) + ")"};
    lines.push_back(*line);
    if (line->find(needle) != std::string::npos) return lines;
  }
}

void AgentProcess::close_stdin() { child_->close_stdin(); }

base::process::ExitStatus AgentProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (!child_) return {};
  if (grace > 0ms) {
    child_->close_stdin();
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = child_->try_wait()) {
        status_ = *s;
        return *s;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto more = child_->read_output(std::min(left, 50ms), [&](base::process::Stream s, std::string_view d) {
        (s == base::process::Stream::out ? out_buf_ : err_) += d;
      });
      if (!more) break;
    }
  }
  status_ = child_->terminate(2s);
  return *status_;
}

// ------------------------------------------------------------------ fixtures

Result<fs::path> generate_pi_journal(const fs::path& dir, const std::vector<std::string>& prompts) {
  if (auto r = make_dirs(dir); !r) return r.error();
  auto ep = ScriptedEndpoint::start();
  if (!ep) return ep.error();
  auto setup = pi(dir, (*ep)->port());
  if (!setup) return setup.error();
  auto agent = AgentProcess::start(*setup, {"--mode", "rpc"});
  if (!agent) return agent.error();
  int n = 0;
  for (const auto& prompt : prompts) {
    std::string id = "p" + std::to_string(++n);
    std::string line = "{\"id\":\"" + id + "\",\"type\":\"prompt\",\"message\":\"" + base::http::json_escape(prompt) + "\"}";
    if (auto s = (*agent)->send_line(line); !s) return s.error();
    if (auto r = (*agent)->read_until("\"type\":\"agent_end\"", 60s); !r) return r.error();
  }
  (*agent)->stop(3s);
  for (const auto& entry : fs::recursive_directory_iterator(setup->config_dir / "sessions")) {
    if (entry.path().extension() == ".jsonl") return entry.path();
  }
  return Error{"not_found", "The Pi agent left no session journal under " + (setup->config_dir / "sessions").string() + "."};
}

}  // namespace testbed::peers
