#include "engine/skills/skill_event_log.hpp"

#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/skills/scope_authorization.hpp"
#include "engine/skills/skill_uri.hpp"

#include <set>
#include <vector>

namespace brisel::skills {

namespace {
SkillError db_failure(const base::Error& e) { return database_error(e.message); }

}  // namespace

SkillResult<bool> revision_is_ancestor(base::sqlite::Database& db, std::string_view target, std::string_view start) {
  std::vector<std::string> stack{std::string(start)};
  std::set<std::string> visited;
  store::SkillCatalog catalog(db);
  while (!stack.empty()) {
    std::string digest = std::move(stack.back());
    stack.pop_back();
    if (digest == target) return true;
    if (!visited.insert(digest).second) continue;
    TRY_ASSIGN(revision, catalog.revision(digest));
    if (!revision) return authorization_required("ancestry revision missing");
    for (const auto& parent : revision->parents) stack.push_back(parent.text);
  }
  return false;
}

SkillResult<std::string> queue_revision_derivatives(base::sqlite::Database& db, std::string_view package_id,
                                                    std::string_view revision, std::string_view time) {
  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"l0_metadata", "ready"}, {"l1_overview", "queued"}, {"l2_text", "queued"}};
  for (const auto& [kind, state] : kRows)
    if (auto r = db.exec("INSERT INTO skill_derivatives(revision_digest,generator_digest,kind,path,blob_digest,state) "
                         "VALUES(?1,'local-text-v1',?2,'',NULL,?3)",
                         revision, kind, state);
        !r)
      return db_failure(r.error());
  std::string job = "job_" + base::Uuid::v4().str();
  if (auto r = db.exec("INSERT INTO skill_outbox(job_id,package_id,revision_digest,kind,state,attempts,error_json,"
                       "created_at,updated_at) VALUES(?1,?2,?3,'derivatives','queued',0,NULL,?4,?4)",
                       job, package_id, revision, time);
      !r)
    return db_failure(r.error());
  return job;
}

SkillCheck write_skill_search_rows(base::sqlite::Database& db, std::string_view uri, std::string_view revision,
                                   const std::vector<SearchDoc>& docs) {
  for (const auto& d : docs) {
    if (auto r = db.exec("DELETE FROM skill_search_fts WHERE uri=?1 AND revision=?2 AND path=?3 AND kind=?4", uri,
                         revision, d.path, d.kind);
        !r)
      return db_failure(r.error());
    if (auto r = db.exec("INSERT INTO skill_search_fts(uri,revision,path,kind,text) VALUES(?1,?2,?3,?4,?5)", uri,
                         revision, d.path, d.kind, d.text);
        !r)
      return db_failure(r.error());
  }
  return std::nullopt;
}

SkillResult<bool> scope_is_shared(base::sqlite::Database& db, const records::SkillScope& scope) {
  if (scope_kind_name(scope) == "team") return true;
  if (scope_kind_name(scope) != "project") return false;
  TRY_ASSIGN(project, load_skill_project(db, scope_id(scope)));
  return !project || project->owner_kind == "team";
}

