// The view state of the GPU queue card: who holds the GPU lock and for how long, up to four
// waiting jobs with how long each has waited, up to five GPU users outside the queue, and
// the button that installs the lock tool for other terminals. Reads run on worker threads
// every 2 seconds while the card is shown; results are stored on the main executor.
//
//   GpuQueueCard card(mainExecutor);
//   auto sub = card.onChanged([&] { redraw(card.statusPill(), card.queue()); });
//   card.show();    // starts refreshing; hide() stops it
//   card.install(); // notice: "Installed in ~/.local/bin" or the error
//
// The card builds at most four waiting tiles, one overflow count and five outside capsules
// however long the queue is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control/gpu_queue.hpp"
#include "app/workspace/gpu_lock_installer.hpp"
#include "base/executor.hpp"
#include "base/observer.hpp"

namespace velinto::workspace {

class GpuQueueCard {
 public:
  using Snapshot = control::GpuQueueSnapshot;
  using Entry = control::GpuQueueEntry;
  using Clock = std::chrono::system_clock;

  // The blocking reads, each run on a worker thread; tests give their own.
  struct Services {
    std::function<Snapshot()> readSnapshot = [] { return Snapshot::read(); };
    std::function<GpuLockInstaller::State()> readInstallState = [] { return GpuLockInstaller::state(); };
    std::function<void()> install = [] { GpuLockInstaller::install(); };
    std::chrono::milliseconds period{2000};
  };

  enum class Tint { green, amber, accent };
  struct Pill {
    std::string text;  // "Free", "Running", "3 waiting"
    Tint tint;
    friend bool operator==(const Pill&, const Pill&) = default;
  };
  struct Tile {
    Entry entry;
    std::optional<int> index;  // none for the holder, else the queue position from 1
    std::string detail;        // "held 3m 12s · PID 4242", "waiting 45s · PID 5120", "PID 7"
    Tint tint;                 // amber for the holder, accent for a waiting entry
  };
  struct Queue {
    std::optional<Tile> holder;  // none: the free row
    std::vector<Tile> waiting;   // at most four
    std::optional<int> overflow; // "+N" when five or more wait
    std::vector<Entry> outside;  // at most five
  };

  explicit GpuQueueCard(base::Executor& main);  // the real reads and install
  GpuQueueCard(base::Executor& main, Services services);
  ~GpuQueueCard();
  GpuQueueCard(const GpuQueueCard&) = delete;
  GpuQueueCard& operator=(const GpuQueueCard&) = delete;

  // Starts the refresh: the install state once, then a snapshot every period. A card shown
  // again starts afresh; hide() stops it (a read in flight is dropped).
  void show();
  void hide();
  // Clears the notice and installs on a worker thread; each press runs its own install.
  void install();

  const Snapshot& snapshot() const { return snapshot_; }
  GpuLockInstaller::State installState() const { return installState_; }
  const std::optional<std::string>& notice() const { return notice_; }
  Clock::time_point now() const { return now_; }
  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

  Pill statusPill() const;
  Queue queue() const;
  // "Install Lock Command" (missing), "Update Lock Command" (different), else none.
  std::optional<std::string> installButtonLabel() const;

  static std::string detail(const Entry& entry, bool holding, std::optional<double> heldSeconds, Clock::time_point now);
  // 45s, 1m 0s, 26h 5m: whole seconds, negative counted as 0.
  static std::string duration(double seconds);

  // Applies a new snapshot read at `readAt` (the refresh's step on the main executor).
  void applySnapshot(Snapshot snapshot, Clock::time_point readAt);

 private:
  struct Shared;
  void runWorker(std::function<void()> body);

  base::Executor& main_;
  Services services_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<struct RefreshRun> run_;

  Snapshot snapshot_;
  GpuLockInstaller::State installState_ = GpuLockInstaller::State::unavailable;
  std::optional<std::string> notice_;
  Clock::time_point now_ = Clock::now();
  base::Signal<> changed_;
};

}  // namespace velinto::workspace
