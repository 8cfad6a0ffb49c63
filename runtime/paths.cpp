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