SkillCheck mark_skill_sleep_dirty(base::sqlite::Database& db, const records::SkillScope& scope,
                                  std::string_view package_id, std::string_view revision, std::string_view reason,
                                  int64_t now) {
  if (reason.substr(0, 12) == "skill-sleep:") return std::nullopt;
  if (scope_kind_name(scope) == "team") return std::nullopt;
  auto shared = scope_is_shared(db, scope);
  if (auto* e = std::get_if<SkillError>(&shared)) return *e;
  if (std::get<bool>(shared)) return std::nullopt;
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='skill_sleep_dirty')");
  if (!st) return skill_error(SkillErrorCode::DB_ERROR, st.error().message);
  auto row = st->step();
  if (!row) return skill_error(SkillErrorCode::DB_ERROR, row.error().message);
  if (!*row || st->column_int64(0) == 0) return std::nullopt;
  const std::string bucket = scope_text(scope);
  if (auto r = db.exec("INSERT INTO skill_sleep_dirty(bucket, package_id, revision_digest, updated_at) "
                       "VALUES(?1,?2,?3,?4) ON CONFLICT(bucket, package_id) DO UPDATE SET "
                       "revision_digest=excluded.revision_digest,"
                       "updated_at=MAX(excluded.updated_at,skill_sleep_dirty.updated_at+1)",
                       bucket, package_id, revision, now);
      !r)
    return skill_error(SkillErrorCode::DB_ERROR, r.error().message);
  if (auto r = db.exec(
          "INSERT INTO skill_sleep_buckets(bucket, last_write, failed_until) VALUES(?1,?2,0) "
          "ON CONFLICT(bucket) DO UPDATE SET last_write=MAX(skill_sleep_buckets.last_write,excluded.last_write)",
          bucket, now);
      !r)
    return skill_error(SkillErrorCode::DB_ERROR, r.error().message);
  return std::nullopt;
}

SkillCheck mark_related_skills_dirty(base::sqlite::Database& db, const records::SkillScope& scope,
                                     std::string_view slug, int64_t now) {
  auto tables = db.prepare(
      "SELECT count(*)=2 FROM sqlite_master WHERE type='table' AND "
      "name IN ('skill_sleep_reviewed','skill_local_identity')");
  if (!tables) return db_failure(tables.error());
  auto present = tables->step();
  if (!present) return db_failure(present.error());
  if (!*present || tables->column_int64(0) == 0) return std::nullopt;
  TRY_ASSIGN(me, load_local_identity(db));
  if (!me) return std::nullopt;
  const std::string& local_user = me->user_id;

  auto st = db.prepare(
      "SELECT DISTINCT CASE WHEN left_uri=?1 THEN right_uri ELSE left_uri END "
      "FROM skill_sleep_reviewed WHERE left_uri=?1 OR right_uri=?1");
  if (!st) return db_failure(st.error());
  if (auto r = st->bind(1, SkillUri::root(scope, slug)); !r) return db_failure(r.error());
  std::vector<std::string> partners;
  while (true) {
    auto row = st->step();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    if (auto uri = st->column_optional_text(0)) partners.push_back(std::move(*uri));
  }
  store::SkillCatalog catalog(db);
  for (const auto& uri : partners) {
    auto partner = SkillUri::parse(uri);
    if (auto* e = std::get_if<SkillError>(&partner)) return *e;
    const auto& pscope = std::get<SkillUri>(partner).scope;
    const auto& pslug = std::get<SkillUri>(partner).slug;
    bool local = false;
    if (scope_kind_name(pscope) == "personal") {
      local = scope_id(pscope) == local_user;
    } else if (scope_kind_name(pscope) == "project") {
      auto project = load_skill_project(db, scope_id(pscope));
      if (auto* e = std::get_if<SkillError>(&project)) return *e;
      const auto& p = std::get<std::optional<SkillProject>>(project);
      local = p && p->owner_kind == "user" && p->owner_id == local_user;
    }
    if (!local) continue;
    auto package = catalog.package_by_slot_slug(scope_kind_name(pscope), scope_id(pscope), pslug);
    if (auto* e = std::get_if<SkillError>(&package)) return *e;
    const auto& row = std::get<std::optional<store::PackageRow>>(package);
    if (!row) continue;
    auto heads = catalog.heads(row->package_id);
    if (auto* e = std::get_if<SkillError>(&heads)) return *e;
    const auto& list = std::get<std::vector<store::SkillHead>>(heads);
    if (list.size() != 1 || list.front().kind != "content") continue;
    if (auto e = mark_skill_sleep_dirty(db, pscope, row->package_id, list.front().revision_digest,
                                        "related-skill-change", now))
      return e;
  }
  return std::nullopt;
}

}  // namespace brisel::skills
