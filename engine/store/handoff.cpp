#include "engine/store/handoff.hpp"

#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "engine/store/json_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::store {

using base::Error;
using base::Result;

namespace {
constexpr int64_t kApplicationId = 0x42484E44;  // "BHND"

Error invalid(std::string m) { return Error{"INVALID_REQUEST", std::move(m)}; }
Error conflict(std::string m) { return Error{"CONFLICT", std::move(m)}; }
Error fs(const std::filesystem::path& p, std::string_view err) { return Error{"FILESYSTEM", p.string() + ": " + std::string(err)}; }
Error db_error(const Error& e) { return Error{"DATABASE", "Handoff database error: " + e.message}; }

bool blank(std::string_view s) { return trim_view(s).empty(); }

constexpr base::sqlite::Sql kSchema = R"SQL(
CREATE TABLE bindings (cwd BLOB NOT NULL, session TEXT NOT NULL, task TEXT NOT NULL, PRIMARY KEY (cwd, session)) WITHOUT ROWID;
CREATE TABLE decisions (
  seq INTEGER PRIMARY KEY, cwd BLOB NOT NULL, kind INTEGER NOT NULL CHECK (kind IN (0, 1)), task TEXT NOT NULL,
  id TEXT NOT NULL UNIQUE, topic TEXT NOT NULL, decision TEXT NOT NULL, next TEXT, source TEXT,
  replaces TEXT UNIQUE REFERENCES decisions(id));
CREATE INDEX decision_scope ON decisions(cwd, kind, task, seq);
CREATE UNIQUE INDEX decision_root ON decisions(cwd, kind, task, topic) WHERE replaces IS NULL;
PRAGMA application_id = 1112034884;
PRAGMA user_version = 1;
)SQL";

Result<std::pair<int64_t, int64_t>> identity(base::sqlite::Database& db) {
  auto a = db.prepare("PRAGMA application_id");
  if (!a) return a.error();
  auto ra = a->step();
  if (!ra) return ra.error();
  const int64_t app = a->column_int64(0);
  auto v = db.prepare("PRAGMA user_version");
  if (!v) return v.error();
  auto rv = v->step();
  if (!rv) return rv.error();
  return std::make_pair(app, v->column_int64(0));
}

Result<void> open_schema(base::sqlite::Database& db) {
  auto id = identity(db);
  if (!id) return db_error(id.error());
  if (id->first == kApplicationId && id->second == 1) return {};
  auto tx = db.begin();
  if (!tx) return db_error(tx.error());
  id = identity(db);
  if (!id) return db_error(id.error());
  if (id->first == kApplicationId && id->second == 1) return {};
  if (id->first != 0 || id->second != 0) return invalid("unsupported handoff database identity or schema version");
  auto count = db.prepare("SELECT count(*) FROM sqlite_schema");
  if (!count) return db_error(count.error());
  (void)count->step();
  if (count->column_int64(0) != 0) return invalid("unsupported handoff database identity or schema version");
  if (auto r = db.exec_script(kSchema); !r) return db_error(r.error());
  if (auto r = tx->commit(); !r) return db_error(r.error());
  return {};
}

Result<std::filesystem::path> resolve_profile(const std::filesystem::path& db) {
  if (db.filename().empty()) return invalid("--db must identify a profile file");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(db, ec);
  if (!ec) {
    auto st = std::filesystem::status(canonical, ec);
    if (ec) return fs(db, ec.message());
    if (!std::filesystem::is_regular_file(st)) return invalid("--db must identify a profile file");
    return canonical;
  }
  if (ec != std::errc::no_such_file_or_directory || std::filesystem::is_symlink(std::filesystem::symlink_status(db)))
    return fs(db, ec.message());
  auto parent = db.parent_path().empty() ? std::filesystem::path(".") : db.parent_path();
  std::filesystem::path built;
  for (const auto& part : parent) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fs(built, std::strerror(errno));
  }
  auto p = std::filesystem::canonical(parent, ec);
  if (ec) return fs(parent, ec.message());
  return p / db.filename();
}
}  // namespace

