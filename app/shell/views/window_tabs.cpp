#include "window_tabs.hpp"

#include "app/terminal/views/terminal_surface.hpp"
#include "main_window.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QTabWidget>

#include <stdexcept>

namespace velinto::shell::views {

using terminal::views::TerminalSurface;

WindowTabs::WindowTabs(MainWindow& window, terminal::TerminalHost& host, std::string workspaceId)
    : window_(window), host_(host), workspaceId_(std::move(workspaceId)) {
  changed_ = host_.onChanged([this] { sync(); });
  output_ = host_.onOutput([this](const std::string& id) {
    if (auto* view = viewFor(id)) view->outputArrived();
  });
  window_.onTabClosing = [this](QWidget* content) {
    for (auto it = views_.begin(); it != views_.end(); ++it) {
      if (it->second != content) continue;
      std::string id = it->first;
      views_.erase(it);
      host_.terminate(id);
      return;
    }
  };
}

WindowTabs::~WindowTabs() { window_.onTabClosing = nullptr; }

std::optional<std::string> WindowTabs::openTerminal(const std::optional<terminal::TerminalHost::Command>& command) {
  try {
    auto id = host_.launchTerminal(workspaceId_, std::nullopt, {}, {}, {}, command);
    addView(id);
    return id;
  } catch (const std::exception& e) {
    QMessageBox::warning(&window_, "Velinto", QString::fromStdString(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> WindowTabs::openPi() {
  try {
    auto id = host_.launchPi(workspaceId_, std::nullopt, {}, {}, {});
    addView(id);
    return id;
  } catch (const std::exception& e) {
    QMessageBox::warning(&window_, "Velinto", QString::fromStdString(e.what()));
    return std::nullopt;
  }
}

TerminalSurface* WindowTabs::viewFor(const std::string& surfaceId) const {
  auto it = views_.find(surfaceId);
  return it == views_.end() ? nullptr : it->second;
}

std::vector<std::string> WindowTabs::surfaceIds() const {
  std::vector<std::string> ids;
  for (int i = 0; i < window_.tabs()->count(); ++i)
    for (const auto& [id, view] : views_)
      if (view == window_.tabs()->widget(i)) ids.push_back(id);
  return ids;
}

std::optional<std::string> WindowTabs::currentSurface() const {
  for (const auto& [id, view] : views_)
    if (view == window_.tabs()->currentWidget()) return id;
  return std::nullopt;
}

void WindowTabs::closeSurfaces(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (views_.contains(id)) host_.terminate(id);  // sync() then removes the tab
}

std::optional<std::string> WindowTabs::openInFolder(bool pi, const std::filesystem::path& folder, bool focus,
                                                     std::string& error) {
  try {
    auto id = pi ? host_.launchPi(workspaceId_, folder, {}, {}, {})
                 : host_.launchTerminal(workspaceId_, folder, {}, {}, {}, std::nullopt);
    addView(id, focus);
    return id;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

void WindowTabs::addView(const std::string& id, bool focus) {
  if (views_.contains(id)) return;
  auto ring = host_.ring(id);
  if (!ring) return;
  auto renderer = std::make_shared<terminal::TerminalRenderer>(ring);
  auto* view = new TerminalSurface(
      renderer, {.send = [this, id](const std::string& bytes) { return host_.send(bytes, id); },
                 .resize = [this, id](int rows, int cols) {
                   host_.resize(id, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
                 }});
  views_[id] = view;
  QWidget* previous = window_.tabs()->currentWidget();
  window_.addTab(view, titleFor(*host_.surface(id)));
  if (!focus && previous) {
    window_.tabs()->setCurrentWidget(previous);
    previous->setFocus();
  }
}

QString WindowTabs::titleFor(const terminal::OwnedSurface& s) const {
  QString title = QString::fromStdString(s.title);
  if (auto it = host_.programStatuses().find(s.id); it != host_.programStatuses().end())
    title += QString::fromStdString(" · " + it->second.state);
  return title;
}

void WindowTabs::sync() {
  for (auto it = views_.begin(); it != views_.end();) {
    const terminal::OwnedSurface* s = host_.surface(it->first);
    if (!s) {
      QWidget* view = it->second;
      it = views_.erase(it);
      int index = window_.tabs()->indexOf(view);
      if (index >= 0) window_.tabs()->removeTab(index);
      view->deleteLater();
      continue;
    }
    window_.setTabTitle(it->second, titleFor(*s));
    ++it;
  }
  window_.refreshEmptyState();
}

}  // namespace velinto::shell::views
