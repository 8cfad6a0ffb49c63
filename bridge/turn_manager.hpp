// The turn manager: admission against the running and queued limits, the registry of live
// turns (by id, by per-turn MCP token, by open client tool call), per-session locks, the
// agent launch with its supervisor thread, and the maintenance loop (idle reaper, prune).
//
//   auto tm = TurnManager::create(config, store);
//   auto turn = tm->start_live_turn(plan, request);   // Result-like: turn or ErrorAnswer
//   tm->shutdown_live_turns("bridge shutting down");
#pragma once

#include "bridge/live_turn.hpp"
#include "bridge/prompt.hpp"
#include "bridge/sticky_store.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace bridge {

struct TurnManagerConfig {
  std::string backend = "agy";
  std::string cli_bin = "agy";
  std::filesystem::path work_dir{}, state_dir{}, archive_dir{};
  std::string mcp_base_url{};
  std::string account = "velinto-local";
  std::string auth_token{};  // kept out of the agents' environment
  uint64_t max_inflight = 6, max_queue = 32, print_timeout = 1800, tool_wait_timeout = 900;
  double session_ttl = 172800;
};

class TurnManager;

// One of the running-turn slots, held from admission until a turn takes it over; dropped
// unused, it goes back to the next request in the queue.
class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  AdmissionSlot(AdmissionSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  AdmissionSlot& operator=(AdmissionSlot&& other) noexcept;
  ~AdmissionSlot();
  bool held() const { return owner_ != nullptr; }

 private:
  friend class TurnManager;
  explicit AdmissionSlot(TurnManager* owner) : owner_(owner) {}
  TurnManager* owner_ = nullptr;
};

class TurnManager : public std::enable_shared_from_this<TurnManager> {
 public:
  static std::shared_ptr<TurnManager> create(TurnManagerConfig config, std::shared_ptr<StickyStore> store);
  ~TurnManager();

  const TurnManagerConfig& config() const { return config_; }
  StickyStore& store() { return *store_; }
  std::shared_ptr<StickyStore> store_ptr() { return store_; }

  // Admission against the running and queued limits, before any costly preparation of the
  // turn. Errors: 429 queue full, 503 shutting down, 499 the client left while queued.
  std::variant<AdmissionSlot, ErrorAnswer> admit(const TurnRequest& request);
  // Launch and registration with a slot from admit(). Errors: 500/502 launch.
  std::variant<std::shared_ptr<LiveTurn>, ErrorAnswer> start_live_turn(const TurnPlan& plan, const TurnRequest& request,
                                                                       AdmissionSlot slot);
  // admit() and then start_live_turn().
  std::variant<std::shared_ptr<LiveTurn>, ErrorAnswer> start_live_turn(const TurnPlan& plan, const TurnRequest& request);

  // Registry.
  std::shared_ptr<LiveTurn> lookup_turn(const std::string& token);
  bool register_tool_call(const std::string& call_id, const LiveTurn& turn);
  void forget_tool_call(const std::string& call_id);
  std::shared_ptr<LiveTurn> find_session_turn(const std::string& session_key);
  std::shared_ptr<LiveTurn> find_tool_call_turn(const std::string& call_id);
  std::shared_ptr<std::mutex> session_lock(const std::string& session_key);
  void sweep_stale_turn_folders();
  void abort_live_turns(const std::vector<std::shared_ptr<LiveTurn>>& turns, const std::string& reason);
  void shutdown_live_turns(const std::string& reason);

  struct Counts {
    uint64_t inflight, queued, active_turns, suspended_tool_calls;
  };
  Counts counts();

  // Starts the maintenance thread (every 30 s: idle reaper; every 600 s: locks, folders, prune).
  void start_maintenance(std::function<void()> prune);
  void stop_maintenance();

  // Called by a turn's supervisor when it is over.
  void release_live_turn(const std::string& turn_id);

 private:
  explicit TurnManager(TurnManagerConfig config, std::shared_ptr<StickyStore> store);
  void supervise(std::shared_ptr<LiveTurn> turn, struct TurnProcess* proc);
  void maintenance_loop(std::function<void()> prune);
  friend class AdmissionSlot;
  void give_back_slot();

  TurnManagerConfig config_;
  std::shared_ptr<StickyStore> store_;

  std::mutex admission_mu_;
  std::condition_variable admission_cv_;
  uint64_t inflight_ = 0;
  std::atomic<uint64_t> queued_{0};
  bool shutting_down_ = false;

  std::mutex registry_mu_;
  std::map<std::string, std::shared_ptr<LiveTurn>> turns_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::string> tool_calls_;
  std::map<std::string, std::shared_ptr<std::mutex>> session_locks_;

  std::mutex maint_mu_;
  std::condition_variable maint_cv_;
  bool maint_stop_ = false;
  std::thread maint_thread_;
};

}  // namespace bridge
