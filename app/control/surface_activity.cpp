#include "surface_activity.hpp"

#include <array>
#include <cctype>

namespace velinto::control {

namespace {
constexpr std::array<std::string_view, 5> kTexts = {"working", "waiting", "error", "done", "idle"};
}

std::string_view SurfaceActivity::text(State state) { return kTexts[static_cast<size_t>(state)]; }

std::optional<SurfaceActivity::State> SurfaceActivity::fromText(std::string_view text) {
  for (size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == text) return static_cast<State>(i);
  return std::nullopt;
}

std::optional<SurfaceActivity::State> SurfaceActivity::fromProgramStatus(std::string_view status) {
  std::string s(status);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"working", "running", "busy"})
    if (s == w) return State::working;
  for (const char* w : {"blocked", "waiting", "input", "attention", "prompt"})
    if (s == w) return State::waiting;
  if (s == "error" || s == "failed") return State::error;
  if (s == "done" || s == "complete") return State::done;
  return std::nullopt;
}

SurfaceActivity::State SurfaceActivity::state(const std::string& surface, const std::optional<std::string>& workspace,
                                              const terminal::TerminalHost& host, const Conversation* conversation) const {
  if (conversation) {
    if (conversation->nativeBusySurfaces.contains(surface)) return State::working;
    if (conversation->boundSurface == surface && conversation->busy) return State::working;
  }
  if (externalWaiting_.contains(surface)) return State::waiting;
  if (externalBusy_.contains(surface)) return State::working;
  if (backgroundNative_.contains(surface)) return State::working;
  if (auto it = host.programStatuses().find(surface); it != host.programStatuses().end())
    if (auto s = fromProgramStatus(it->second.state)) return *s;
  // A terminal the app owns never takes zuzi's answer.
  if (host.surface(surface)) return State::idle;
  if (auto it = zuziSurfaceStates_.find(surface); it != zuziSurfaceStates_.end()) return it->second;
  if (zuziKnownSurfaces_.contains(surface)) return State::idle;
  if (!zuziPerSurfaceAvailable_ && workspace && zuziWorking_.contains(*workspace)) return State::working;
  return State::idle;
}

bool SurfaceActivity::workspaceIsWorking(const std::string& workspace, const std::vector<std::string>& surfaces,
                                         const terminal::TerminalHost& host, const Conversation* conversation) const {
  for (const auto& s : surfaces)
    if (state(s, workspace, host, conversation) == State::working) return true;
  if (zuziPerSurfaceAvailable_) return false;
  return zuziWorking_.contains(workspace);
}

void SurfaceActivity::setMember(std::set<std::string>& set, const std::string& surface, bool member) {
  if (set.contains(surface) == member) return;
  if (member) set.insert(surface);
  else set.erase(surface);
  changed_.emit();
}

void SurfaceActivity::noteExternal(const std::string& surface, bool busy, bool waiting) {
  setMember(externalBusy_, surface, busy);
  setMember(externalWaiting_, surface, waiting);
}

void SurfaceActivity::setBackgroundNative(const std::string& surface, bool running) {
  setMember(backgroundNative_, surface, running);
}

void SurfaceActivity::forget(const std::string& surface) {
  setMember(externalBusy_, surface, false);
  setMember(externalWaiting_, surface, false);
  setMember(backgroundNative_, surface, false);
  if (zuziSurfaceStates_.contains(surface)) {
    auto next = zuziSurfaceStates_;
    next.erase(surface);
    assign(zuziSurfaceStates_, std::move(next));
  }
  setMember(zuziKnownSurfaces_, surface, false);
}

void SurfaceActivity::clearSurfaceBusy(const std::string& surface) {
  setMember(externalBusy_, surface, false);
  setMember(externalWaiting_, surface, false);
  setMember(backgroundNative_, surface, false);
  if (auto it = zuziSurfaceStates_.find(surface);
      it != zuziSurfaceStates_.end() && (it->second == State::working || it->second == State::waiting)) {
    auto next = zuziSurfaceStates_;
    next[surface] = State::idle;
    assign(zuziSurfaceStates_, std::move(next));
  }
}

void SurfaceActivity::setZUzi(std::set<std::string> workingWorkspaces, std::map<std::string, State> surfaceStates,
                              std::set<std::string> knownSurfaces, bool perSurfaceAvailable) {
  assign(zuziWorking_, std::move(workingWorkspaces));
  assign(zuziSurfaceStates_, std::move(surfaceStates));
  assign(zuziKnownSurfaces_, std::move(knownSurfaces));
  assign(zuziPerSurfaceAvailable_, perSurfaceAvailable);
}

}  // namespace velinto::control
