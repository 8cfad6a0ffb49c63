// Test peers: the real agent programs (Claude Code, Codex, the Pi agent, ACP agents) and
// the scripted model endpoint, for tests that run real turns offline on loopback.
//
//   auto ep = testbed::peers::ScriptedEndpoint::start();             // child process
//   auto claude = testbed::peers::claude_code(scratch.path(), ep->port());
//   auto run = testbed::peers::run_agent(*claude, {"-p", "say hi", "--output-format",
//                                                   "stream-json", "--verbose"});
//   // run->out holds what it printed; ep->log_lines() what it sent.
//
// Every function that needs an npm peer fails with error "peer_missing" and a message
// that says to run scripts/bootstrap when the peer is not installed, so a test can
// ASSERT on it and fail loudly rather than skip.
//
// Where things are:
//  - peers: ${VELINTO_PEERS_DIR:-$HOME/.cache/velinto/peers}/<digest of package-lock.json>,
//    installed there by scripts/bootstrap (scripts/deps/hook-npm-peers.sh);
//  - the endpoint: the scripted-endpoint program next to the test executable
//    (VELINTO_BIN_DIR), started with --stdin-lifetime so it never outlives the test.
#pragma once

#include "base/process.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::peers {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ finding peers

enum class Peer {
  claude_code,        // @anthropic-ai/claude-code: bin/claude
  codex,              // @openai/codex: bin codex
  pi,                 // @mariozechner/pi-coding-agent: bin pi
  claude_code_acp,    // @zed-industries/claude-code-acp: dist/index.js, run with node
  acp_sdk,            // @agentclientprotocol/sdk (for the echo agent)
  mcp_everything,     // @modelcontextprotocol/server-everything: dist/index.js
  mcp_sdk,            // @modelcontextprotocol/sdk
  openai_sdk,         // openai (the npm client library)
};

// The install folder for this lock file (it may not exist yet).
std::filesystem::path peers_dir();
// <peers_dir>/node_modules, or "peer_missing" when the install is absent or unfinished.
base::Result<std::filesystem::path> node_modules();
// The file to run (a binary, or a .js file for node), or the package folder for libraries.
base::Result<std::filesystem::path> find_peer(Peer peer);
// The `node` program on PATH, or "peer_missing".
base::Result<std::filesystem::path> find_node();
// "Install the test peers with scripts/bootstrap (...)": the message of every peer_missing.
std::string install_hint();

// ------------------------------------------------------------------ scratch folders

