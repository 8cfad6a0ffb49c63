// One running turn of an agent command line (LiveTurn) and its events, shared by the turn
// manager, the supervisor thread that reads the agent, the chat answer that streams the
// events and the per-turn MCP endpoint that relays client tool calls.
//
//   auto ev = turn->next_event(20s);          // nullopt on timeout or end (see `ended`)
//   abort_live_turn(*turn, "client disconnected");
#pragma once

#include "bridge/json_util.hpp"
#include "bridge/request.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

struct TurnEvent {
  enum class Kind { reasoning, text, tool_call, done, error } kind = Kind::text;
  std::string text;  // reasoning / text piece, final text (done), message (error)
  std::string call_id, tool_name;
  json::object arguments;
  std::optional<std::string> conversation_id;
  json::value usage;
  bool no_retry = false;
};

// The one-shot answer slot of a relayed client tool call.
class ToolWaiter {
 public:
  // Completes once; later calls are ignored. Returns whether this call completed it.
  bool complete(std::string text, bool is_error);
  // Waits until completed or `deadline`; nullopt on timeout or when `stop` returns true.
  template <typename Stop>
  std::optional<std::pair<std::string, bool>> wait_until(std::chrono::steady_clock::time_point deadline, Stop stop) {
    std::unique_lock lock(mu_);
    while (!result_) {
      if (stop()) return std::nullopt;
      if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return result_;
    }
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::string, bool>> result_;
};

// Turn phases (the `state` byte).
enum class TurnPhase : int { running = 0, waiting_for_tool_results = 1, completed = 2, aborted = 3, failed = 4 };

struct TurnCommitValues {
  std::string model, effort, format_digest, stable_system_digest, tools_digest, volatile_digest, tool_choice;
  std::optional<int64_t> expected_generation;
};

class LiveTurn {
 public:
  static constexpr size_t kEventCapacity = 4096;

  // Identity, fixed at start.
  std::string id;
  std::string token;
  std::filesystem::path workdir;
  std::optional<std::string> session_key;
  TurnCommitValues commit;
  bool tools_enabled = false;
  std::optional<std::string> forced_tool;
  std::vector<ClientTool> tools;
  std::optional<std::string> archive_key;

  std::atomic<bool> finished{false};
  std::atomic<int64_t> last_activity_ms{0};

  // Under `mu`.
  std::mutex mu;
  TurnPhase phase = TurnPhase::running;
  bool ended = false;
  bool aborted = false;
  std::optional<std::string> abort_reason;
  pid_t pid = 0;
  std::vector<std::string> pending_ids;
  std::map<std::string, std::shared_ptr<ToolWaiter>> waiters;
  bool awaiting_tool_results = false;
  bool tool_results_delivered = false;
  std::string text;
  std::optional<std::string> conversation_id;
  json::value usage = nullptr;
  json::value usage_baseline = nullptr;
  std::chrono::steady_clock::time_point abort_time{};

  // Under `ledger_mu`.
  std::mutex ledger_mu;
  std::vector<LedgerEntry> ledger;

  // Events. The queue is bounded: a producer waits for room (back-pressure on the agent's
  // output pipe) and drops events once the turn has ended or been aborted.
  bool send_event(TurnEvent ev);
  // Front first, then the queue; waits up to `timeout`. nullopt: timeout or end of stream
  // (`*end` tells which).
  std::optional<TurnEvent> next_event(std::chrono::milliseconds timeout, bool* end = nullptr);
  void push_front_event(TurnEvent ev);
  void close_events();

  void mark_finished();
  // True when finished within `timeout`.
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<TurnEvent> events_;
  bool closed_ = false;
  std::mutex fin_mu_;
  std::condition_variable fin_cv_;
};

// Records the first reason, ends the turn, fails every waiting tool call and sends
// SIGTERM to the agent's process group (unless it had already ended). Never waits.
void abort_live_turn(LiveTurn& turn, const std::string& reason);

// Aborts the turn when destroyed while armed ("client disconnected").
class TurnAbortGuard {
 public:
  explicit TurnAbortGuard(std::shared_ptr<LiveTurn> turn) : turn_(std::move(turn)) {}
  ~TurnAbortGuard() {
    if (armed_ && turn_) abort_live_turn(*turn_, "client disconnected");
  }
  TurnAbortGuard(const TurnAbortGuard&) = delete;
  TurnAbortGuard& operator=(const TurnAbortGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<LiveTurn> turn_;
  bool armed_ = true;
};

// Sends `signal` to the process group of `pid`, falling back to its current group, then to it alone.
void signal_agent_group(pid_t pid, int signal);

}  // namespace bridge
