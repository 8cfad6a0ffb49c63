// The window's life cycle without drawing: the work it starts when first shown, the work
// it re-runs whenever a key changes, its periodic loops, and its answers to the app's
// notifications. Everything here runs on the main executor; a loop's own work runs
// elsewhere (the hooks start it and report back), so a pass costs the main executor only
// the bookkeeping.
//
//   WindowLifeCycle life(state, *timers, hooks);
//   life.start();                                   // when the window first shows
//   life.updateKeys(telemetryKey, conversationKey); // after every change the window sees
//   life.receive("velinto.toggleSettings");
//
// The loops: settings every 2 s, the control pass every 2 s (zuzi activity on the first
// pass and every third), telemetry every 3 s while meters are needed (refreshing only
// while the app is active). A keyed task restarts only when its key's text changes.
#pragma once

#include "app/conversation/main_timers.hpp"
#include "app/window/window_state.hpp"
#include "base/cancel.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::window {

// Work that belongs to one key: a change of the key cancels the running work and starts
// it again for the new key; setting an equal key does nothing.
class KeyedTask {
 public:
  using Work = std::function<void(const std::string& key, const base::CancelToken& cancel)>;
  explicit KeyedTask(Work work) : work_(std::move(work)) {}
  ~KeyedTask() { stop(); }
  KeyedTask(const KeyedTask&) = delete;
  KeyedTask& operator=(const KeyedTask&) = delete;

  void update(const std::string& key);
  void stop();  // cancels the running work and forgets the key
  const std::optional<std::string>& key() const { return key_; }

 private:
  Work work_;
  std::optional<std::string> key_;
  base::CancelToken cancel_;
};

// A pass every `period` until stopped. A pass gets its number (0 first) and a function to
// call when its work is done (on the main executor); the next wait starts only then, so
// passes never overlap. The first pass runs at start.
class PeriodicLoop {
 public:
  using Pass = std::function<void(int pass, std::function<void()> done)>;
  PeriodicLoop(conversation::MainTimers& timers, std::chrono::milliseconds period, Pass pass);
  ~PeriodicLoop() { stop(); }
  PeriodicLoop(const PeriodicLoop&) = delete;
  PeriodicLoop& operator=(const PeriodicLoop&) = delete;

  void start();
  void stop();
  bool running() const { return running_ != nullptr; }

 private:
  struct Run;
  void runPass(const std::shared_ptr<Run>& run);

  conversation::MainTimers& timers_;
  std::chrono::milliseconds period_;
  Pass pass_;
  std::shared_ptr<Run> running_;
};

// The telemetry key: whether meters are needed, the selected tab and the agent's process.
std::string telemetryKey(bool metersNeeded, const std::optional<std::string>& surface, std::optional<int> pid);

struct WindowLifeCycleHooks {
  // Reads the agent settings file again when it changed (off the main executor).
  std::function<void(std::function<void()> done)> syncSettings;
  // One control pass: work lanes and session titles, with zuzi activity when asked.
  std::function<void(bool withZUziActivity, std::function<void()> done)> controlPass;
  // Refreshes process telemetry for the agent's process.
  std::function<void(std::optional<int> pid, base::CancelToken cancel, std::function<void()> done)> refreshTelemetry;
  // Binds the conversation to the selected tab; `cancel` is raised when the key moves on.
  std::function<void(const base::CancelToken& cancel)> bindConversation;
  // Whether the app is the active one (telemetry pauses while it is not).
  std::function<bool()> appIsActive;
  // Opens the settings on a given tab ("general" for the sync settings).
  std::function<void(std::string_view tab)> requestSettingsTab;
};

class WindowLifeCycle {
 public:
  struct Periods {
    std::chrono::milliseconds settings{2000};
    std::chrono::milliseconds control{2000};
    std::chrono::milliseconds telemetry{3000};
  };

  WindowLifeCycle(WindowState& state, conversation::MainTimers& timers, WindowLifeCycleHooks hooks,
                  Periods periods);
  WindowLifeCycle(WindowState& state, conversation::MainTimers& timers, WindowLifeCycleHooks hooks)
      : WindowLifeCycle(state, timers, std::move(hooks), Periods{}) {}
  ~WindowLifeCycle();
  WindowLifeCycle(const WindowLifeCycle&) = delete;
  WindowLifeCycle& operator=(const WindowLifeCycle&) = delete;

  // The window showed: the settings and control loops start.
  void start();
  // The window went away: every loop and keyed task is cancelled.
  void stop();
  bool started() const { return started_; }

  // The keys as the window sees them now; work restarts only for a key that changed.
  // The telemetry key says whether meters are needed and for which process.
  void updateKeys(bool metersNeeded, const std::optional<std::string>& surface, std::optional<int> pid,
                  const std::string& conversationKey);

  // A notification posted to every window; false for a name the window does not take.
  bool receive(std::string_view name);

  // The window's width, for the pane rule (a narrow window hides the inspector when it
  // leaves the chat).
  void setWindowWidth(double width) { width_ = width; }
  // Raised whenever the chat pane comes back, so the native model readiness is read again.
  int nativeModelRefresh() const { return nativeModelRefresh_; }
  int controlPasses() const { return controlPasses_; }

 private:
  void paneChanged(CenterPane pane);

  WindowState& state_;
  conversation::MainTimers& timers_;
  WindowLifeCycleHooks hooks_;
  Periods periods_;
  bool started_ = false;
  double width_ = 0;
  int nativeModelRefresh_ = 0;
  int controlPasses_ = 0;
  CenterPane lastPane_;
  std::optional<int> telemetryPid_;
  bool metersNeeded_ = false;
  std::unique_ptr<PeriodicLoop> settingsLoop_, controlLoop_, telemetryLoop_;
  KeyedTask telemetry_, conversation_;
  base::Subscription stateChanged_;
};

}  // namespace velinto::window
