// Data steps of the skill schema upgrades (see skill_backfill.hpp), and the process-wide
// SKILL.md reader they index stored revisions with.
#include "engine/store/skill_backfill.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/store/identifiers.hpp"
#include "engine/store/private_fs.hpp"
#include "engine/store/skill_md_reader.hpp"

#include <boost/json.hpp>

#include <mutex>
#include <system_error>
#include <vector>

namespace brisel::store {

namespace fs = std::filesystem;
using base::sqlite::Database;

namespace {

std::mutex reader_mutex;
SkillMdReader installed_reader;

SkillError fail(SkillErrorCode code, std::string message) { return SkillError::make(code, std::move(message)); }

SkillError read_side_db_error(const base::Error& e) {
  return fail(SkillErrorCode::DB_ERROR, "read-side migration failed: " + e.message);
}

// Checks the digest text as the blob store names files: "blake3:" and 64 lowercase hex.
std::optional<SkillError> check_blake3_digest(std::string_view text) {
  // The records check answers "DIGEST_MISMATCH: <message>".
  const std::string_view bad = records::check_blake3_digest(text);
  if (bad.empty()) return std::nullopt;
  return fail(SkillErrorCode::DIGEST_MISMATCH, std::string(bad.substr(bad.find(": ") + 2)));
}

SkillResult<fs::path> ensure_skill_blobs_dir(const fs::path& root) {
  const fs::path dir = root / "skills" / "blobs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(SkillErrorCode::IO_ERROR, "io error: " + ec.message());
  return dir;
}

struct StoredRevision {
  std::string digest, slug, blob_digest, scope_kind, scope_id;
};

}  // namespace

void set_skill_md_reader(SkillMdReader reader) {
  std::lock_guard lock(reader_mutex);
  installed_reader = std::move(reader);
}

SkillMdReader skill_md_reader() {
  std::lock_guard lock(reader_mutex);
  return installed_reader;
}

std::variant<std::string, BlobReadFailure> read_blob_file_verified(const fs::path& file, std::string_view digest) {
  auto read = read_whole_file(file);
  if (auto* ec = std::get_if<std::error_code>(&read)) {
    const auto kind = *ec == std::errc::no_such_file_or_directory ? BlobReadFailure::Kind::missing
                                                                  : BlobReadFailure::Kind::unreadable;
    return BlobReadFailure{kind, *ec};
  }
  auto& bytes = std::get<std::string>(read);
  if (base::digest::blake3(bytes) != digest) return BlobReadFailure{BlobReadFailure::Kind::altered, {}};
  return std::move(bytes);
}

SkillResult<std::string> read_skill_blob_verified(const fs::path& blob_dir, std::string_view digest) {
  if (auto bad = check_blake3_digest(digest)) return *bad;
  const std::string hex(digest.substr(7));
  auto read = read_blob_file_verified(blob_dir / hex.substr(0, 2) / hex, digest);
  if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
  const auto& failure = std::get<BlobReadFailure>(read);
  switch (failure.kind) {
    case BlobReadFailure::Kind::missing:
      return fail(SkillErrorCode::BLOBS_PENDING, "blob " + std::string(digest) + " is not present locally");
    case BlobReadFailure::Kind::unreadable:
      return fail(SkillErrorCode::IO_ERROR, "blob read failed: " + failure.error.message());
    case BlobReadFailure::Kind::altered:
      break;
  }
  return fail(SkillErrorCode::MATERIALIZATION_TAMPERED, "blob " + std::string(digest) + " failed digest verification");
}

std::optional<SkillError> index_stored_revisions(Database& db, const std::string& database_file) {
  std::vector<StoredRevision> revisions;
  {
    auto st = db.prepare(
        "SELECT r.digest,p.slug,f.blob_digest,p.scope_kind,p.scope_id FROM skill_revisions r "
        "JOIN skill_packages p ON p.package_id=r.package_id "
        "JOIN skill_files f ON f.manifest_digest=r.manifest_digest AND f.path='SKILL.md' WHERE r.kind='content'");
    if (!st) return read_side_db_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return read_side_db_error(row.error());
      if (!*row) break;
      revisions.push_back(
          {st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), st->column_text(4)});
    }
  }
  if (revisions.empty()) return std::nullopt;  // a fresh store never touches the blob folder

  if (database_file.empty())
    return fail(SkillErrorCode::DB_ERROR, "stored revisions require a file-backed blob store");
  auto blobs = ensure_skill_blobs_dir(fs::path(database_file).parent_path());
  if (auto* e = std::get_if<SkillError>(&blobs)) return *e;
  const SkillMdReader reader = skill_md_reader();
  if (!reader)
    return fail(SkillErrorCode::INDEX_NOT_READY,
                "stored skill revisions cannot be indexed: this program installed no SKILL.md reader");

  for (const auto& r : revisions) {
    auto bytes = read_skill_blob_verified(std::get<fs::path>(blobs), r.blob_digest);
    if (auto* e = std::get_if<SkillError>(&bytes)) return *e;
    const auto& text = std::get<std::string>(bytes);
    if (!base::utf8::is_valid(text)) return fail(SkillErrorCode::FORMAT_INVALID, "stored skill bytes are not UTF-8");
    auto card = reader(r.slug, text);
    if (auto* e = std::get_if<SkillError>(&card)) return *e;
    const auto& c = std::get<SkillMdCard>(card);
    if (auto w = db.exec("INSERT INTO skill_revision_metadata VALUES(?1,?2)", r.digest, c.metadata_json); !w)
      return read_side_db_error(w.error());
    const std::string uri = "brisel://skills/" + r.scope_kind + "/" + r.scope_id + "/" + r.slug;
    if (auto w = db.exec("INSERT INTO skill_search_fts(uri,revision,path,kind,text) VALUES(?1,?2,'SKILL.md','metadata',?3)",
                         uri, r.digest, c.search_text);
        !w)
      return read_side_db_error(w.error());
  }
  return std::nullopt;
}

