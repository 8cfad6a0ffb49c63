// Runs the real briseld on a store in a fresh folder, on an ephemeral loopback port, and
// talks to it with a raw client that writes frames by hand.
#pragma once

#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/mesh/loopback_secret.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brisel::daemon::testing {

inline const std::vector<std::string> kIsolatedVariables = {
    "BRISEL_DB",  "BRISEL_VAULT",        "PI_CODING_AGENT_DIR", "BRISEL_USER",          "BRISEL_BIND",
    "BRISEL_KEY", "BRISEL_ZUDU_KEY",     "BRISEL_MESH_KEY",     "BRISEL_QUENCHET_DIR",  "KESTRUM_QUENCHET_DIR",
    "BRISEL_TEAM_SCOPE", "BRISEL_MESH_BIND"};

// One finished run of brisel or briseld.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `program` (brisel or briseld) to its end with `env` on top of an isolated
// environment.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           std::map<std::string, std::string> env,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  base::process::Options o;
  o.argv = {std::string(VELINTO_BIN_DIR) + "/" + program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = std::move(env);
  for (const auto& name : kIsolatedVariables)
    if (!o.env_set.count(name)) o.env_unset.push_back(name);
  auto r = base::process::run(o, limit);
  if (!r) return {};
  return {r->status.shell_code(), r->out, r->err};
}

// One briseld child. Its standard error is collected for the test to read.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& home, const std::filesystem::path& db, std::vector<std::string> extra,
                std::map<std::string, std::string> env = {}) {
    base::process::Options o;
    o.argv = {std::string(VELINTO_BIN_DIR) + "/briseld", "--db", db.string(), "--bind", "127.0.0.1:0"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env_set = {{"HOME", home.string()}, {"USER", "tester"}};
    for (auto& [k, v] : env) o.env_set[k] = v;
    for (const auto& name : kIsolatedVariables)
      if (!o.env_set.count(name)) o.env_unset.push_back(name);
    auto child = base::process::spawn(o);
    if (!child) throw std::runtime_error("briseld did not start: " + child.error().message);
    child_.emplace(std::move(*child));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (address_.empty() && std::chrono::steady_clock::now() < end) {
      pump(std::chrono::milliseconds(100));
      if (auto pos = out_.find("{\"address\":\""); pos != std::string::npos) {
        const auto stop = out_.find('"', pos + 12);
        if (stop != std::string::npos) address_ = out_.substr(pos + 12, stop - pos - 12);
      }
      if (!child_->output_open()) break;
    }
    if (address_.empty()) throw std::runtime_error("briseld never became ready: " + out_ + err_);
  }
  ~DaemonProcess() {
    if (child_) child_->terminate(std::chrono::seconds(5));
  }

  // Reads whatever output is ready (or arrives within `wait`).
  void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (!child_ || !child_->output_open()) return;
    (void)child_->read_output(wait, [&](base::process::Stream s, std::string_view d) {
      (s == base::process::Stream::out ? out_ : err_).append(d);
    });
  }
  const std::string& address() const { return address_; }
  std::string err() {
    pump();
    return err_;
  }
  std::string out() {
    pump();
    return out_;
  }
  base::process::Child& child() { return *child_; }

 private:
  std::optional<base::process::Child> child_;
  std::string address_;
  std::string out_, err_;
};

// A raw loopback client: frames are written as given.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    auto c = connect_daemon_tcp(address, std::chrono::seconds(2));
    if (auto* e = std::get_if<DaemonError>(&c)) throw std::runtime_error(e->message);
    conn_.emplace(std::move(std::get<DaemonConnection>(c)));
  }
  void send(const std::string& bytes) {
    auto r = conn_->write_line(bytes, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error().message;
  }
  // The next frame; "<eof>" at a clean end; "<timeout>" or "<error:...>" otherwise.
  std::string next(std::chrono::milliseconds wait = std::chrono::seconds(8)) {
    auto r = conn_->read_frame(std::chrono::steady_clock::now() + wait);
    if (!r) return r.error().code == "timeout" ? "<timeout>" : "<error:" + r.error().message + ">";
    if (!*r) return "<eof>";
    return **r;
  }
  records::MeshPacket next_packet(std::chrono::milliseconds wait = std::chrono::seconds(8)) {
    const std::string line = next(wait);
    auto p = mesh::decode_mesh_frame(line);
    if (!p) throw std::runtime_error("not a packet: " + line);
    return *p;
  }

 private:
  std::optional<DaemonConnection> conn_;
};

}  // namespace brisel::daemon::testing
