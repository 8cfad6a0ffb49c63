// Where velinto-rt keeps its state, all under the Pi agent directory:
//   state/pi-sessions.json         thread registry (or $PI_SESSION_REGISTRY)
//   state/work/<thread>.jsonl      a thread's work ledger
//   state/session-inbox/<sha256>/  a thread's inbox
//   state/velinto-rt/              the runtime's own folder (peer state, logs)
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/rt_error.hpp"

namespace velinto_rt {

std::filesystem::path pi_agent_dir();
std::filesystem::path resolve_pi_session_registry_path();
std::filesystem::path runtime_state_dir();
std::filesystem::path work_dir();
std::filesystem::path rt_monitors_dir();

// The store command line `brisel`: $BRISEL_BIN whenever it is set (even empty, never
// checked), else ~/.local/bin/brisel, /usr/local/bin/brisel or /opt/homebrew/bin/brisel
// when one exists.
std::optional<std::filesystem::path> find_store_cli();
// The `rtk` output filter: $VELINTO_RT_RTK when set and present (no fall-back when it is
// set but missing), else /opt/homebrew/bin/rtk or /usr/local/bin/rtk when present.
std::optional<std::filesystem::path> find_rtk_binary();

// A thread key: 1+ ASCII letters, digits, "-", "." or "_", starting and ending with a
// letter or digit. Every path built from a thread id checks it first, so an id read
// from a file or an argument can never name a file outside its folder.
// The key names files: "<key>.jsonl" and its atomic-write temporary
// "<key>.jsonl.<pid>.<uuid>.tmp" (55 bytes beyond the key with a 7-digit pid) must stay
// within the 255 bytes of a file name, or every ledger write would fail.
inline constexpr std::size_t kMaxThreadKeyLength = 200;
bool is_valid_thread_key(std::string_view key);

// state/work/<thread id>.jsonl, or "invalid_key" for an id that is not a thread key.
Result<std::filesystem::path> work_ledger_path(std::string_view thread_id);

// state/session-inbox/<sha256 hex of the thread id> (safe for any id).
std::filesystem::path session_inbox_path(std::string_view thread_id);

}  // namespace velinto_rt
