#include "runtime/paths.hpp"

#include <cstdlib>

#include "runtime/util.hpp"

namespace velinto_rt {

namespace {
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

std::filesystem::path pi_agent_dir() {
  const char* dir = std::getenv("PI_CODING_AGENT_DIR");
  if (dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".pi" / "agent";
}

std::filesystem::path resolve_pi_session_registry_path() {
  const char* reg = std::getenv("PI_SESSION_REGISTRY");
  if (reg && *reg) return reg;
  return pi_agent_dir() / "state" / "pi-sessions.json";
}

std::filesystem::path runtime_state_dir() { return pi_agent_dir() / "state" / "velinto-rt"; }

std::filesystem::path work_dir() { return pi_agent_dir() / "state" / "work"; }

std::filesystem::path rt_monitors_dir() { return runtime_state_dir() / "monitors"; }

namespace {
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}
}  // namespace

std::optional<std::filesystem::path> find_store_cli() {
  if (const char* bin = std::getenv("BRISEL_BIN")) return std::filesystem::path(bin);
  const char* home = std::getenv("HOME");
  for (auto candidate : {std::filesystem::path(home ? home : "/") / ".local/bin/brisel",
                         std::filesystem::path("/usr/local/bin/brisel"),
                         std::filesystem::path("/opt/homebrew/bin/brisel")})
    if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_rtk_binary() {
  if (const char* rtk = std::getenv("VELINTO_RT_RTK")) {
    if (path_exists(rtk)) return std::filesystem::path(rtk);
    return std::nullopt;
  }
  for (const char* candidate : {"/opt/homebrew/bin/rtk", "/usr/local/bin/rtk"})
    if (path_exists(candidate)) return std::filesystem::path(candidate);
  return std::nullopt;
}

bool is_valid_thread_key(std::string_view key) {
  if (key.size() > kMaxThreadKeyLength) return false;
  if (key.empty() || !ascii_alnum(key.front()) || !ascii_alnum(key.back())) return false;
  for (char c : key)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

Result<std::filesystem::path> work_ledger_path(std::string_view thread_id) {
  if (!is_valid_thread_key(thread_id))
    return rt_error("invalid_key", "invalid thread id " + std::string(thread_id));
  return work_dir() / (std::string(thread_id) + ".jsonl");
}

std::filesystem::path session_inbox_path(std::string_view thread_id) {
  return pi_agent_dir() / "state" / "session-inbox" / sha256_hex(thread_id);
}

}  // namespace velinto_rt
