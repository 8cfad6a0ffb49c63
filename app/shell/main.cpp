// velinto: the desktop app. Argument 1 picks the mode: `--control` (client of the running
// app's control endpoint), `--port` (headless session conversion) or the window.
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/shell/launch.hpp"
#include "app/shell/views/app_delegate.hpp"
#include "app/shell/views/main_window.hpp"
#include "app/shell/views/window_tabs.hpp"
#include "app/settings/account_host.hpp"
#include "app/settings/defaults_store.hpp"
#include "app/window/window_state.hpp"
#include "app/workspace/workspace_model.hpp"
#include "app/settings/keychain.hpp"
#include "app/terminal/brisel_daemon.hpp"
#include "app/terminal/terminal_host.hpp"
#include "app/control/control_client.hpp"
#include "app/control/control_server.hpp"
#include "app/control/control_support.hpp"
#include "app/control/surface_activity.hpp"
#include "app/control/velinto_control.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "base/xdg.hpp"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <cstdlib>
#include <iostream>

namespace {

constexpr const char* kHelp =
    "velinto: the Velinto desktop app, a workspace for coding agents.\n"
    "\n"
    "usage:\n"
    "  velinto                                   open the window\n"
    "  velinto --control <tool> [options]        drive the running app (see velinto --control help)\n"
    "  velinto --port <source-kind> <file|id> <target-kind>\n"
    "                                            convert one agent session to another agent's format\n"
    "\n"
    "With no display it says so; run it under a virtual display with `xvfb-run -a velinto`.\n";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

int runPort(const std::vector<std::string>& args) {
  if (auto unknown = velinto::shell::unknownSourceKindMessage(args[0])) {
    std::fprintf(stderr, "%s\n", unknown->c_str());
    return 1;
  }
  std::fprintf(stderr, "Session conversion is not available in this build of Velinto.\n");
  return 1;
}

int runWindow(int argc, char** argv) {
  if (auto message = velinto::shell::missingDisplayMessage(env)) {
    std::fprintf(stderr, "%s\n", message->c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velinto");
  QApplication::setQuitOnLastWindowClosed(false);  // the quit sequence ends the app
  velinto::qt::kit::applyAppStyle(app);
  auto mainExecutor = velinto::qt::makeQtMainExecutor();

  namespace control = velinto::control;
  const auto supportDir = control::supportDirectory();
  // The endpoint's server exists before the host, so every tab's child gets its own
  // token; the tools reach the host once it exists.
  control::VelintoControl* controlTools = nullptr;
  control::ControlServer controlServer(
      *mainExecutor,
      [&](const control::ToolCall& call, std::function<void(control::ToolResult)> reply) {
        if (controlTools) controlTools->execute(call, std::move(reply));
        else reply({"Velinto's window is not ready.", true});
      });

  velinto::terminal::TerminalHostServices services;
  services.spawn.supportBin = supportDir / "bin";
  services.spawn.controlEnvironment = [&](const std::string& surface) {
    return control::controlEnvironment(supportDir, surface, controlServer.tokenFor(surface));
  };
  services.spawn.canonicalAgentDir = [](const std::optional<std::string>& dir) {
    return velinto::settings::VelintoKeychain::canonicalAgentDir(dir);
  };
  services.beep = [] { QApplication::beep(); };

  // The window works with the personal profile until profiles can be chosen.
  velinto::settings::OrganizationProfile personal;
  personal.id = velinto::settings::OrganizationProfile::defaultPersonalId();
  personal.name = "Personal";

  // The workspace model owns the terminal host; the window draws the model.
  velinto::settings::DefaultsStore defaults;
  // What each tab is doing, for the rail, the control listing and the model's stop actions.
  control::SurfaceActivity activity;
  velinto::workspace::WorkspaceServices workspaceServices;
  workspaceServices.clearSurfaceBusy = [&](const base::Uuid& id) { activity.clearSurfaceBusy(id.str_upper()); };
  velinto::workspace::WorkspaceModel* modelForActivity = nullptr;
  workspaceServices.surfaceState = [&](const base::Uuid& surface, const base::Uuid& workspace) {
    static_assert(static_cast<int>(control::SurfaceActivity::State::idle) ==
                      static_cast<int>(velinto::workspace::ActivityState::idle),
                  "the two enumerations list the same states in the same order");
    return static_cast<velinto::workspace::ActivityState>(
        activity.state(surface.str_upper(), workspace.str_upper(), modelForActivity->host()));
  };
  velinto::workspace::WorkspaceModel model(*mainExecutor, defaults, services, workspaceServices);
  modelForActivity = &model;
  model.setVisibleProfile(personal);
  model.publishWorkspaces();
  velinto::window::WindowState windowState(defaults);
  auto& host = model.host();

  velinto::shell::views::AppDelegate delegate(app);
  velinto::shell::views::MainWindow window([&] { delegate.requestQuit(); });
  velinto::shell::views::WindowTabs tabs(window, model, windowState, personal);
  window.setWorkspaceCreation({[&] { tabs.openPi(); }, [&] { tabs.openTerminal(); }});

  tabs.content().setActivity(&activity);
  control::VelintoControl tools(host, *mainExecutor);
  tools.setActivity(&activity);
  tools.setWindow(control::ControlWindow{
      .workspaces =
          [&] {
            std::vector<control::ControlWorkspace> list;
            for (const auto& w : model.workspaces()) {
              control::ControlWorkspace item{w.id.str_upper(), w.title, {}};
              for (const auto& s : w.surfaces()) item.surfaces.push_back(s.id.str_upper());
              list.push_back(std::move(item));
            }
            return list;
          },
      .selectedWorkspace = [&] { return std::optional<std::string>(tabs.workspaceId()); },
      .selectedSurface =
          [&]() -> std::optional<std::string> {
            if (const auto& id = model.selectedSurface()) return id->str_upper();
            return std::nullopt;
          },
      .closeSurfaces = [&](const std::vector<std::string>& ids) { tabs.closeSurfaces(ids); },
      .openSurface = [&](const control::ControlOpenRequest& request, std::string& error) -> std::optional<std::string> {
        if (request.agent && *request.agent != "pi") {
          error = "The " + *request.agent + " agent cannot be opened in a tab in this build of Velinto.";
          return std::nullopt;
        }
        return tabs.openInFolder(request.agent.has_value(), request.folder, request.workspaceId, request.focus, error);
      }});
  controlTools = &tools;
  if (auto endpoint = controlServer.start(); !endpoint) {
    base::log::warn("Velinto control endpoint unavailable: " + endpoint.error().message);
  } else if (auto written = control::writeControlFile(supportDir, *endpoint, ::getpid()); !written) {
    base::log::warn("Velinto control endpoint unavailable: " + written.error().message);
  } else if (auto installed = control::installCommand(supportDir, std::filesystem::read_symlink("/proc/self/exe"));
             !installed) {
    base::log::warn("Velinto control endpoint unavailable: " + installed.error().message);
  }
  // The control file goes with the app: a stale one would point clients at a dead port.
  delegate.quitSequence().addStep("control endpoint", [&](auto done) {
    control::removeControlFile(supportDir, ::getpid());
    controlServer.stop();
    done();
  });

  // The personal profile's engine
  // daemon is checked (never started: the user runs it) off the GUI thread; the outcome is
  // logged, and the app never stops a daemon.
  velinto::settings::AccountHost account;
  account.setMainExecutor(mainExecutor.get());
  velinto::terminal::BriselDaemons briselDaemons(*mainExecutor);
  account.setBriselPreparer([&](const velinto::settings::OrganizationProfile& profile, auto done) {
    briselDaemons.prepare(profile, std::move(done));
  });
  account.reprobeEcosystem(personal);

  window.show();
  account.prepareBrisel(personal, [&] {
    if (const auto& error = account.briselError()) base::log::warn(*error);
    else base::log::info("Brisel serves the " + personal.name + " profile.");
  });
  // The first tab opens on the next pass of the event loop: the window paints first.
  QTimer::singleShot(0, &window, [&] { tabs.openTerminal(); });
  delegate.finishLaunching();
  int status = app.exec();
  controlTools = nullptr;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
    std::cout << kHelp;
    return 0;
  }
  auto choice = velinto::shell::chooseLaunch(args);
  switch (choice.mode) {
    case velinto::shell::LaunchChoice::Mode::control:
      return velinto::control::runControlClient(choice.args);
    case velinto::shell::LaunchChoice::Mode::portUsage:
      std::fprintf(stderr, "%s\n", velinto::shell::kPortUsage);
      return 2;
    case velinto::shell::LaunchChoice::Mode::port:
      return runPort(choice.args);
    case velinto::shell::LaunchChoice::Mode::window:
      break;
  }
  return runWindow(argc, argv);
}
