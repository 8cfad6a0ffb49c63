// WorkLanes: each workspace's work counted in four lanes (to do, active, test, done), the
// lanes that changed last with an increasing token (so counters can animate the change),
// and a title per tab taken from its session journal. The window's control loop refreshes
// it every 2 seconds. Journals are folded off the main executor and cached by size and
// modification time, so an unchanged journal costs one attribute read per refresh; the
// model announces only real changes.
//
//   WorkLanes lanes(main);
//   auto sub = lanes.onChanged([&] { redrawCounters(); });
//   lanes.refresh({{workspace, {WorkLanes::journal(tab, file), WorkLanes::Counts{1, 0, 0, 0}}}}, done);
#pragma once

#include "base/executor.hpp"
#include "base/observer.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velinto::control {

class WorkLanes {
 public:
  enum class Lane { todo = 0, active = 1, test = 2, done = 3 };
  static std::optional<Lane> laneFromInt(int value);

  struct Counts {
    std::int64_t todo = 0, active = 0, test = 0, done = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  struct JournalSource {
    std::string surface;
    std::filesystem::path file;
  };
  using Source = std::variant<JournalSource, Counts>;
  static Source journal(std::string surface, std::filesystem::path file) {
    return JournalSource{std::move(surface), std::move(file)};
  }
  struct Change {
    std::set<Lane> lanes;
    std::int64_t token = 0;
    friend bool operator==(const Change&, const Change&) = default;
  };

  // "todo", "in_progress", "test" and "done" counted; other texts ignored.
  static Counts counts(const std::vector<std::string>& lanes);
  // Each todo's "lane" (text), "todo" when it has none.
  static Counts counts(const std::vector<boost::json::object>& todos);

  explicit WorkLanes(base::Executor& main);
  ~WorkLanes();
  WorkLanes(const WorkLanes&) = delete;
  WorkLanes& operator=(const WorkLanes&) = delete;

  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

  // Folds the sources off the main executor and applies the result on it; `done` runs on
  // the main executor afterwards. Workspace ids and surface ids are upper-case UUID texts.
  void refresh(std::map<std::string, std::vector<Source>> sources, std::function<void()> done = {});

  const std::map<std::string, Counts>& byWorkspace() const { return byWorkspace_; }
  const std::map<std::string, Change>& changes() const { return changes_; }
  const std::map<std::string, std::string>& journalTitles() const { return journalTitles_; }

 private:
  struct Folded;
  void apply(Folded folded);

  base::Executor& main_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, Counts> byWorkspace_;
  std::map<std::string, Change> changes_;
  std::map<std::string, std::string> journalTitles_;
  std::int64_t token_ = 0;
  base::Signal<> changed_;
};

// The title form of a session name: blanks collapsed, quotes and backticks trimmed, at
// most 80 characters; none when nothing is left.
std::optional<std::string> cleanSessionTitle(const std::optional<std::string>& title);

}  // namespace velinto::control
