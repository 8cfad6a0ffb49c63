// Catalog pages on a real store written by the canonical writer: every page of a listing
// is exactly the slice of the whole list that effective resolution of all projections
// gives, cursors go stale when the request or the catalog changes, and only active
// packages are listed.
#include "base/tests/test_support.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/api/read_projection.hpp"
#include "engine/skills/api/skill_catalog_page.hpp"
#include "engine/skills/blob_store.hpp"
#include "engine/skills/skill_writer.hpp"
#include "engine/store/store.hpp"

#include <gtest/gtest.h>

namespace brisel::skills::api {
namespace {

using records::Value;

const std::string kUser = "usr_00000000-0000-4000-8000-0000000000c1";
const std::string kDevice = "dev-catalog";
const std::string kProject = "prj_00000000-0000-4000-8000-0000000000d1";

template <typename T>
T ok(SkillResult<T> r) {
  if (auto* e = std::get_if<SkillError>(&r)) {
    ADD_FAILURE() << e->message;
    return T{};
  }
  return std::get<T>(std::move(r));
}

class CatalogPages : public ::testing::Test {
 protected:
  CatalogPages() : dir_("catalog-pages"), store_(std::move(*store::BriselStore::open(dir_ / "brisel.db"))) {
    auto& db = store_.db();
    EXPECT_TRUE(db.exec("INSERT INTO skill_local_identity (singleton,user_id,device_id,display_name,created_at) "
                        "VALUES (1,?1,?2,'',datetime('now'))",
                        kUser, kDevice));
    EXPECT_TRUE(db.exec("INSERT INTO skill_projects(project_id,display_name,owner_kind,owner_id,acl_epoch,created_at) "
                        "VALUES(?1,'p','user',?2,1,datetime('now'))",
                        kProject, kUser));
    caller_.context_id = "ctx-1";
    caller_.user_id = kUser;
    caller_.device_id = kDevice;
    caller_.project_id = kProject;
  }

  records::SkillScope personal() { return records::scope::Personal{records::UserId{kUser}}; }
  records::SkillScope project() { return records::scope::Project{records::ProjectId{kProject}}; }

  std::string write(records::WriteMode mode, const std::string& key) {
    auto opened = SkillBlobStore::open(dir_.path());
    EXPECT_TRUE(std::holds_alternative<SkillBlobStore>(opened));
    Writer writer(store_.db(), std::get<SkillBlobStore>(opened), WriterIdentity{LocalIdentity{kUser, kDevice, ""}, {}});
    auto result = ok(writer.write(records::WriteCall{std::move(mode), key, "test"}));
    return result["revision"].is_string() ? result["revision"].as_string() : "";
  }
  records::StagedSource files(const std::string& slug) {
    records::StagedSource s;
    const std::string md = "---\nname: " + slug + "\ndescription: about " + slug + "\n---\nbody\n";
    s.files.push_back(records::StagedFile{"SKILL.md", std::vector<uint8_t>(md.begin(), md.end()), false});
    s.source = records::source::Local{"test"};
    s.snapshot_digest = records::Blake3Digest{Digest::from_raw("snapshot").text()};
    return s;
  }
  std::string create(const records::SkillScope& scope, const std::string& slug) {
    return write(records::mode::Create{scope, slug, files(slug)}, "create-" + scope_text(scope) + slug);
  }

  Value request(const std::string& members) {
    return *records::parse_value(R"({"schema_version":1,"request_id":"r")" + members + "}");
  }

  // Every page, following next_cursor, joined.
  std::vector<Value> all_pages(const std::string& members) {
    std::vector<Value> items;
    std::string cursor;
    for (int guard = 0; guard < 100; ++guard) {
      Value page = ok(run_skill_catalog(store_.db(), caller_, request(members + cursor), false));
      EXPECT_EQ(page["total"], Value(static_cast<uint64_t>(page["items"].as_array().size())));
      for (const auto& item : page["items"].as_array()) items.push_back(item);
      if (page["next_cursor"].is_null()) break;
      cursor = R"(,"cursor":")" + page["next_cursor"].as_string() + "\"";
    }
    return items;
  }

  // The listing as the whole list of projections, resolved and sorted in one piece.
  std::vector<Value> whole_list(bool effective) {
    std::vector<Value> projections;
    for (const auto& scope : {personal(), project()}) {
      auto packages = ok(store::SkillCatalog(store_.db()).packages_in_scope(scope_kind_name(scope), scope_id(scope)));
      for (const auto& p : packages) {
        auto heads = ok(store::SkillCatalog(store_.db()).heads(p.package_id));
        if (store::head_state(heads) != store::HeadState::active) continue;
        projections.push_back(*ok(build_metadata_projection(store_.db(), scope, p.slug, std::nullopt)));
      }
    }
    if (effective) projections = resolve_effective_projections(projections);
    std::stable_sort(projections.begin(), projections.end(), [](const Value& a, const Value& b) {
      return a["slug"].as_string() != b["slug"].as_string() ? a["slug"].as_string() < b["slug"].as_string()
                                                            : a["uri"].as_string() < b["uri"].as_string();
    });
    return projections;
  }

