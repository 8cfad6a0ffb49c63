#include "window_life_cycle.hpp"

#include "app/window/window_layout.hpp"

namespace velinto::window {

void KeyedTask::update(const std::string& key) {
  if (key_ == key) return;
  cancel_.cancel();
  cancel_ = base::CancelToken();
  key_ = key;
  if (work_) work_(key, cancel_);
}

void KeyedTask::stop() {
  cancel_.cancel();
  cancel_ = base::CancelToken();
  key_.reset();
}

struct PeriodicLoop::Run {
  PeriodicLoop* loop;
  bool stopped = false;
  int pass = 0;
  conversation::TaskRef wait;
};

PeriodicLoop::PeriodicLoop(conversation::MainTimers& timers, std::chrono::milliseconds period, Pass pass)
    : timers_(timers), period_(period), pass_(std::move(pass)) {}

void PeriodicLoop::start() {
  if (running_) return;
  running_ = std::make_shared<Run>(Run{this, false, 0, nullptr});
  runPass(running_);
}

void PeriodicLoop::stop() {
  if (!running_) return;
  auto run = std::move(running_);
  run->stopped = true;
  if (run->wait) run->wait->cancel();
}

void PeriodicLoop::runPass(const std::shared_ptr<Run>& run) {
  const int number = run->pass++;
  pass_(number, [run] {
    if (run->stopped) return;
    PeriodicLoop* loop = run->loop;
    run->wait = loop->timers_.after(loop->period_, [run](bool cancelled) {
      if (cancelled || run->stopped) return;
      run->loop->runPass(run);
    });
  });
}

std::string telemetryKey(bool metersNeeded, const std::optional<std::string>& surface, std::optional<int> pid) {
  return std::string(metersNeeded ? "true" : "false") + "/" + surface.value_or("-") + "/" +
         (pid ? std::to_string(*pid) : "-");
}

WindowLifeCycle::WindowLifeCycle(WindowState& state, conversation::MainTimers& timers, WindowLifeCycleHooks hooks,
                                 Periods periods)
    : state_(state),
      timers_(timers),
      hooks_(std::move(hooks)),
      periods_(periods),
      lastPane_(state.pane()),
      telemetry_([this](const std::string&, const base::CancelToken& cancel) {
        if (telemetryLoop_) telemetryLoop_->stop();
        telemetryLoop_.reset();
        if (!started_ || !metersNeeded_ || !hooks_.refreshTelemetry) return;
        const std::optional<int> pid = telemetryPid_;
        // The first refresh is immediate; later ones wait for an active app.
        telemetryLoop_ = std::make_unique<PeriodicLoop>(
            timers_, periods_.telemetry, [this, pid, cancel](int pass, std::function<void()> done) {
              if (cancel.cancelled()) return;
              const bool active = !hooks_.appIsActive || hooks_.appIsActive();
              if (pass > 0 && !active) return done();
              hooks_.refreshTelemetry(pid, cancel, std::move(done));
            });
        telemetryLoop_->start();
      }),
      conversation_([this](const std::string&, const base::CancelToken& cancel) {
        if (started_ && hooks_.bindConversation) hooks_.bindConversation(cancel);
      }) {
  stateChanged_ = state_.onChanged([this] {
    if (state_.pane() == lastPane_) return;
    lastPane_ = state_.pane();
    paneChanged(lastPane_);
  });
}

WindowLifeCycle::~WindowLifeCycle() { stop(); }

void WindowLifeCycle::start() {
  if (started_) return;
  started_ = true;
  settingsLoop_ = std::make_unique<PeriodicLoop>(timers_, periods_.settings, [this](int, std::function<void()> done) {
    if (hooks_.syncSettings) hooks_.syncSettings(std::move(done));
    else done();
  });
  controlLoop_ = std::make_unique<PeriodicLoop>(timers_, periods_.control, [this](int pass, std::function<void()> done) {
    ++controlPasses_;
    if (hooks_.controlPass) hooks_.controlPass(pass % 3 == 0, std::move(done));
    else done();
  });
  settingsLoop_->start();
  controlLoop_->start();
}

void WindowLifeCycle::stop() {
  started_ = false;
  for (auto* loop : {&settingsLoop_, &controlLoop_, &telemetryLoop_}) {
    if (*loop) (*loop)->stop();
    loop->reset();
  }
  telemetry_.stop();
  conversation_.stop();
}

void WindowLifeCycle::updateKeys(bool metersNeeded, const std::optional<std::string>& surface, std::optional<int> pid,
                                 const std::string& conversationKey) {
  if (!started_) return;
  metersNeeded_ = metersNeeded;
  telemetryPid_ = pid;
  telemetry_.update(telemetryKey(metersNeeded, surface, pid));
  conversation_.update(conversationKey);
}

bool WindowLifeCycle::receive(std::string_view name) {
  const CenterPane pane = state_.pane();
  if (name == "velinto.toggleSettings") {
    state_.setPane(pane == CenterPane::settings ? CenterPane::chat : CenterPane::settings);
  } else if (name == "velinto.openSyncSettings") {
    if (hooks_.requestSettingsTab) hooks_.requestSettingsTab("general");
    state_.setPane(CenterPane::settings);
  } else if (name == "velinto.openMonitor") {
    state_.setPane(CenterPane::monitor);
  } else if (name == "velinto.openGuide") {
    state_.setPane(pane == CenterPane::guide ? CenterPane::chat : CenterPane::guide);
  } else {
    return false;
  }
  return true;
}

void WindowLifeCycle::paneChanged(CenterPane pane) {
  if (pane == CenterPane::chat) {
    ++nativeModelRefresh_;
  } else if (width_ > 0 && width_ <= 760) {  // a narrow window
    state_.setInspectorOverride(false);
  }
}

}  // namespace velinto::window
