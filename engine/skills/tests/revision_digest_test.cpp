#include "engine/skills/canonical_json.hpp"
#include "engine/skills/revision_digest.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

const std::string kUser = "usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";

records::Blake3Digest digest_of(std::string_view seed) { return {Digest::from_raw(seed).text()}; }

records::PackageRevision revision() {
  records::PackageRevision r;
  r.package_id = "pkg_1";
  r.scope_kind = "personal";
  r.scope_id = kUser;
  r.slug = "review";
  r.parents = {digest_of("b"), digest_of("a")};
  r.manifest_digest = digest_of("manifest");
  r.source = records::source::Local{"/src/review"};
  r.authored_by = {kUser, "dev_1"};
  r.change_reason = "first";
  return r;
}

TEST(SkillRevisionDigest, ParentOrderAndTombstones) {
  records::PackageRevision a = revision(), b = revision();
  std::swap(b.parents[0], b.parents[1]);
  const Digest da = std::get<Digest>(revision_digest(a));
  EXPECT_EQ(da, std::get<Digest>(revision_digest(b)));
  // Without repeated parents the records library's digest value gives the same input.
  EXPECT_EQ(da.text(), std::get<std::string>(domain_digest_json(domain_tag::kRevision, records::revision_digest_value(a))));

  records::PackageRevision other = revision();
  other.manifest_digest = digest_of("other manifest");
  EXPECT_NE(std::get<Digest>(revision_digest(other)), da);

  // A tombstone's digest input always holds "manifest_digest": null.
  records::PackageRevision tomb = revision();
  tomb.kind = records::RevisionKind::tombstone;
  tomb.manifest_digest.reset();
  records::Value input = records::encode_value(tomb);
  std::string first = tomb.parents[0].text, second = tomb.parents[1].text;
  if (second < first) std::swap(first, second);
  records::Value::Array parents{records::Value(first), records::Value(second)};
  input.set("parents", records::Value(parents));
  input.set("manifest_digest", nullptr);
  EXPECT_EQ(std::get<Digest>(revision_digest(tomb)).text(),
            std::get<std::string>(domain_digest_json(domain_tag::kRevision, input)));
  records::PackageRevision tomb_with_manifest = tomb;
  tomb_with_manifest.manifest_digest = digest_of("manifest");
  EXPECT_EQ(std::get<Digest>(revision_digest(tomb_with_manifest)), std::get<Digest>(revision_digest(tomb)));

  // Repeated parents are kept (the local writer never produces them).
  records::PackageRevision repeated = revision();
  repeated.parents.push_back(digest_of("a"));
  EXPECT_NE(std::get<Digest>(revision_digest(repeated)), da);
}

TEST(SkillRevisionScope, FromKindAndId) {
  records::PackageRevision r = revision();
  EXPECT_EQ(std::get<records::SkillScope>(revision_scope(r)), records::SkillScope(records::scope::Personal{{kUser}}));
  r.scope_kind = "team";
  r.scope_id = "core";
  EXPECT_EQ(std::get<records::SkillScope>(revision_scope(r)), records::SkillScope(records::scope::Team{{"core"}}));
  r.scope_kind = "project";
  EXPECT_EQ(std::get<SkillError>(revision_scope(r)).message, "invalid project identifier");
  r.scope_kind = "group";
  EXPECT_EQ(std::get<SkillError>(revision_scope(r)).message, "unknown scope kind 'group'");
}

}  // namespace
}  // namespace brisel::skills