  base::testing::ScopedTempDir dir_;
  store::BriselStore store_;
  ContextHandle caller_;
};

TEST_F(CatalogPages, PagesAreSlicesOfTheWholeResolvedList) {
  for (int i = 0; i < 45; ++i) create(personal(), "skill-" + std::to_string(100 + i));
  for (int i = 0; i < 45; i += 3) create(project(), "skill-" + std::to_string(100 + i));  // shadows 15
  const std::string gone = create(personal(), "zz-deleted");
  write(records::mode::Delete{personal(), "zz-deleted", {records::Blake3Digest{gone}}}, "delete");

  for (const char* resolution : {"", R"(,"resolution":"all")"}) {
    SCOPED_TRACE(resolution);
    const bool effective = std::string(resolution).empty();
    for (const char* limit : {"", R"(,"limit":7)", R"(,"limit":100)"}) {
      SCOPED_TRACE(limit);
      const auto pages = all_pages(std::string(resolution) + limit);
      const auto whole = whole_list(effective);
      ASSERT_EQ(pages.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(records::to_text(pages[i]), records::to_text(whole[i]));
    }
  }
  Value first = ok(run_skill_catalog(store_.db(), caller_, request(""), false));
  EXPECT_EQ(first["items"].as_array().size(), 20u);
  const Value& shadowing = first["items"].as_array()[0];
  EXPECT_EQ(shadowing["scope"]["kind"], Value("project"));
  ASSERT_EQ(shadowing["shadowed"].as_array().size(), 1u);
  EXPECT_EQ(shadowing["shadowed"].as_array()[0]["uri"], Value("brisel://skills/personal/" + kUser + "/skill-100"));
}

TEST_F(CatalogPages, CursorsGoStaleWhenTheRequestOrTheCatalogChanges) {
  for (int i = 0; i < 5; ++i) create(personal(), "s" + std::to_string(i));
  Value page = ok(run_skill_catalog(store_.db(), caller_, request(R"(,"limit":2)"), false));
  const std::string cursor = R"(,"cursor":")" + page["next_cursor"].as_string() + "\"";
  auto same = run_skill_catalog(store_.db(), caller_, request(R"(,"limit":2)" + cursor), false);
  EXPECT_TRUE(std::holds_alternative<Value>(same));
  auto other_limit = run_skill_catalog(store_.db(), caller_, request(R"(,"limit":3)" + cursor), false);
  ASSERT_TRUE(std::holds_alternative<SkillError>(other_limit));
  EXPECT_EQ(std::get<SkillError>(other_limit).code, SkillErrorCode::CURSOR_STALE);
  ContextHandle other = caller_;
  other.context_id = "ctx-2";
  EXPECT_TRUE(std::holds_alternative<SkillError>(run_skill_catalog(store_.db(), other, request(R"(,"limit":2)" + cursor), false)));
  create(personal(), "s9");
  auto after_write = run_skill_catalog(store_.db(), caller_, request(R"(,"limit":2)" + cursor), false);
  ASSERT_TRUE(std::holds_alternative<SkillError>(after_write));
  EXPECT_EQ(std::get<SkillError>(after_write).message, "cursor no longer matches query, context or catalog generation");
  auto malformed = run_skill_catalog(store_.db(), caller_, request(R"(,"cursor":"a=")"), false);
  EXPECT_EQ(std::get<SkillError>(malformed).message, "cursor is malformed");
}

TEST_F(CatalogPages, ScopesAreReadableOnesOnly) {
  create(personal(), "mine");
  caller_.project_id = "prj_00000000-0000-4000-8000-0000000000ee";  // not registered, no shared binding
  Value page = ok(run_skill_catalog(store_.db(), caller_, request(""), false));
  ASSERT_EQ(page["items"].as_array().size(), 1u);
  auto foreign = run_skill_catalog(
      store_.db(), caller_,
      request(R"(,"scope":{"kind":"personal","user_id":"usr_00000000-0000-4000-8000-00000000beef"})"), false);
  ASSERT_TRUE(std::holds_alternative<SkillError>(foreign));
  EXPECT_EQ(std::get<SkillError>(foreign).message, "scope not authorized for this identity");
}

}  // namespace
}  // namespace brisel::skills::api