// A folder that is removed with everything in it when this object goes away.
class ScratchDir {
 public:
  // Created under $TMPDIR (or /tmp), named after `label`.
  explicit ScratchDir(std::string_view label = "velinto-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ------------------------------------------------------------------ the scripted endpoint

class ScriptedEndpoint {
 public:
  // Starts scripted-endpoint with `script_json` (see testing/endpoint/script.hpp) and waits for
  // its readiness line. The request log goes to `log_path`, or to a file in a scratch folder.
  static base::Result<std::unique_ptr<ScriptedEndpoint>> start(std::string_view script_json = "{}",
                                                               std::filesystem::path log_path = {});
  ~ScriptedEndpoint();  // stops the child

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& log_path() const { return log_path_; }

  // The request log so far, one JSON text per request, oldest first.
  std::vector<std::string> log_lines() const;
  // Replaces the script (turns start unused); the log keeps growing.
  base::Result<void> load_script(std::string_view script_json);

 private:
  ScriptedEndpoint() = default;
  std::unique_ptr<ScratchDir> scratch_;
  std::optional<base::process::Child> child_;
  std::uint16_t port_ = 0;
  std::filesystem::path log_path_;
};

// The scripted-endpoint program (VELINTO_BIN_DIR/scripted-endpoint).
std::filesystem::path endpoint_program();

// ------------------------------------------------------------------ agents

// How to run one agent: its program, its environment (complete: nothing else is
// inherited) and its throw-away folders, all under <root>/<name>/ (so several agents can
// share one root). Change `env` or `command` freely before running.
struct AgentSetup {
  std::string name;                    // "claude-code", "codex", "pi", ...
  std::vector<std::string> command;    // program and the arguments that always come first
  std::map<std::string, std::string> env;
  std::filesystem::path home;          // HOME
  std::filesystem::path config_dir;    // CLAUDE_CONFIG_DIR, CODEX_HOME or PI_CODING_AGENT_DIR
  std::filesystem::path workdir;       // where the agent runs (an empty folder)
};

// Claude Code against http://127.0.0.1:<port> (Anthropic Messages), no outside traffic.
// IS_SANDBOX=1 is set so permission-skipping flags work when tests run as root.
base::Result<AgentSetup> claude_code(const std::filesystem::path& root, std::uint16_t port);
// Codex with a provider "fake" on <port>/v1 (Responses), model gpt-5.5, plugins and
// analytics off. Run it with exec --json --skip-git-repo-check.
base::Result<AgentSetup> codex(const std::filesystem::path& root, std::uint16_t port);
// The Pi agent with provider "fake", model "fake-model" on <port>/v1 (chat completions).
// `command` already carries --provider fake --model fake-model.
base::Result<AgentSetup> pi(const std::filesystem::path& root, std::uint16_t port);
// The echo agent written on @agentclientprotocol/sdk (testing/peers/acp-echo-agent.mjs).
base::Result<AgentSetup> acp_echo_agent(const std::filesystem::path& root);
// claude-code-acp (Claude Code bundled in an ACP adapter) against <port>. It does not exit
// on stdin EOF: stop it with AgentProcess::stop().
base::Result<AgentSetup> claude_code_acp(const std::filesystem::path& root, std::uint16_t port);

// @modelcontextprotocol/server-everything as a stdio MCP server (its tools include "echo").
base::Result<AgentSetup> mcp_server_everything(const std::filesystem::path& root);

struct AgentRun {
  base::process::ExitStatus status;
  std::string out;
  std::string err;
  std::vector<std::string> lines() const;  // `out` split at '\n', empty lines dropped
};

// Runs the agent once to the end with `args` after setup.command, feeding `input` on stdin
// (then closing it). Error "timeout" kills it.
base::Result<AgentRun> run_agent(const AgentSetup& setup, const std::vector<std::string>& args,
                                 std::string_view input = {}, std::chrono::milliseconds timeout = 120s);

// A running agent spoken to line by line (ACP JSON-RPC, stream-json, Pi's rpc mode).
class AgentProcess {
 public:
  static base::Result<std::unique_ptr<AgentProcess>> start(const AgentSetup& setup,
                                                           const std::vector<std::string>& args);
  ~AgentProcess();  // stop()

  // Writes `line` and a '\n'.
  base::Result<void> send_line(std::string_view line);
  // The next line of stdout (without '\n'). Errors "timeout", "closed" (stdout ended).
  base::Result<std::string> read_line(std::chrono::milliseconds timeout = 60s);
  // Reads lines until one contains `needle`; returns every line read, that one last.
  base::Result<std::vector<std::string>> read_until(std::string_view needle, std::chrono::milliseconds timeout = 60s);
  void close_stdin();
  // Waits up to `grace` for it to exit, then SIGTERM, then SIGKILL.
  base::process::ExitStatus stop(std::chrono::milliseconds grace = 0ms);
  // stderr so far (read alongside stdout).
  const std::string& err() const { return err_; }

 private:
  AgentProcess() = default;
  std::optional<base::process::Child> child_;
  std::string out_buf_, err_;
  std::optional<base::process::ExitStatus> status_;
};

// ------------------------------------------------------------------ fixtures

// Runs the real Pi agent against a scripted endpoint, one turn per prompt in one session,
// in `dir` (created if needed), and returns the session journal (JSONL) it wrote, under
// <dir>/pi/agent/sessions/. Prompts containing "[tool]" make a shell tool round trip.
base::Result<std::filesystem::path> generate_pi_journal(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& prompts);

}  // namespace testbed::peers
