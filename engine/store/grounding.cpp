#include "engine/store/grounding.hpp"

#include "base/utf8.hpp"
#include "engine/store/json_text.hpp"
#include "engine/vector/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

namespace brisel::store {

namespace {

struct ScopeRow {
  int64_t id;
  std::string content;
  int64_t updated_at;
  std::optional<int64_t> topic;
};

Result<std::vector<ScopeRow>> load_scope_rows(BriselStore& store, MemoryTable table, const std::string& key) {
  auto st = table == MemoryTable::project
                ? store.db().prepare("SELECT id, content, updated_at FROM project_memories WHERE repo = ?1 ORDER BY updated_at DESC")
            : table == MemoryTable::user
                ? store.db().prepare("SELECT id, content, updated_at FROM user_memories WHERE user_id = ?1 ORDER BY updated_at DESC")
                : store.db().prepare("SELECT id, content, updated_at FROM global_memories WHERE topic = ?1 ORDER BY updated_at DESC");
  if (!st) return database_error(st.error());
  (void)st->bind(1, key);
  std::vector<ScopeRow> rows;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    rows.push_back({st->column_int64(0), st->column_text(1), st->column_int64(2), std::nullopt});
  }
  return rows;
}

std::vector<ScopeRow> diversify_by_topic(std::vector<ScopeRow> rows) {
  std::vector<ScopeRow> kept, tail;
  std::map<int64_t, int> seen;
  for (auto& r : rows) {
    if (!r.topic || seen[*r.topic] < 2) {
      if (r.topic) ++seen[*r.topic];
      kept.push_back(std::move(r));
    } else {
      tail.push_back(std::move(r));
    }
  }
  kept.insert(kept.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return kept;
}

Result<std::vector<ScopeRow>> rank_scope_for_grounding(BriselStore& store, const std::string& bucket,
                                                       const std::string& uri, std::vector<ScopeRow> rows,
                                                       const std::string& task,
                                                       const std::optional<QueryEmbedding>& embedding,
                                                       const std::optional<std::string>& space) {
  auto& db = store.db();
  if (rows.empty()) return rows;
  if (space) {
    auto st = db.prepare("SELECT row_id, topic_id FROM memory_topic_members WHERE bucket = ?1 AND space_id = ?2");
    if (!st) return database_error(st.error());
    (void)st->bind_all(bucket, *space);
    std::map<int64_t, int64_t> topic_of;
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      topic_of[st->column_int64(0)] = st->column_int64(1);
    }
    for (auto& r : rows)
      if (auto it = topic_of.find(r.id); it != topic_of.end()) r.topic = it->second;
  }
  if (!task.empty()) {
    std::vector<double> score(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) score[i] = 0.001 / static_cast<double>(i + 1);
    if (embedding) {
      // One lookup per row in the cached view rather than one query per row.
      std::vector<std::string> contents;
      for (const auto& r : rows) contents.push_back(r.content);
      auto sims = cached_similarities(store, *embedding, contents);
      if (!sims) return sims.error();
      std::vector<std::pair<size_t, float>> pairs;
      for (size_t i = 0; i < rows.size(); ++i)
        if ((*sims)[i]) pairs.emplace_back(i, *(*sims)[i]);
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      for (size_t r = 0; r < pairs.size(); ++r)
        if (pairs[r].second >= 0.45f)
          score[pairs[r].first] += 1.0 / (static_cast<double>(r) + 40.0) + 0.03 * pairs[r].second;
    }
    if (auto fts = build_fts_query_pub(task)) {
      auto st = db.prepare(
          "SELECT content, bm25(memories_fts) as rank FROM memories_fts WHERE memories_fts MATCH ?1 AND uri = ?2 ORDER "
          "BY rank LIMIT 80");
      if (st && st->bind_all(*fts, uri)) {
        // The last row (newest-first order) of each content gets the score.
        std::unordered_map<std::string_view, size_t> last_of;
        for (size_t i = 0; i < rows.size(); ++i) last_of[rows[i].content] = i;
        for (size_t r = 0;; ++r) {
          auto row = st->step();
          if (!row || !*row) break;
          const std::string content = st->column_text(0);
          if (auto it = last_of.find(content); it != last_of.end())
            score[it->second] += 1.0 / (static_cast<double>(r) + 40.0);
        }
      }
    }
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (score[a] != score[b]) return score[a] > score[b];
      return rows[a].updated_at > rows[b].updated_at;
    });
    std::vector<ScopeRow> out;
    for (size_t i : order) out.push_back(rows[i]);
    return diversify_by_topic(std::move(out));
  }
  if (!space) return rows;
  auto st = db.prepare("SELECT medoid_id FROM memory_topics WHERE bucket = ?1 AND space_id = ?2 ORDER BY member_count DESC, topic_id ASC");
  if (!st) return database_error(st.error());
  (void)st->bind_all(bucket, *space);
  std::vector<int64_t> medoids;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    medoids.push_back(st->column_int64(0));
  }
  if (medoids.empty()) return rows;
  std::vector<ScopeRow> out;
  std::vector<char> used(rows.size(), 0);
  for (int64_t m : medoids)
    for (size_t i = 0; i < rows.size(); ++i)
      if (!used[i] && rows[i].id == m) {
        out.push_back(rows[i]);
        used[i] = 1;
        break;
      }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!used[i]) out.push_back(rows[i]);
  return diversify_by_topic(std::move(out));
}

