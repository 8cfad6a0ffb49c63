#include "work_lanes.hpp"

#include "app/native/session_index.hpp"
#include "app/native/tools/work_tools.hpp"
#include "base/utf8.hpp"

#include <boost/json.hpp>

#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace velinto::control {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

struct Summary {
  WorkLanes::Counts counts;
  std::optional<std::string> title;
};

// One cache for the app: a journal's summary by path, kept while its size and
// modification time stay the same. The lock is held only to look up and to store.
struct JournalCache {
  struct Entry {
    std::int64_t size;
    double mtime;
    Summary summary;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};
JournalCache& journalCache() {
  static JournalCache cache;
  return cache;
}

std::optional<Summary> fold(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t size = st.st_size;
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  JournalCache& cache = journalCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(file.string());
        it != cache.entries.end() && it->second.size == size && it->second.mtime == mtime)
      return it->second.summary;
  }
  native::IndexedSession session;
  kc::Json work;
  try {
    session = native::NativeSessionStore::index(file);
    work = native::NativeSessionRuntime::foldWork(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Summary summary;
  std::vector<std::string> lanes;
  if (const kc::Json* todos = work.find("todos"); todos && todos->is_array()) {
    bool allObjects = true;
    for (const auto& t : todos->items) allObjects = allObjects && t.is_object();
    if (allObjects) {
      for (const auto& t : todos->items) {
        const kc::Json* lane = t.find("lane");
        lanes.push_back(lane && lane->is_string() ? lane->text : "todo");
      }
    }
  }
  summary.counts = WorkLanes::counts(lanes);

  std::optional<std::string> name;
  for (size_t i = session.entries.size(); i-- > 0;) {
    if (session.entries[i].type != "session_info") continue;
    try {
      kc::Json entry = native::NativeSessionStore::readEntry(session, session.entries[i]);
      if (const kc::Json* n = entry.find("name"); n && n->is_string()) name = n->text;
    } catch (const std::exception&) {
    }
    break;
  }
  std::optional<std::string> objective;
  if (const kc::Json* goal = work.find("goal"); goal && goal->is_object())
    if (const kc::Json* o = goal->find("objective"); o && o->is_string()) objective = o->text;
  summary.title = cleanSessionTitle(name);
  if (!summary.title) summary.title = cleanSessionTitle(objective);

  std::lock_guard lock(cache.mutex);
  cache.entries[file.string()] = {size, mtime, summary};
  return summary;
}

void add(WorkLanes::Counts& into, const WorkLanes::Counts& c) {
  into.todo += c.todo;
  into.active += c.active;
  into.test += c.test;
  into.done += c.done;
}

}  // namespace

std::optional<std::string> cleanSessionTitle(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  static const std::regex blanks("\\s+");
  std::string text = std::regex_replace(*title, blanks, " ");
  const std::string_view trim = " \"'`";
  const auto first = text.find_first_not_of(trim);
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(trim) - first + 1);
  if (base::utf8::first_chars(text, 80).size() == text.size()) return text;
  text = base::utf8::first_chars(text, 80);
  const auto last = text.find_last_not_of(" \t");
  return text.substr(0, last + 1);
}

struct WorkLanes::Folded {
  std::map<std::string, Counts> counts;
  std::map<std::string, std::string> titles;
};

std::optional<WorkLanes::Lane> WorkLanes::laneFromInt(int value) {
  if (value < 0 || value > 3) return std::nullopt;
  return static_cast<Lane>(value);
}

WorkLanes::Counts WorkLanes::counts(const std::vector<std::string>& lanes) {
  Counts c;
  for (const auto& lane : lanes) {
    if (lane == "todo") ++c.todo;
    else if (lane == "in_progress") ++c.active;
    else if (lane == "test") ++c.test;
    else if (lane == "done") ++c.done;
  }
  return c;
}

WorkLanes::Counts WorkLanes::counts(const std::vector<json::object>& todos) {
  std::vector<std::string> lanes;
  for (const auto& todo : todos) {
    const auto* lane = todo.if_contains("lane");
    lanes.push_back(lane && lane->is_string() ? std::string(lane->as_string()) : "todo");
  }
  return counts(lanes);
}

WorkLanes::WorkLanes(base::Executor& main) : main_(main) {}

WorkLanes::~WorkLanes() { *alive_ = false; }

void WorkLanes::refresh(std::map<std::string, std::vector<Source>> sources, std::function<void()> done) {
  std::thread([this, main = &main_, alive = std::weak_ptr(alive_), sources = std::move(sources), done = std::move(done)]() mutable {
    Folded folded;
    for (const auto& [workspace, list] : sources) {
      Counts running;
      for (const auto& source : list) {
        if (const auto* counts = std::get_if<Counts>(&source)) {
          add(running, *counts);
          continue;
        }
        const auto& j = std::get<JournalSource>(source);
        auto summary = fold(j.file);
        if (!summary) continue;
        add(running, summary->counts);
        if (summary->title) folded.titles[j.surface] = *summary->title;
        else folded.titles.erase(j.surface);
      }
      folded.counts[workspace] = running;
    }
    if (alive.expired()) return;
    // The executor outlives the model; the model itself is touched only while alive.
    main->post([this, alive, folded = std::move(folded), done = std::move(done)]() mutable {
      auto flag = alive.lock();
      if (flag && *flag) apply(std::move(folded));
      if (done) done();
    });
  }).detach();
}

void WorkLanes::apply(Folded folded) {
  bool changed = false;
  if (journalTitles_ != folded.titles) {
    journalTitles_ = std::move(folded.titles);
    changed = true;
  }
  std::map<std::string, Change> nextChanges = changes_;
  for (const auto& [workspace, now] : folded.counts) {
    auto before = byWorkspace_.find(workspace);
    if (before == byWorkspace_.end() || before->second == now) continue;
    std::set<Lane> lanes;
    if (before->second.todo != now.todo) lanes.insert(Lane::todo);
    if (before->second.active != now.active) lanes.insert(Lane::active);
    if (before->second.test != now.test) lanes.insert(Lane::test);
    if (before->second.done != now.done) lanes.insert(Lane::done);
    nextChanges[workspace] = {std::move(lanes), ++token_};
  }
  if (byWorkspace_ != folded.counts) {
    byWorkspace_ = std::move(folded.counts);
    changed = true;
  }
  if (nextChanges != changes_) {
    changes_ = std::move(nextChanges);
    changed = true;
  }
  if (changed) changed_.emit();
}

}  // namespace velinto::control