Result<HandoffResult> run_handoff(const std::filesystem::path& profile_db, const std::filesystem::path& cwd,
                                  std::string_view session, const HandoffRequest& req) {
  const bool writes = req.action != HandoffAction::read;
  if (blank(session) || (req.task && blank(*req.task))) return invalid("session and an explicit task must not be blank");
  if (writes && ((req.topic && blank(*req.topic)) || blank(req.decision)))
    return invalid("topic and decision must not be blank");
  if (req.action == HandoffAction::record && !req.topic) return invalid("topic and decision must not be blank");
  if (req.action == HandoffAction::supersede && blank(req.replaces)) return invalid("replaces must not be blank");
  std::error_code ec;
  const auto dir = std::filesystem::canonical(cwd, ec);
  if (ec) return fs(cwd, ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return invalid("--cwd must identify a directory");
  auto profile = resolve_profile(profile_db);
  if (!profile) return profile.error();
  const auto hdir = profile->parent_path() / (profile->filename().string() + ".handoff");
  if (::mkdir(hdir.c_str(), 0700) != 0 && errno != EEXIST) return fs(hdir, std::strerror(errno));
  struct stat st {};
  if (::lstat(hdir.c_str(), &st) != 0) return fs(hdir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return invalid("handoff directory must be owned by this user with mode 0700");
  const auto file = hdir / "store.db";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  else if (errno != EEXIST) return fs(file, std::strerror(errno));
  if (::lstat(file.c_str(), &st) != 0) return fs(file, std::strerror(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return invalid("handoff database must be a private owned regular file with mode 0600");
  base::sqlite::OpenOptions options;
  options.wal = false;
  auto db = base::sqlite::Database::open(file, options);
  if (!db) return db_error(db.error());
  if (auto r = db->exec_script("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY;"); !r)
    return db_error(r.error());
  if (auto r = open_schema(*db); !r) return r.error();

  const std::string cwd_bytes = dir.string();
  const base::sqlite::Blob cwd_blob{
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cwd_bytes.data()), cwd_bytes.size())};
  auto begin = (req.task || writes) ? db->exec_script("BEGIN IMMEDIATE") : db->exec_script("BEGIN");
  if (!begin) return db_error(begin.error());
  auto fail = [&](Error e) -> Result<HandoffResult> {
    (void)db->exec_script("ROLLBACK");
    return e;
  };
  HandoffResult result;
  int64_t kind = 1;
  if (req.task) {
    result.task = *req.task;
  } else {
    auto b = db->prepare("SELECT task FROM bindings WHERE cwd = ?1 AND session = ?2");
    if (!b) return fail(db_error(b.error()));
    (void)b->bind_all(cwd_blob, session);
    auto row = b->step();
    if (!row) return fail(db_error(row.error()));
    if (*row) {
      result.task = b->column_text(0);
    } else {
      result.task = std::string(session);
      kind = 0;
    }
  }
  {
    auto c = db->prepare("SELECT id, topic, decision, next, source, replaces FROM decisions d WHERE cwd = ?1 AND kind = "
                         "?2 AND task = ?3 AND NOT EXISTS (SELECT 1 FROM decisions s WHERE s.replaces = d.id) ORDER BY seq");
    if (!c) return fail(db_error(c.error()));
    (void)c->bind_all(cwd_blob, kind, result.task);
    while (true) {
      auto row = c->step();
      if (!row) return fail(db_error(row.error()));
      if (!*row) break;
      result.decisions.push_back({c->column_text(0), c->column_text(1), c->column_text(2), c->column_optional_text(3),
                                  c->column_optional_text(4), c->column_optional_text(5)});
    }
  }
  auto insert = [&](HandoffDecision d) -> Result<void> {
    auto r = db->exec("INSERT INTO decisions (cwd, kind, task, id, topic, decision, next, source, replaces) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      cwd_blob, kind, result.task, d.id, d.topic, d.decision, d.next, d.source, d.replaces);
    if (!r) return db_error(r.error());
    result.decisions.push_back(std::move(d));
    return {};
  };
  if (req.action == HandoffAction::record) {
    for (const auto& d : result.decisions)
      if (d.topic == *req.topic) return fail(conflict("topic already has a current decision; use supersede"));
    if (auto r = insert({base::Uuid::v4().str(), *req.topic, req.decision, req.next, req.source, std::nullopt}); !r)
      return fail(r.error());
  } else if (req.action == HandoffAction::supersede) {
    auto it = std::find_if(result.decisions.begin(), result.decisions.end(),
                           [&](const HandoffDecision& d) { return d.id == req.replaces; });
    if (it == result.decisions.end()) return fail(conflict("replaces must be the exact current decision ID in this task"));
    if (req.topic && *req.topic != it->topic) return fail(conflict("topic does not match the decision being replaced"));
    HandoffDecision next{base::Uuid::v4().str(), it->topic, req.decision, req.next, req.source, it->id};
    result.decisions.erase(it);
    if (auto r = insert(std::move(next)); !r) return fail(r.error());
  }
  if (req.task)
    if (auto r = db->exec("INSERT INTO bindings (cwd, session, task) VALUES (?1, ?2, ?3) ON CONFLICT(cwd, session) DO "
                          "UPDATE SET task = excluded.task",
                          cwd_blob, session, *req.task);
        !r)
      return fail(db_error(r.error()));
  if (auto r = db->exec_script("COMMIT"); !r) return fail(db_error(r.error()));
  return result;
}

}  // namespace brisel::store
