// SurfaceActivity: what each tab is doing right now (working, waiting for the user, failed,
// done or idle), merged from the app's own native turns, external agent sessions, native
// turns the control endpoint runs in the background, the status escapes agents print in the
// app's terminals, and what zuzi reports of the tabs mirrored from it. Main thread only;
// assigning an equal value is silent, so the periodic refreshes redraw nothing needlessly.
//
//   SurfaceActivity activity;
//   activity.noteExternal(tab, /*busy*/ true, /*waiting*/ false);
//   auto state = activity.state(tab, workspace, host, conversation);
#pragma once

#include "app/terminal/terminal_host.hpp"
#include "base/observer.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velinto::control {

class SurfaceActivity {
 public:
  enum class State { working, waiting, error, done, idle };
  static std::string_view text(State state);
  // Exactly the five texts; anything else is none.
  static std::optional<State> fromText(std::string_view text);

  // What the window's conversation says of its own native turns.
  struct Conversation {
    std::set<std::string> nativeBusySurfaces;
    std::optional<std::string> boundSurface;
    bool busy = false;
  };

  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) const { return changed_.subscribe(std::move(f)); }

  // Surface and workspace ids are upper-case UUID texts.
  State state(const std::string& surface, const std::optional<std::string>& workspace,
              const terminal::TerminalHost& host, const Conversation* conversation = nullptr) const;
  bool workspaceIsWorking(const std::string& workspace, const std::vector<std::string>& surfaces,
                          const terminal::TerminalHost& host, const Conversation* conversation = nullptr) const;

  void noteExternal(const std::string& surface, bool busy, bool waiting);
  void setBackgroundNative(const std::string& surface, bool running);
  void forget(const std::string& surface);
  void clearSurfaceBusy(const std::string& surface);
  // What a zuzi refresh found; reset to empty when zuzi is absent.
  void setZUzi(std::set<std::string> workingWorkspaces, std::map<std::string, State> surfaceStates,
               std::set<std::string> knownSurfaces, bool perSurfaceAvailable);

  const std::set<std::string>& externalBusy() const { return externalBusy_; }
  const std::set<std::string>& externalWaiting() const { return externalWaiting_; }
  const std::set<std::string>& backgroundNative() const { return backgroundNative_; }
  const std::map<std::string, State>& zuziSurfaceStates() const { return zuziSurfaceStates_; }

  // A program status text: working, waiting, error or done; none for any other text.
  static std::optional<State> fromProgramStatus(std::string_view status);

 private:
  template <typename T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    changed_.emit();
  }
  void setMember(std::set<std::string>& set, const std::string& surface, bool member);

  std::set<std::string> externalBusy_;
  std::set<std::string> externalWaiting_;
  std::set<std::string> backgroundNative_;
  std::set<std::string> zuziWorking_;
  std::map<std::string, State> zuziSurfaceStates_;
  std::set<std::string> zuziKnownSurfaces_;
  bool zuziPerSurfaceAvailable_ = false;
  mutable base::Signal<> changed_;  // subscribing does not change the activity
};

}  // namespace velinto::control
