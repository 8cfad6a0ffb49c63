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
#include "surface_activity.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velinto::control {

struct ControlWorkspace {
  std::string id;
  std::string title;
  std::vector<std::string> surfaces;  // tab ids in order
};

// What the open tool asks the window for.
struct ControlOpenRequest {
  std::optional<std::string> agent;  // "velinto", "pi" or an external agent kind; none: a terminal
  std::filesystem::path folder;
  std::string workspaceId;
  bool focus = false;
  std::optional<std::pair<std::string, std::string>> model;  // provider, model id
};

// What the window offers the endpoint.
struct ControlWindow {
  std::function<std::vector<ControlWorkspace>()> workspaces;
  std::function<std::optional<std::string>()> selectedWorkspace;
  std::function<std::optional<std::string>()> selectedSurface;
  std::function<void(const std::vector<std::string>&)> closeSurfaces;
  // Opens a tab and returns its id, or none with `error` set (empty: no reason known).
  std::function<std::optional<std::string>(const ControlOpenRequest&, std::string& error)> openSurface;
};

class VelintoControl {
 public:
  // Defers the carriage return that follows a bracketed paste; default: a thread that
  // sleeps 120 ms and then posts to `main`.
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  VelintoControl(terminal::TerminalHost& host, base::Executor& main, Later later = {});
  ~VelintoControl();
  VelintoControl(const VelintoControl&) = delete;
  VelintoControl& operator=(const VelintoControl&) = delete;

  void setWindow(std::optional<ControlWindow> window) { window_ = std::move(window); }
  // The tabs' activity the listing reports; without one, only what the terminals reported.
  void setActivity(const SurfaceActivity* activity) { activity_ = activity; }

  ToolResult execute(const ToolCall& call);
  // Every tool, with the answer given to `reply` on the main thread: at once, or (opening a
  // tab with a first message) after the new agent is ready and the message is sent.
  void execute(const ToolCall& call, std::function<void(ToolResult)> reply);
  // How long a new tab's first message waits for its agent's conversation socket.
  void setReadinessDeadline(std::chrono::milliseconds deadline) { readinessDeadline_ = deadline; }

  // The tool definitions of tools/list, as a JSON array.
  static std::string toolDefinitionsJson();

  // The tabs whose agent has finished its work, in window order: a tab whose last status
  // says done or error, or an agent tab that reports no work. A plain shell that never
  // reported a status is not finished. Main thread.
  std::vector<std::string> finishedSurfaces() const;

 private:
  std::string resolve(const void* argument) const;  // boost::json::value*
  // Sends text to a pi or terminal tab; the send result as JSON text. Throws CommandFailure.
  std::string sendText(std::string text, const std::string& id);
  void open(const ToolCall& call, std::function<void(ToolResult)> reply);
  void waitUntilReady(const std::string& id, std::chrono::steady_clock::time_point deadline, std::function<void()> then);
  struct Impl;
  terminal::TerminalHost& host_;
  base::Executor& main_;
  Later later_;
  std::optional<ControlWindow> window_;
  const SurfaceActivity* activity_ = nullptr;
  SurfaceActivity ownActivity_;
  const SurfaceActivity& activity() const { return activity_ ? *activity_ : ownActivity_; }
  std::chrono::milliseconds readinessDeadline_{20000};
  // Deferred work runs only while this control lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  class Deferrals;
  std::unique_ptr<Deferrals> deferrals_;
};

}  // namespace velinto::control
