// VelintoControl: the control endpoint's tools. Agents in the app's tabs, the `velinto`
// command and other clients list the window's workspaces and tabs, read what a tab shows,
// send text to a tab and close tabs. Every call answers one text and an error flag: the
// result object as indented JSON with sorted keys, or one sentence. Main thread only.
//
//   VelintoControl control(host);
//   control.setWindow(window);                        // none: "Velinto's window is not ready."
//   auto r = control.execute({"velinto_list_surfaces", "{}", caller});
#pragma once

#include "app/terminal/terminal_host.hpp"
#include "control_server.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::control {

struct ControlWorkspace {
  std::string id;
  std::string title;
  std::vector<std::string> surfaces;  // tab ids in order
};

// What the window offers the endpoint.
struct ControlWindow {
  std::function<std::vector<ControlWorkspace>()> workspaces;
  std::function<std::optional<std::string>()> selectedWorkspace;
  std::function<std::optional<std::string>()> selectedSurface;
  std::function<void(const std::vector<std::string>&)> closeSurfaces;
};

class VelintoControl {
 public:
  // Defers the carriage return that follows a bracketed paste; default: a thread that
  // sleeps 120 ms and then posts to `main`.
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  VelintoControl(terminal::TerminalHost& host, base::Executor& main, Later later = {});

  void setWindow(std::optional<ControlWindow> window) { window_ = std::move(window); }

  ToolResult execute(const ToolCall& call);

  // The tool definitions of tools/list, as a JSON array.
  static std::string toolDefinitionsJson();

 private:
  std::string resolve(const void* argument) const;  // boost::json::value*
  struct Impl;
  terminal::TerminalHost& host_;
  base::Executor& main_;
  Later later_;
  std::optional<ControlWindow> window_;
};

}  // namespace velinto::control
