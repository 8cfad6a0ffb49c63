#include "app/workspace/gpu_queue_card.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velinto::workspace {

// One showing of the card: its refresh thread stops once this is cancelled.
struct RefreshRun {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    wake.notify_all();
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  // Sleeps for `period` unless cancelled first; answers whether the run goes on.
  bool sleepFor(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, period, [&] { return cancelled; });
    return !cancelled;
  }
};

// Worker threads report back through here, and only while the card lives.
struct GpuQueueCard::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  int workers = 0;
  base::Executor* main = nullptr;
  GpuQueueCard* card = nullptr;  // read and cleared on the main executor only

  static void post(const std::shared_ptr<Shared>& self, std::function<void(GpuQueueCard&)> work) {
    std::lock_guard lock(self->mutex);
    if (!self->main) return;
    self->main->post([self, work = std::move(work)] {
      if (self->card) work(*self->card);
    });
  }
};

GpuQueueCard::GpuQueueCard(base::Executor& main) : GpuQueueCard(main, Services{}) {}

GpuQueueCard::GpuQueueCard(base::Executor& main, Services services)
    : main_(main), services_(std::move(services)), shared_(std::make_shared<Shared>()) {
  shared_->main = &main_;
  shared_->card = this;
}

GpuQueueCard::~GpuQueueCard() {
  hide();
  std::unique_lock lock(shared_->mutex);
  shared_->main = nullptr;
  shared_->card = nullptr;
  shared_->idle.wait(lock, [&] { return shared_->workers == 0; });
}

void GpuQueueCard::runWorker(std::function<void()> body) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->workers;
  }
  std::thread([shared = shared_, body = std::move(body)] {
    body();
    std::lock_guard lock(shared->mutex);
    if (--shared->workers == 0) shared->idle.notify_all();
  }).detach();
}

void GpuQueueCard::show() {
  if (run_) return;
  auto run = std::make_shared<RefreshRun>();
  run_ = run;
  runWorker([shared = shared_, run, services = services_] {
    const auto state = services.readInstallState();
    Shared::post(shared, [run, state](GpuQueueCard& card) {
      if (run->isCancelled()) return;
      card.installState_ = state;
      card.changed_.emit();
    });
    while (!run->isCancelled()) {
      Snapshot snapshot = services.readSnapshot();
      Shared::post(shared, [run, snapshot = std::move(snapshot)](GpuQueueCard& card) mutable {
        if (!run->isCancelled()) card.applySnapshot(std::move(snapshot), Clock::now());
      });
      if (!run->sleepFor(services.period)) break;
    }
  });
}

void GpuQueueCard::hide() {
  if (run_) run_->cancel();
  run_.reset();
}

void GpuQueueCard::install() {
  notice_.reset();
  changed_.emit();
  runWorker([shared = shared_, services = services_] {
    try {
      services.install();
      const auto state = services.readInstallState();
      Shared::post(shared, [state](GpuQueueCard& card) {
        card.installState_ = state;
        card.notice_ = "Installed in ~/.local/bin";
        card.changed_.emit();
      });
    } catch (const std::exception& e) {
      Shared::post(shared, [message = std::string(e.what())](GpuQueueCard& card) {
        card.notice_ = message;
        card.changed_.emit();
      });
    }
  });
}

void GpuQueueCard::applySnapshot(Snapshot snapshot, Clock::time_point readAt) {
  if (!(snapshot == snapshot_)) snapshot_ = std::move(snapshot);
  now_ = readAt;  // waiting times move on even when the queue did not change
  changed_.emit();
}

GpuQueueCard::Pill GpuQueueCard::statusPill() const {
  if (!snapshot_.holder) return {"Free", Tint::green};
  if (!snapshot_.waiting.empty()) return {std::to_string(snapshot_.waiting.size()) + " waiting", Tint::amber};
  return {"Running", Tint::amber};
}

GpuQueueCard::Queue GpuQueueCard::queue() const {
  Queue q;
  if (snapshot_.holder) {
    q.holder = Tile{*snapshot_.holder, std::nullopt, detail(*snapshot_.holder, true, snapshot_.heldSeconds, now_), Tint::amber};
    const std::size_t shown = std::min<std::size_t>(snapshot_.waiting.size(), 4);
    for (std::size_t i = 0; i < shown; ++i) {
      const Entry& e = snapshot_.waiting[i];
      q.waiting.push_back(Tile{e, static_cast<int>(i + 1), detail(e, false, std::nullopt, now_), Tint::accent});
    }
    if (snapshot_.waiting.size() >= 5) q.overflow = static_cast<int>(snapshot_.waiting.size() - 4);
  }
  for (std::size_t i = 0; i < snapshot_.outside.size() && i < 5; ++i) q.outside.push_back(snapshot_.outside[i]);
  return q;
}

std::optional<std::string> GpuQueueCard::installButtonLabel() const {
  if (installState_ == GpuLockInstaller::State::missing) return "Install Lock Command";
  if (installState_ == GpuLockInstaller::State::different) return "Update Lock Command";
  return std::nullopt;
}

std::string GpuQueueCard::detail(const Entry& entry, bool holding, std::optional<double> heldSeconds, Clock::time_point now) {
  std::optional<double> seconds;
  if (holding) {
    seconds = heldSeconds;
  } else if (entry.since) {
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    seconds = nowSeconds - static_cast<double>(*entry.since);
  }
  const std::string pid = "PID " + std::to_string(entry.pid);
  if (!seconds) return pid;
  return std::string(holding ? "held " : "waiting ") + duration(*seconds) + " \u00B7 " + pid;
}

std::string GpuQueueCard::duration(double seconds) {
  long long s = std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0;
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

}  // namespace velinto::workspace
