#include "bridge/tests/bridge_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace bridge::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path bin_dir() { return VELINTO_BIN_DIR; }
fs::path fake_agent() { return bin_dir() / "fake-agent"; }

BridgeProcess::BridgeProcess(Env env, bool expect_ready) {
  base::process::Options opt;
  opt.argv = {(bin_dir() / "kestrum-cli-bridge").string()};
  opt.env_set = {{"BRIDGE_BIND", "127.0.0.1:0"},
                 {"CLI_BRIDGE_BACKEND", "agy"},
                 {"CLI_BIN", fake_agent().string()},
                 {"BRIDGE_STATE_DIR", (scratch_.path() / "state").string()},
                 {"BRIDGE_WORKDIR", (scratch_.path() / "work").string()},
                 // Turn folders go under the scratch folder too, so a test leaves nothing behind.
                 {"TMPDIR", (scratch_.path() / "tmp").string()}};
  fs::create_directories(scratch_.path() / "tmp");
  opt.env_unset = {"BRIDGE_AUTH_TOKEN", "BRIDGE_PARENT_PID", "BRIDGE_LISTEN"};
  for (auto& [k, v] : env) opt.env_set[k] = v;
  auto child = base::process::spawn(opt);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  child_.emplace(std::move(*child));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && out_.find('\n') == std::string::npos) {
    auto more = child_->read_output(100ms, [&](base::process::Stream s, std::string_view d) {
      (s == base::process::Stream::out ? out_ : err_).append(d);
    });
    if (!more || !*more) break;
  }
  auto nl = out_.find('\n');
  if (nl == std::string::npos) {
    if (expect_ready) ADD_FAILURE() << "bridge did not get ready: " << err_;
    return;
  }
  ready_line_ = out_.substr(0, nl);
  port_ = static_cast<uint16_t>(std::stoi(ready_line_.substr(ready_line_.rfind(':') + 1)));
}

BridgeProcess::~BridgeProcess() {
  if (child_ && !child_->try_wait()) stop();
}

std::string BridgeProcess::stderr_text() {
  if (child_)
    (void)child_->read_output(0ms, [&](base::process::Stream s, std::string_view d) {
      (s == base::process::Stream::out ? out_ : err_).append(d);
    });
  return err_;
}

base::process::ExitStatus BridgeProcess::stop() {
  (void)child_->kill(SIGTERM);
  auto status = child_->communicate(
      [&](base::process::Stream s, std::string_view d) { (s == base::process::Stream::out ? out_ : err_).append(d); },
      30s);
  if (!status) return child_->terminate(1s);
  return *status;
}

base::http::Client BridgeProcess::client(std::chrono::milliseconds timeout) const {
  return base::http::Client("127.0.0.1", port_, base::http::ClientOptions{timeout, 64u << 20});
}

base::Result<base::http::Response> BridgeProcess::chat(const std::string& body, base::http::Headers headers) const {
  auto c = client();
  return c.request(base::http::ClientRequest{"POST", "/v1/chat/completions", std::move(headers), body});
}

std::string chat_body(const std::string& user_text, bool stream, const std::string& extra) {
  return R"({"model":"fake-model","stream":)" + std::string(stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":")" +
      base::http::json_escape(user_text) + "\"}]" + extra + "}";
}

}  // namespace bridge::testing
