#include "engine/skills/canonical_json.hpp"
#include "engine/skills/manifest.hpp"
#include "engine/skills/package_path.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

records::FileEntry entry(std::string path, uint64_t bytes = 10) {
  records::FileEntry e;
  e.path = std::move(path);
  e.digest.text = Digest::from_raw(e.path).text();
  e.bytes = bytes;
  e.media_type = std::string(media_type_for(e.path));
  return e;
}

std::vector<records::FileEntry> package(std::initializer_list<records::FileEntry> extra) {
  std::vector<records::FileEntry> out{entry("SKILL.md")};
  out.insert(out.end(), extra);
  return out;
}

SkillError refusal(std::vector<records::FileEntry> entries) {
  auto r = build_file_manifest(std::move(entries));
  EXPECT_TRUE(std::holds_alternative<SkillError>(r));
  return std::holds_alternative<SkillError>(r) ? std::get<SkillError>(r) : SkillError{};
}

TEST(SkillManifest, Refusals) {
  std::vector<records::FileEntry> too_many;
  for (int i = 0; i <= 4096; ++i) too_many.push_back(entry("../f" + std::to_string(i)));  // bad paths: count comes first
  const struct {
    const char* name;
    std::vector<records::FileEntry> entries;
    SkillErrorCode code;
    std::string message;
  } kCases[] = {
      {"empty", {}, SkillErrorCode::INVALID_ARGUMENT, "package must contain SKILL.md"},
      {"4097 files", too_many, SkillErrorCode::LIMIT_EXCEEDED, "package exceeds 4096 files"},
      {"duplicate", package({entry("a.md"), entry("a.md")}), SkillErrorCode::PATH_INVALID, "duplicate package path 'a.md'"},
      {"case fold", package({entry("docs/a.md"), entry("Docs/A.md")}), SkillErrorCode::PATH_INVALID,
       "case-fold collision between 'Docs/A.md' and 'docs/a.md' prevents portable materialization"},
      {"unicode case fold", package({entry("\xC3\x89t\xC3\xA9.md"), entry("\xC3\xA9t\xC3\xA9.md")}),
       SkillErrorCode::PATH_INVALID,
       "case-fold collision between '\xC3\x89t\xC3\xA9.md' and '\xC3\xA9t\xC3\xA9.md' prevents portable materialization"},
      {"reserved git", package({entry(".Git/config")}), SkillErrorCode::PATH_INVALID, "reserved path '.Git/config' rejected"},
      {"reserved GIT", package({entry(".GIT")}), SkillErrorCode::PATH_INVALID, "reserved path '.GIT' rejected"},
      {"bad path", package({entry("a/../b")}), SkillErrorCode::PATH_INVALID, "dot segments are not allowed"},
      {"big file", package({entry("big.bin", (64u << 20) + 1)}), SkillErrorCode::LIMIT_EXCEEDED,
       "file 'big.bin' exceeds 67108864 bytes"},
      {"big package",
       package({entry("a", 64u << 20), entry("b", 64u << 20), entry("c", 64u << 20), entry("d", 64u << 20)}),
       SkillErrorCode::LIMIT_EXCEEDED, "package exceeds 268435456 bytes"},
      {"nested SKILL.md only", {entry("sub/SKILL.md")}, SkillErrorCode::INVALID_ARGUMENT,
       "package must contain root SKILL.md"},
      {"big SKILL.md", {entry("SKILL.md", (1u << 20) + 1)}, SkillErrorCode::LIMIT_EXCEEDED, "SKILL.md exceeds 1048576 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SkillError e = refusal(c.entries);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(SkillManifest, LimitsAreInclusive) {
  std::vector<records::FileEntry> files{entry("SKILL.md", 1u << 20)};
  for (int i = 1; i < 4096; ++i) files.push_back(entry("f" + std::to_string(i), 1));
  files.push_back(entry("zz", 0));
  files.pop_back();
  ASSERT_EQ(files.size(), 4096u);
  EXPECT_TRUE(std::holds_alternative<records::FileManifest>(build_file_manifest(files)));
  EXPECT_TRUE(std::holds_alternative<records::FileManifest>(build_file_manifest(package({entry("big", 64u << 20)}))));
  EXPECT_TRUE(std::holds_alternative<records::FileManifest>(build_file_manifest(package({entry(".github/ci.yml")}))));
}

TEST(SkillManifest, OrderDoesNotChangeTheManifestOrItsDigest) {
  auto a = std::get<records::FileManifest>(build_file_manifest({entry("b/x.sh", 3), entry("SKILL.md", 5), entry("a.md", 7)}));
  auto b = std::get<records::FileManifest>(build_file_manifest({entry("a.md", 7), entry("b/x.sh", 3), entry("SKILL.md", 5)}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.files[0].path, "SKILL.md");
  EXPECT_EQ(a.files[2].path, "b/x.sh");
  EXPECT_EQ(a.total_bytes, 15u);
  EXPECT_EQ(std::get<Digest>(manifest_digest(a)), std::get<Digest>(manifest_digest(b)));
  ASSERT_NE(manifest_entry(a, "a.md"), nullptr);
  EXPECT_EQ(manifest_entry(a, "a.md")->bytes, 7u);
  EXPECT_EQ(manifest_entry(a, "A.md"), nullptr);

  b.files[1].executable = true;
  EXPECT_NE(std::get<Digest>(manifest_digest(a)), std::get<Digest>(manifest_digest(b)));
  // The digest covers the manifest's canonical JSON under its own domain tag.
  const std::string canonical =
      std::get<std::string>(encode_canonical_skill_json(records::encode_value(a)));
  EXPECT_EQ(std::get<Digest>(manifest_digest(a)), Digest::from_domain("brisel.skill.manifest.v1", canonical));
  EXPECT_EQ(canonical.rfind("{\"files\":[{\"bytes\":5,\"digest\":", 0), 0u);
}

}  // namespace
}  // namespace brisel::skills
