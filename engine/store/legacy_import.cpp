// Legacy import: sessions.db, markdown memory files, skill folders and a legacy native
// store, each recorded in import_ledger so a second run only adds what is new.
#include "engine/store/legacy_import.hpp"
#include "engine/store/clock.hpp"

#include "base/digest.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/store.hpp"
#include "engine/store/white_space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brisel::store {
namespace fs = std::filesystem;

namespace {

std::string sha256_hex_concat(std::initializer_list<std::string_view> parts) {
  base::digest::Sha256 h;
  for (auto p : parts) h.update(p);
  return base::digest::to_hex(h.finish());
}

// "Exists" as the import means it: the metadata can be read, following links.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The whole file as UTF-8 text; FILESYSTEM error when missing, unreadable or not UTF-8.
Result<std::string> read_text_file(const fs::path& p) {
  if (is_dir_following(p)) return filesystem_error(p.string() + ": Is a directory");
  std::ifstream in(p, std::ios::binary);
  if (!in) return filesystem_error(p.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return filesystem_error(p.string() + ": read failed");
  std::string text = buf.str();
  if (!base::utf8::is_valid(text)) return filesystem_error(p.string() + ": stream did not contain valid UTF-8");
  return text;
}

// Lossy UTF-8 text of a path: invalid bytes become U+FFFD.
std::string lossy_path(const fs::path& p) { return base::utf8::lossy(p.native()); }

Result<bool> in_ledger(base::sqlite::Database& db, const std::string& hash) {
  auto st = db.prepare("SELECT 1 FROM import_ledger WHERE content_hash = ?1 LIMIT 1");
  if (!st) return database_error(st.error());
  (void)st->bind(1, hash);
  auto row = st->step();
  if (!row) return database_error(row.error());
  return *row;
}

Result<void> write_ledger(base::sqlite::Database& db, std::string_view kind, std::string_view source,
                          const std::string& hash, std::string_view target, int64_t now) {
  auto r = db.exec(
      "INSERT INTO import_ledger (source_kind, source_path, content_hash, target_uri, imported_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      kind, source, hash, target, now);
  if (!r) return database_error(r.error());
  return {};
}

Result<void> upsert_user(base::sqlite::Database& db, std::string_view user, std::string_view content,
                         std::string_view tags, int64_t now) {
  auto r = db.exec(
      "INSERT INTO user_memories (user_id, content, tags, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(user_id, content) DO UPDATE SET updated_at = excluded.updated_at, tags = excluded.tags",
      user, content, tags, now);
  if (!r) return database_error(r.error());
  return {};
}
Result<void> upsert_project(base::sqlite::Database& db, std::string_view repo, std::string_view content,
                            std::string_view tags, int64_t now) {
  auto r = db.exec(
      "INSERT INTO project_memories (repo, content, tags, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(repo, content) DO UPDATE SET updated_at = excluded.updated_at, tags = excluded.tags",
      repo, content, tags, now);
  if (!r) return database_error(r.error());
  return {};
}
Result<void> upsert_global(base::sqlite::Database& db, std::string_view content, std::string_view tags,
                           int64_t now) {
  auto r = db.exec(
      "INSERT INTO global_memories (topic, content, tags, updated_at) VALUES ('global', ?1, ?2, ?3) "
      "ON CONFLICT(topic, content) DO UPDATE SET updated_at = excluded.updated_at, tags = excluded.tags",
      content, tags, now);
  if (!r) return database_error(r.error());
  return {};
}

// Trims both ends of every repeat of one character.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

Result<base::sqlite::Database> open_read_only(const fs::path& p) {
  base::sqlite::OpenOptions o;
  o.read_only = true;
  o.create = false;
  o.wal = false;
  o.foreign_keys = false;
  auto db = base::sqlite::Database::open(p, o);
  if (!db) return database_error(db.error());
  return std::move(*db);
}

// Checks the storage classes of a legacy row whose query lists its values and then
// typeof() of each: 'i' integer, 't' text, 'T' text or NULL.
Result<void> require_types(const base::sqlite::Statement& st, std::string_view types) {
  const int n = static_cast<int>(types.size());
  for (int c = 0; c < n; ++c) {
    const std::string actual = st.column_text(n + c);
    const std::string_view wanted = types[c] == 'i' ? "integer" : "text";
    if (actual == wanted || (types[c] == 'T' && actual == "null")) continue;
    return database_error("invalid column type " + actual + " at index: " + std::to_string(c) + ", name: " +
                          st.column_name(c));
  }
  return {};
}

}  // namespace

std::string resolve_import_device() {
  if (const char* d = std::getenv("BRISEL_DEVICE"); d && base::utf8::is_valid(d)) return d;
  if (const char* u = std::getenv("USER"); u && base::utf8::is_valid(u)) return u;
  return "local-surface";
}

std::string content_hash(const std::vector<std::string>& parts) {
  base::digest::Sha256 h;
  for (const auto& p : parts) {
    h.update(p);
    h.update(std::string_view("\0", 1));
  }
  return base::digest::to_hex(h.finish());
}

std::vector<std::string> split_memory_entries(std::string_view text) {
  constexpr std::string_view kSeparator = "\xC2\xA7";  // §
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(kSeparator, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    piece = trim_white_space(piece);
    if (size_t c = piece.find("<!--"); c != std::string_view::npos) piece = trim_white_space(piece.substr(0, c));
    if (!piece.empty()) entries.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  return entries;
}

SkillFileFields read_skill_fields(std::string_view text, std::string_view qualified_name) {
  SkillFileFields f{"Procedural skill: " + std::string(qualified_name), ""};
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = trim_white_space(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.size() >= 12) {
      std::string* field = line.starts_with("description:")   ? &f.description
                           : line.starts_with("when_to_use:") ? &f.when_to_use
                                                              : nullptr;
      if (field) *field = trim_char(trim_char(trim_white_space(line.substr(12)), '"'), '\'');
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return f;
}

Result<void> BriselStore::import_markdown_memories(const fs::path& file, std::string_view kind,
                                                   std::string_view key, ImportReport& report) {
  auto text = read_text_file(file);
  if (!text) return text.error();
  const int64_t now = now_seconds();
  const std::string tags = json_string_array({"markdown-import"});
  const std::string source = lossy_path(file);
  auto tx = db_.begin();
  if (!tx) return database_error(tx.error());
  for (const auto& entry : split_memory_entries(*text)) {
    const std::string hash = sha256_hex_concat({kind, key, entry});
    auto seen = in_ledger(db_, hash);
    if (!seen) return seen.error();
    if (*seen) {
      ++report.skipped_duplicates;
      continue;
    }
    Result<void> r;
    if (kind == "user") {
      r = upsert_user(db_, key, entry, tags, now);
      if (r) r = write_ledger(db_, "user_md", source, hash, "brisel://user/" + std::string(key), now);
      if (r) ++report.user_memories;
    } else if (kind == "global") {
      r = upsert_global(db_, entry, tags, now);
      if (r) r = write_ledger(db_, "global_md", source, hash, "brisel://memory/global", now);
      if (r) ++report.global_memories;
    } else if (kind == "project") {
      r = upsert_project(db_, key, entry, tags, now);
      if (r) r = write_ledger(db_, "project_md", source, hash, "brisel://project/" + std::string(key), now);
      if (r) ++report.project_memories;
    }
    if (!r) return r.error();
  }
  if (auto c = tx->commit(); !c) return database_error(c.error());
  return {};
}

Result<void> BriselStore::import_skills_from_dir(const fs::path& dir, std::string_view scope,
                                                 std::string_view project, ImportReport& report) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return filesystem_error(dir.string() + ": " + ec.message());
  const int64_t now = now_seconds();
  auto tx = db_.begin();
  if (!tx) return database_error(tx.error());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return filesystem_error(dir.string() + ": " + ec.message());
    const fs::path entry = it->path();
    fs::path source;
    std::string name;
    if (is_dir_following(entry)) {
      if (!exists_following(entry / "SKILL.md")) continue;
      source = entry / "SKILL.md";
      name = entry.filename().string();
    } else if (entry.extension() == ".md") {
      source = entry;
      name = entry.stem().string();
    } else {
      continue;
    }
    auto text = read_text_file(source);
    if (!text) return text.error();
    const std::string qualified =
        scope == "project" ? "project:" + std::string(project) + ":" + name : "global:" + name;
    const std::string hash = sha256_hex_concat({scope, project, qualified, *text});
    auto seen = in_ledger(db_, hash);
    if (!seen) return seen.error();
    if (*seen) {
      ++report.skipped_duplicates;
      continue;
    }
    const SkillFileFields fields = read_skill_fields(*text, qualified);
    const std::string steps = json_string_array({*text});
    auto r = db_.exec(
        "INSERT INTO skills (name, description, scope, project, when_to_use, required_capabilities, "
        "procedure_steps, pitfalls, verification_steps, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '[]', ?6, '[]', "
        "'[]', ?7) ON CONFLICT(name) DO UPDATE SET description = excluded.description, scope = excluded.scope, "
        "project = excluded.project, when_to_use = excluded.when_to_use, procedure_steps = "
        "excluded.procedure_steps, updated_at = excluded.updated_at",
        qualified, fields.description, scope, project, fields.when_to_use, steps, now);
    if (!r) return database_error(r.error());
    if (auto l = write_ledger(db_, "skill", lossy_path(source), hash, "brisel://skills/" + qualified, now); !l)
      return l.error();
    ++report.skills;
  }
  if (auto c = tx->commit(); !c) return database_error(c.error());
  return {};
}

Result<void> BriselStore::import_from_legacy_sqlite(const fs::path& sessions_db, ImportReport& report) {
  auto legacy = open_read_only(sessions_db);
  if (!legacy) return legacy.error();
  {
    auto st = legacy->prepare("PRAGMA quick_check;");
    if (!st) return database_error(st.error());
    if (auto row = st->step(); !row) return database_error(row.error());
  }

  struct LegacyMemory {
    std::optional<std::string> project, category;
    std::string target, content;
  };
  std::vector<LegacyMemory> memories;
  {
    auto st = legacy->prepare(
        "SELECT id, project, target, category, content, failure_reason, typeof(id), typeof(project), "
        "typeof(target), typeof(category), typeof(content), typeof(failure_reason) FROM memories");
    if (!st) return database_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      if (auto t = require_types(*st, "iTtTtT"); !t) return t.error();
      memories.push_back({st->column_optional_text(1), st->column_optional_text(3), st->column_text(2), st->column_text(4)});
    }
  }

  const int64_t now = now_seconds();
  const std::string user = resolve_import_device();
  {
    auto tx = db_.begin();
    if (!tx) return database_error(tx.error());
    for (const auto& m : memories) {
      const std::string content(trim_white_space(m.content));
      if (content.empty()) continue;
      const std::string hash =
          sha256_hex_concat({m.target, m.project.value_or(""), m.category.value_or(""), content});
      auto seen = in_ledger(db_, hash);
      if (!seen) return seen.error();
      if (*seen) {
        ++report.skipped_duplicates;
        continue;
      }
      const std::string tags = json_string_array({m.category.value_or("imported")});
      Result<void> r;
      if (m.target == "memory") {
        if (m.project && !trim_white_space(*m.project).empty()) {
          r = upsert_project(db_, *m.project, content, tags, now);
          if (r) r = write_ledger(db_, "project", "sessions.db:memories", hash, "brisel://project/" + *m.project, now);
          if (r) ++report.project_memories;
        } else {
          r = upsert_global(db_, content, tags, now);
          if (r) r = write_ledger(db_, "global", "sessions.db:memories", hash, "brisel://memory/global", now);
          if (r) ++report.global_memories;
        }
      } else if (m.target == "user") {
        r = upsert_user(db_, user, content, tags, now);
        if (r) r = write_ledger(db_, "user", "sessions.db:memories", hash, "brisel://user/" + user, now);
        if (r) ++report.user_memories;
      }
      if (!r) return r.error();
    }
    if (auto c = tx->commit(); !c) return database_error(c.error());
  }

  struct LegacyMessage {
    std::string session_id;
    std::optional<std::string> project;
    std::string role, content, timestamp;
  };
  std::vector<LegacyMessage> messages;
  {
    auto st = legacy->prepare(
        "SELECT m.id, m.session_id, s.project, m.role, m.content, m.timestamp, typeof(m.id), typeof(m.session_id), "
        "typeof(s.project), typeof(m.role), typeof(m.content), typeof(m.timestamp) FROM messages m "
        "LEFT JOIN sessions s ON m.session_id = s.id "
        "WHERE m.role IN ('user', 'assistant') AND length(trim(m.content)) > 0");
    if (!st) return database_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      if (auto t = require_types(*st, "ttTttt"); !t) return t.error();
      messages.push_back({st->column_text(1), st->column_optional_text(2), st->column_text(3), st->column_text(4), st->column_text(5)});
    }
  }

