// Merging a legacy native store (the database and vault an older installation kept
// under ~/.brisel) into the current store. The legacy database is only read; each table
// is copied in its own transaction and rows already present are never overwritten.
#include "engine/store/legacy_import.hpp"
#include "engine/store/clock.hpp"
#include "engine/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

namespace brisel::store {
namespace fs = std::filesystem;

namespace {

// Folders nested deeper than this in a legacy vault are refused: a symbolic link that
// points back up the tree would otherwise recurse for ever.
constexpr int kMaxVaultDepth = 32;

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Checks the storage classes of a legacy row. The query lists its values first and then
// typeof() of each; `types` holds 't' (text) or 'i' (integer) per value. A NULL is
// accepted only in `optional_col`.
Result<void> require_types(const base::sqlite::Statement& st, std::string_view types, int optional_col = -1) {
  const int n = static_cast<int>(types.size());
  for (int c = 0; c < n; ++c) {
    const std::string actual = st.column_text(n + c);
    const std::string_view wanted = types[c] == 'i' ? "integer" : "text";
    if (actual == wanted || (c == optional_col && actual == "null")) continue;
    return database_error("invalid column type " + actual + " at index: " + std::to_string(c) + ", name: " +
                          st.column_name(c));
  }
  return {};
}

// Copies one file into a target that must not exist yet; the target is created
// exclusively and never followed through a symbolic link.
Result<bool> copy_new_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return filesystem_error(from.string() + ": " + std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST) return false;
    return filesystem_error(to.string() + ": " + std::strerror(err));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in), ::close(out);
      return filesystem_error(from.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::close(in), ::close(out);
        return filesystem_error(to.string() + ": " + std::strerror(err));
      }
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return filesystem_error(to.string() + ": " + std::strerror(errno));
  return true;
}

Result<uint64_t> copy_vault_tree(const fs::path& from, const fs::path& to, bool verbose, int depth) {
  if (depth > kMaxVaultDepth) return filesystem_error(from.string() + ": vault folders nested too deeply");
  // The target folder must be a real folder inside the vault, not a link to elsewhere.
  struct stat lst {};
  if (::lstat(to.c_str(), &lst) == 0 && !S_ISDIR(lst.st_mode))
    return filesystem_error(to.string() + ": not a folder");
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return filesystem_error(to.string() + ": " + ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return filesystem_error(from.string() + ": " + ec.message());
  uint64_t copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return filesystem_error(from.string() + ": " + ec.message());
    const fs::path entry = it->path();
    const fs::path target = to / entry.filename();
    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto n = copy_vault_tree(entry, target, verbose, depth + 1);
      if (!n) return n.error();
      copied += *n;
    } else if (entry.extension() == ".md") {
      auto done = copy_new_file(entry, target);
      if (!done) return done.error();
      if (!*done) continue;
      if (verbose) std::fprintf(stderr, "[brisel-import] vault file copied: %s\n", target.c_str());
      ++copied;
    }
  }
  return copied;
}

Result<bool> legacy_has_column(base::sqlite::Database& legacy, base::sqlite::Sql sql) {
  auto st = legacy.prepare(sql);
  if (!st) return database_error(st.error());
  auto row = st->step();
  if (!row) return database_error(row.error());
  return *row && st->column_int64(0) != 0;
}

}  // namespace

Result<uint64_t> copy_vault_files(const fs::path& legacy_dir, const fs::path& vault_dir, bool verbose) {
  return copy_vault_tree(legacy_dir, vault_dir, verbose, 0);
}