SkillResult<ContextHandle> context_handle_from_json(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(json, ec);
  if (ec) return fail(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: " + ec.message());
  const auto* object = value.if_object();
  if (!object) return fail(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: a context handle must be an object");
  auto member = [&](const char* key) -> SkillResult<std::string> {
    const auto* v = object->if_contains(key);
    if (!v || !v->is_string()) return fail(SkillErrorCode::INVALID_ARGUMENT, std::string(key) + " is required");
    return std::string(v->get_string());
  };
  ContextHandle handle;
  for (auto [key, out] : {std::pair{"context_id", &handle.context_id}, std::pair{"user_id", &handle.user_id},
                          std::pair{"device_id", &handle.device_id}}) {
    auto m = member(key);
    if (auto* e = std::get_if<SkillError>(&m)) return *e;
    *out = std::move(std::get<std::string>(m));
  }
  auto uuid = base::Uuid::parse(handle.context_id);
  if (!uuid || uuid->str() != handle.context_id)
    return fail(SkillErrorCode::INVALID_ARGUMENT, "invalid context identifier");
  if (auto user = parse_user_id(handle.user_id); std::holds_alternative<SkillError>(user))
    return std::get<SkillError>(user);
  const auto& device = handle.device_id;
  const bool device_ok = !device.empty() && device.size() <= 128 &&
                         device.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                             std::string::npos;
  if (!device_ok) return fail(SkillErrorCode::INVALID_ARGUMENT, "invalid device identifier");
  if (const auto* p = object->if_contains("project_id"); p && !p->is_null()) {
    if (!p->is_string()) return fail(SkillErrorCode::INVALID_ARGUMENT, "invalid project identifier");
    auto project = parse_project_id(p->get_string());
    if (auto* e = std::get_if<SkillError>(&project)) return *e;
    handle.project_id = std::get<std::string>(project);
  }
  return handle;
}

namespace {

std::string binding_digest(std::string_view context_id, const ContextHandle& h, std::string_view session_handle) {
  std::string text = "context=";
  text += context_id;
  text += "|user=" + h.user_id + "|device=" + h.device_id + "|project=" + h.project_id.value_or("");
  text += "|session=";
  text += session_handle;
  base::digest::Blake3 hasher;
  hasher.update(std::string_view("brisel.skill.caller.v1\0", 23));
  hasher.update(text);
  return "blake3:" + base::digest::to_hex(hasher.finish());
}

}  // namespace

std::string caller_binding(const ContextHandle& handle, std::string_view session_handle) {
  return binding_digest(handle.context_id, handle, session_handle);
}

std::string session_binding(const ContextHandle& handle, std::string_view session_handle) {
  return binding_digest("", handle, session_handle);
}

std::optional<SkillError> backfill_session_bindings(Database& db) {
  auto db_error = [](const base::Error& e) { return fail(SkillErrorCode::DB_ERROR, "database error: " + e.message); };
  std::vector<ContextHandle> handles;
  {
    auto st = db.prepare("SELECT canonical_json FROM skill_context_handles ORDER BY rowid");
    if (!st) return db_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return db_error(row.error());
      if (!*row) break;
      auto handle = context_handle_from_json(st->column_text(0));
      if (auto* e = std::get_if<SkillError>(&handle)) return *e;
      handles.push_back(std::move(std::get<ContextHandle>(handle)));
    }
  }
  struct Load {
    std::string load_id, session_handle, caller_binding;
  };
  std::vector<Load> loads;
  {
    auto st = db.prepare("SELECT load_id, session_handle, caller_binding FROM skill_loads WHERE session_binding=''");
    if (!st) return db_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return db_error(row.error());
      if (!*row) break;
      loads.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
    }
  }
  for (const auto& handle : handles)
    for (const auto& load : loads)
      if (caller_binding(handle, load.session_handle) == load.caller_binding)
        if (auto r = db.exec("UPDATE skill_loads SET session_binding=?2 WHERE load_id=?1", load.load_id,
                             session_binding(handle, load.session_handle));
            !r)
          return db_error(r.error());
  return std::nullopt;
}

}  // namespace brisel::store