  auto tx = db_.begin();
  if (!tx) return database_error(tx.error());
  int64_t turn = 0;
  for (const auto& m : messages) {
    const std::string content(trim_white_space(m.content));
    if (content.empty()) continue;
    const std::string hash = sha256_hex_concat({m.session_id, m.role, content});
    auto seen = in_ledger(db_, hash);
    if (!seen) return seen.error();
    if (*seen) {
      ++report.skipped_duplicates;
      continue;
    }
    auto parsed = base::time::parse_iso8601(m.timestamp);
    const int64_t timestamp = parsed ? base::time::epoch_ms(*parsed) : base::time::now_epoch_ms();
    auto r = db_.exec(
        "INSERT INTO session_messages (session_id, session_file, project, role, content, turn_index, timestamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        m.session_id, "sessions.db", m.project.value_or("default"), m.role, content, turn, timestamp);
    if (!r) return database_error(r.error());
    if (auto l = write_ledger(db_, "session_message", "sessions.db:messages", hash,
                              "brisel://session/" + m.session_id, now);
        !l)
      return l.error();
    ++turn;
    ++report.session_messages;
  }
  if (auto c = tx->commit(); !c) return database_error(c.error());
  return {};
}

Result<ImportReport> BriselStore::import_ostrel(const fs::path& source_dir,
                                                const std::optional<fs::path>& projects_dir, bool verbose) {
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && base::utf8::is_valid(home_env) ? fs::path(home_env) : fs::path(".");
  const fs::path legacy_db = home / ".brisel/brisel.db";
  ImportReport report;
  if (exists_following(legacy_db)) {
    if (verbose) std::fprintf(stderr, "[brisel-import] Merging legacy native store at %s\n", legacy_db.c_str());
    auto merged = merge_native_store(legacy_db, home / ".brisel/vault", verbose);
    if (!merged) return merged.error();
    report = *merged;
  }
  if (const fs::path sessions = source_dir / "sessions.db"; exists_following(sessions)) {
    if (verbose) std::fprintf(stderr, "[brisel-import] Found legacy sessions.db at %s\n", sessions.c_str());
    if (auto r = import_from_legacy_sqlite(sessions, report); !r) return r.error();
  }
  if (const fs::path user_md = source_dir / "USER.md"; exists_following(user_md))
    if (auto r = import_markdown_memories(user_md, "user", resolve_import_device(), report); !r) return r.error();
  if (const fs::path memory_md = source_dir / "MEMORY.md"; exists_following(memory_md))
    if (auto r = import_markdown_memories(memory_md, "global", "global", report); !r) return r.error();
  if (const fs::path skills = source_dir / "skills"; is_dir_following(skills))
    if (auto r = import_skills_from_dir(skills, "global", "", report); !r) return r.error();

  if (projects_dir && is_dir_following(*projects_dir)) {
    std::error_code ec;
    fs::directory_iterator it(*projects_dir, ec);
    if (ec) return filesystem_error(projects_dir->string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return filesystem_error(projects_dir->string() + ": " + ec.message());
      const fs::path entry = it->path();
      const std::string name = lossy_path(entry.filename());
      if (!is_dir_following(entry) || name.starts_with(".")) continue;
      if (const fs::path memory_md = entry / "MEMORY.md"; exists_following(memory_md))
        if (auto r = import_markdown_memories(memory_md, "project", name, report); !r) return r.error();
      if (const fs::path skills = entry / "skills"; is_dir_following(skills))
        if (auto r = import_skills_from_dir(skills, "project", name, report); !r) return r.error();
    }
  }
  return report;
}

}  // namespace brisel::store
