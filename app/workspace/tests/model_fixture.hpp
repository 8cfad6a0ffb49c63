// A workspace model on an io_context, with its defaults and agent folders in a temporary
// folder and a real terminal host that restores the tab records a test hands it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/workspace/workspace_model.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::workspace::testing {

// "00000000-0000-4000-8000-0000000000" + two hex digits: readable ids for tests.
inline base::Uuid U(const char* tail) {
  return *base::Uuid::parse(std::string("00000000-0000-4000-8000-0000000000") + tail);
}

// The same for a number below 256.
inline base::Uuid N(int i) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%02X", i & 0xFF);
  return U(tail);
}

struct ModelFixture {
  base::testing::ScopedTempDir dir{"workspace-model"};
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  std::vector<OwnedSurface> records;
  std::optional<std::string> stored;
  std::unique_ptr<settings::DefaultsStore> defaults;
  std::unique_ptr<WorkspaceModel> model;
  OrganizationProfile profile;
  WorkspaceServices services;

  ModelFixture() {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    std::filesystem::create_directories(dir / "agent");
    profile.id = U("F1");
    profile.name = "Personal";
    profile.agentDir = (dir / "agent").string();
  }

  // A native conversation tab of the visible profile's agent folder in `workspace`, with a
  // journal on disk so the host restores and persists it.
  OwnedSurface tab(const base::Uuid& id, const base::Uuid& workspace, const std::string& title = "tab") const {
    OwnedSurface s;
    s.nativeSessionId = id.str();
    s.nativeSessionFile = (dir / "agent" / (id.str() + ".jsonl")).string();
    base::testing::write_file(*s.nativeSessionFile, "");
    s.id = id.str_upper();
    s.workspaceId = workspace.str_upper();
    s.title = title;
    s.agentDir = profile.agentDir;
    return s;
  }

  // Builds the model with `records` as the host's restored tabs, shows `profile`, publishes.
  WorkspaceModel& make(bool show = true) {
    stored = terminal::encodeSurfaces(records);
    defaults = std::make_unique<settings::DefaultsStore>();
    terminal::TerminalHostServices host;
    host.loadSurfaces = [this] { return stored; };
    host.saveSurfaces = [this](const std::string& s) { stored = s; };
    model = std::make_unique<WorkspaceModel>(*main, *defaults, host, services);
    if (show) {
      model->setVisibleProfile(profile);
      model->publishWorkspaces();
    }
    return *model;
  }

  // Runs main-executor work until `condition` holds.
  template <typename F>
  bool runUntil(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
};

inline Workspace mirrored(const base::Uuid& id, const std::string& title, std::vector<base::Uuid> tabs,
                          bool selected = false) {
  Workspace w{id, title, selected, {Pane{}}};
  for (const auto& t : tabs) w.panes.front().surfaces.push_back(Surface{t, "zuzi tab", "terminal", false});
  return w;
}

inline std::vector<std::string> titles(const std::vector<Workspace>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.title);
  return out;
}

inline std::vector<base::Uuid> tabIds(const Workspace& w) {
  std::vector<base::Uuid> out;
  for (const auto& s : w.surfaces()) out.push_back(s.id);
  return out;
}

}  // namespace velinto::workspace::testing