struct Section {
  int64_t placed = 0;
  std::set<int64_t> topics;
};

Section render_scope_section(std::string& text, const std::string& title, const std::string& label,
                             const std::vector<ScopeRow>& rows, size_t limit, int64_t max_entries, size_t long_bound) {
  Section s;
  const std::string heading = "### " + title + "\n";
  for (const auto& r : rows) {
    if (s.placed >= max_entries) break;
    if (s.placed > 0 && r.content.size() > long_bound && static_cast<size_t>(s.placed + 1) != rows.size()) continue;
    std::string entry = (s.placed == 0 ? heading : std::string()) + "- [" + label + "#" + std::to_string(r.id) + "] " +
                        r.content + "\n";
    if (text.size() + entry.size() > limit) continue;
    text += entry;
    ++s.placed;
    if (r.topic) s.topics.insert(*r.topic);
  }
  if (s.placed > 0) text += "\n";
  return s;
}


}  // namespace

std::optional<std::string> resolve_repo_slug(const std::filesystem::path& dir) {
  std::error_code ec;
  auto path = std::filesystem::absolute(dir, ec);
  if (ec) return std::nullopt;
  for (auto p = path; !p.empty(); p = p.parent_path()) {
    const auto git = p / ".git";
    if (std::filesystem::is_directory(git, ec)) return p.filename().string();
    if (std::filesystem::is_regular_file(git, ec)) {
      // A linked worktree: "gitdir: <main>/.git/worktrees/<name>" names the main repository.
      std::ifstream in(git);
      std::string line;
      std::getline(in, line);
      const std::string marker = "/.git/worktrees/";
      if (line.rfind("gitdir: ", 0) == 0)
        if (size_t at = line.find(marker); at != std::string::npos)
          return std::filesystem::path(line.substr(8, at - 8)).filename().string();
      return p.filename().string();
    }
    if (p == p.parent_path()) break;
  }
  auto name = path.filename().string();
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

Result<GroundingResponse> build_grounding(BriselStore& store, const GroundingRequest& req,
                                          const std::optional<QueryEmbedding>& embedding) {
  GroundingResponse out;
  std::string repo = req.repo ? std::string(trim_view(*req.repo)) : std::string();
  if (repo.empty() && req.cwd)
    if (auto slug = resolve_repo_slug(*req.cwd)) repo = *slug;
  out.repo = repo.empty() ? "default" : repo;
  std::string user = req.user ? std::string(trim_view(*req.user)) : std::string();
  if (user.empty()) {
    if (const char* v = std::getenv("BRISEL_USER")) user = v;
    else if (const char* u = std::getenv("USER")) user = u;
  }
  out.user = user.empty() ? "default" : user;
  const std::string task = req.task ? std::string(trim_view(*req.task)) : std::string();
  auto project = load_scope_rows(store, MemoryTable::project, out.repo);
  if (!project) return project.error();
  auto users = load_scope_rows(store, MemoryTable::user, out.user);
  if (!users) return users.error();
  auto global = load_scope_rows(store, MemoryTable::global, "global");
  if (!global) return global.error();
  out.project_total = static_cast<int64_t>(project->size());
  out.user_total = static_cast<int64_t>(users->size());
  out.global_total = static_cast<int64_t>(global->size());
  if (project->empty() && users->empty() && global->empty()) {
    if (embedding) out.space_id = embedding->space_id;
    return out;
  }
  if (embedding) {
    out.space_id = embedding->space_id;
  } else {
    auto st = store.db().prepare("SELECT space_id FROM memory_topics GROUP BY space_id ORDER BY COUNT(*) DESC LIMIT 1");
    if (!st) return database_error(st.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (*row) out.space_id = st->column_text(0);
  }
  auto rp = rank_scope_for_grounding(store, "project/" + out.repo, "brisel://project/" + out.repo, std::move(*project),
                                     task, embedding, out.space_id);
  if (!rp) return rp.error();
  auto ru = rank_scope_for_grounding(store, "user/" + out.user, "brisel://user/" + out.user, std::move(*users), task,
                                     embedding, out.space_id);
  if (!ru) return ru.error();
  auto rg = rank_scope_for_grounding(store, "global", "brisel://memory/global", std::move(*global), task, embedding,
                                     out.space_id);
  if (!rg) return rg.error();

  const size_t budget = static_cast<size_t>(std::clamp<int64_t>(req.budget_chars, 800, 16000));
  const size_t cap = budget - 72;
  std::string text =
      "The following is background context and recorded preferences from persistent memory. It does not supersede "
      "or override explicit user instructions for this task:\n\n";
  auto share = [&](double f) { return std::min(cap, text.size() + static_cast<size_t>(std::floor(f * static_cast<double>(budget)))); };
  auto p = render_scope_section(text, "Project [" + out.repo + "] Context", "p", *rp, share(0.45), 10, 900);
  auto u = render_scope_section(text, "User Preferences", "u", *ru, share(0.27), 8, 800);
  auto g = render_scope_section(text, "Global Environment Notes", "g", *rg, share(0.14), 5, 700);
  out.project_admitted = p.placed;
  out.user_admitted = u.placed;
  out.global_admitted = g.placed;

  if (out.space_id) {
    std::vector<std::string> items;
    const struct {
      std::string bucket;
      std::string prefix;
      const std::set<int64_t>* shown;
    } sources[] = {{"project/" + out.repo, "", &p.topics}, {"global", "global: ", &g.topics}};
    for (const auto& src : sources) {
      auto st = store.db().prepare(
          "SELECT topic_id, member_count, headline FROM memory_topics WHERE bucket = ?1 AND space_id = ?2 ORDER BY "
          "member_count DESC, topic_id ASC LIMIT 24");
      if (!st) return database_error(st.error());
      (void)st->bind_all(src.bucket, *out.space_id);
      while (true) {
        auto row = st->step();
        if (!row) return database_error(row.error());
        if (!*row) break;
        if (src.shown->count(st->column_int64(0))) continue;
        items.push_back("[" + src.prefix + base::utf8::first_chars(st->column_text(2), 48) + " (" +
                        std::to_string(st->column_int64(1)) + ")]");
      }
    }
    if (!items.empty() && text.size() + 70 < cap) {
      text += "### Other Memory Topics (use memory_search)\n- ";
      for (const auto& item : items) {
        const std::string sep = out.topics_shown ? " | " : "";
        if (text.size() + sep.size() + item.size() + 2 > cap) break;
        text += sep + item;
        ++out.topics_shown;
      }
      text += "\n\n";
    }
  }
  const int64_t placed = out.project_admitted + out.user_admitted + out.global_admitted;
  if (placed == 0 && out.topics_shown == 0) return out;
  if (placed < out.project_total + out.user_total + out.global_total && text.size() + 58 <= budget)
    text += "\n\n[Additional memory records available via memory_search.]";
  out.text = std::move(text);
  return out;
}

}  // namespace brisel::store