Result<ImportReport> BriselStore::merge_native_store(const fs::path& legacy_db,
                                                     const std::optional<fs::path>& legacy_vault, bool verbose) {
  ImportReport report;
  if (!exists_following(legacy_db)) {
    if (verbose) std::fprintf(stderr, "[brisel-import] No legacy native store at %s\n", legacy_db.c_str());
    return report;
  }
  base::sqlite::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.wal = false;
  options.foreign_keys = false;
  auto legacy = base::sqlite::Database::open(legacy_db, options);
  if (!legacy) return database_error(legacy.error());

  // Merging the store into itself would only count every row as a duplicate.
  {
    std::error_code ec;
    const fs::path legacy_canonical = fs::canonical(legacy_db, ec);
    auto st = db_.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!st) return database_error(st.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!ec && *row && !st->column_text(0).empty()) {
      std::error_code ec2;
      const fs::path own = fs::canonical(st->column_text(0), ec2);
      if (!ec2 && own == legacy_canonical) {
        if (verbose) std::fprintf(stderr, "[brisel-import] Skipping self-merge for %s\n", legacy_db.c_str());
        return report;
      }
    }
  }

  std::set<std::string> tables;
  {
    auto st = legacy->prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!st) return database_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      tables.insert(st->column_text(0));
    }
  }
  const int64_t now = now_seconds();
  const std::string source_path = legacy_db.string();

  // Runs one copy step in its own transaction: `copy_row` is called for every legacy
  // row and returns whether it inserted one.
  auto copy_table = [&](base::sqlite::Statement& rows, std::string_view types, int optional_col, uint64_t& counter,
                        auto&& copy_row) -> Result<void> {
    auto tx = db_.begin();
    if (!tx) return database_error(tx.error());
    while (true) {
      auto row = rows.step();
      if (!row) return database_error(row.error());
      if (!*row) break;
      if (auto v = require_types(rows, types, optional_col); !v) return v;
      Result<bool> inserted = copy_row(rows);
      if (!inserted) return inserted.error();
      ++(*inserted ? counter : report.skipped_duplicates);
    }
    if (auto c = tx->commit(); !c) return database_error(c.error());
    return {};
  };
  auto inserted_by = [&](Result<void> r) -> Result<bool> {
    if (!r) return database_error(r.error());
    return db_.changes() > 0;
  };

  if (tables.contains("events")) {
    auto st = legacy->prepare(
        "SELECT event_id, uri, action, payload, timestamp, origin_device, signature, typeof(event_id), typeof(uri), "
        "typeof(action), typeof(payload), typeof(timestamp), typeof(origin_device), typeof(signature) FROM events "
        "WHERE uri NOT LIKE 'brisel://failures/%'");
    if (!st) return database_error(st.error());
    auto r = copy_table(*st, "ttttitt", -1, report.events, [&](base::sqlite::Statement& s) {
      return inserted_by(db_.exec(
          "INSERT OR IGNORE INTO events (event_id, uri, action, payload, timestamp, origin_device, signature) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3), s.column_int64(4),
          s.column_text(5), s.column_text(6)));
    });
    if (!r) return r.error();
  }

  if (tables.contains("team_messages")) {
    auto has_scope = legacy_has_column(
        *legacy, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('team_messages') WHERE name = 'scope')");
    if (!has_scope) return has_scope.error();
    auto st = *has_scope ? legacy->prepare("SELECT channel, sender, content, timestamp, scope, typeof(channel), typeof(sender), "
                                           "typeof(content), typeof(timestamp), typeof(scope) FROM team_messages")
                         : legacy->prepare("SELECT channel, sender, content, timestamp, NULL, typeof(channel), typeof(sender), "
                                           "typeof(content), typeof(timestamp), 'null' FROM team_messages");
    if (!st) return database_error(st.error());
    auto r = copy_table(*st, "tttit", 4, report.team_messages, [&](base::sqlite::Statement& s) -> Result<bool> {
      const std::string channel = s.column_text(0), sender = s.column_text(1), content = s.column_text(2);
      const int64_t timestamp = s.column_int64(3);
      const std::string scope = s.column_optional_text(4).value_or("kestrum");
      const std::string hash = content_hash({"team", channel, sender, content, std::to_string(timestamp)});
      auto seen = db_.prepare("SELECT 1 FROM import_ledger WHERE content_hash = ?1 LIMIT 1");
      if (!seen) return database_error(seen.error());
      (void)seen->bind(1, hash);
      auto found = seen->step();
      if (!found) return database_error(found.error());
      if (*found) return false;
      if (auto w = db_.exec(
              "INSERT INTO team_messages (scope, channel, sender, content, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)",
              scope, channel, sender, content, timestamp);
          !w)
        return database_error(w.error());
      if (auto l = db_.exec(
              "INSERT INTO import_ledger (source_kind, source_path, content_hash, target_uri, imported_at) "
              "VALUES ('native_team', ?1, ?2, ?3, ?4)",
              source_path, hash, "brisel://team/" + channel, now);
          !l)
        return database_error(l.error());
      return true;
    });
    if (!r) return r.error();
  }

  if (tables.contains("user_memories")) {
    auto st = legacy->prepare("SELECT user_id, content, tags, updated_at, typeof(user_id), typeof(content), typeof(tags), "
                              "typeof(updated_at) FROM user_memories");
    if (!st) return database_error(st.error());
    auto r = copy_table(*st, "ttti", -1, report.user_memories, [&](base::sqlite::Statement& s) {
      return inserted_by(db_.exec(
          "INSERT OR IGNORE INTO user_memories (user_id, content, tags, updated_at) VALUES (?1, ?2, ?3, ?4)",
          s.column_text(0), s.column_text(1), s.column_text(2), s.column_int64(3)));
    });
    if (!r) return r.error();
  }

  if (tables.contains("project_memories")) {
    auto st = legacy->prepare("SELECT repo, content, tags, updated_at, typeof(repo), typeof(content), typeof(tags), "
                              "typeof(updated_at) FROM project_memories");
    if (!st) return database_error(st.error());
    auto r = copy_table(*st, "ttti", -1, report.project_memories, [&](base::sqlite::Statement& s) {
      return inserted_by(db_.exec(
          "INSERT OR IGNORE INTO project_memories (repo, content, tags, updated_at) VALUES (?1, ?2, ?3, ?4)",
          s.column_text(0), s.column_text(1), s.column_text(2), s.column_int64(3)));
    });
    if (!r) return r.error();
  }

  if (tables.contains("skills")) {
    auto has_scope =
        legacy_has_column(*legacy, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('skills') WHERE name = 'scope')");
    if (!has_scope) return has_scope.error();
    auto st = *has_scope
                  ? legacy->prepare("SELECT name, description, scope, project, when_to_use, required_capabilities, "
                                    "procedure_steps, pitfalls, verification_steps, updated_at, typeof(name), typeof(description), "
                                    "typeof(scope), typeof(project), typeof(when_to_use), typeof(required_capabilities), "
                                    "typeof(procedure_steps), typeof(pitfalls), typeof(verification_steps), "
                                    "typeof(updated_at) FROM skills")
                  : legacy->prepare("SELECT name, description, 'global', '', '', required_capabilities, "
                                    "procedure_steps, '[]', '[]', updated_at, typeof(name), typeof(description), 'text', 'text', "
                                    "'text', typeof(required_capabilities), typeof(procedure_steps), 'text', 'text', "
                                    "typeof(updated_at) FROM skills");
    if (!st) return database_error(st.error());
    auto r = copy_table(*st, "ttttttttti", -1, report.skills, [&](base::sqlite::Statement& s) {
      const std::string name = s.column_text(0), scope = s.column_text(2), project = s.column_text(3);
      const std::string qualified = name.starts_with("global:") || name.starts_with("project:") ? name
                                    : scope == "project" ? "project:" + project + ":" + name
                                                         : "global:" + name;
      return inserted_by(db_.exec(
          "INSERT OR IGNORE INTO skills (name, description, scope, project, when_to_use, required_capabilities, "
          "procedure_steps, pitfalls, verification_steps, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "?10)",
          qualified, s.column_text(1), scope, project, s.column_text(4), s.column_text(5), s.column_text(6),
          s.column_text(7), s.column_text(8), s.column_int64(9)));
    });
    if (!r) return r.error();
  }

  if (tables.contains("vault_notes")) {
    auto st = legacy->prepare(
        "SELECT category, slug, title, content_md, frontmatter_json, updated_at, typeof(category), typeof(slug), "
        "typeof(title), typeof(content_md), typeof(frontmatter_json), typeof(updated_at) FROM vault_notes");
    if (!st) return database_error(st.error());
    auto r = copy_table(*st, "ttttti", -1, report.vault_notes, [&](base::sqlite::Statement& s) {
      return inserted_by(db_.exec(
          "INSERT OR IGNORE INTO vault_notes (category, slug, title, content_md, frontmatter_json, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4),
          s.column_int64(5)));
    });
    if (!r) return r.error();
  }

  if (legacy_vault && vault_ && exists_following(*legacy_vault)) {
    auto copied = copy_vault_files(*legacy_vault, *vault_, verbose);
    if (!copied) return copied.error();
    report.vault_files = *copied;
  }
  return report;
}

}  // namespace brisel::store
