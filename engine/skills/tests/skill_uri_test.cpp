#include "engine/skills/package_path.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/skill_uri.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills {
namespace {

const std::string kUser = "usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
const std::string kHex = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";  // BLAKE3 of ""

SkillError error_of(std::string_view text) {
  auto r = SkillUri::parse(text);
  EXPECT_TRUE(std::holds_alternative<SkillError>(r)) << text;
  return std::holds_alternative<SkillError>(r) ? std::get<SkillError>(r) : SkillError{};
}

TEST(SkillUriParse, Refusals) {
  const std::string rev = "brisel://skills/team/acme/review/revisions/";
  const struct {
    const char* name;
    std::string text;
    SkillErrorCode code;
    std::string message;
  } kCases[] = {
      {"other scheme", "brisel://memory/team/acme/x", SkillErrorCode::INVALID_URI, "skill URI must start with brisel://skills/"},
      {"too short", "brisel://skills", SkillErrorCode::INVALID_URI, "skill URI must start with brisel://skills/"},
      {"bare root", "brisel://skills/", SkillErrorCode::SKILL_MIGRATED,
       "legacy skill name URI 'brisel://skills/' is a migration alias; resolve it through the migration map"},
      {"legacy name", "brisel://skills/review", SkillErrorCode::SKILL_MIGRATED,
       "legacy skill name URI 'brisel://skills/review' is a migration alias; resolve it through the migration map"},
      {"query first", "brisel://skills/team/acme/review?x=1", SkillErrorCode::INVALID_URI,
       "skill URI must not contain query or fragment"},
      {"query before segments", "brisel://skills/team//?x", SkillErrorCode::INVALID_URI,
       "skill URI must not contain query or fragment"},
      {"fragment", "brisel://skills/team/acme/review#top", SkillErrorCode::INVALID_URI,
       "skill URI must not contain query or fragment"},
      {"trailing slash", "brisel://skills/team/acme/review/", SkillErrorCode::INVALID_URI, "too many identity segments"},
      {"missing slug", "brisel://skills/team/acme", SkillErrorCode::INVALID_URI, "empty identity segment"},
      {"empty id", "brisel://skills/team//review", SkillErrorCode::INVALID_URI, "empty identity segment"},
      {"percent", "brisel://skills/team/ac%6de/review", SkillErrorCode::INVALID_URI,
       "percent encoding not allowed in identity segments"},
      {"dot segment", "brisel://skills/team/../review", SkillErrorCode::INVALID_URI, "dot segments not allowed"},
      {"unknown kind", "brisel://skills/group/acme/review", SkillErrorCode::INVALID_URI,
       "unknown scope kind 'group' in skill URI"},
      {"capital kind", "brisel://skills/Team/acme/review", SkillErrorCode::INVALID_URI,
       "unknown scope kind 'Team' in skill URI"},
      {"bad team", "brisel://skills/team/Acme/review", SkillErrorCode::INVALID_ARGUMENT, "invalid team identifier"},
      {"bad user", "brisel://skills/personal/usr_1/review", SkillErrorCode::INVALID_ARGUMENT, "invalid user identifier"},
      {"bad project", "brisel://skills/project/" + kUser + "/review", SkillErrorCode::INVALID_ARGUMENT,
       "invalid project identifier"},
      {"bad slug", "brisel://skills/team/acme/re.view", SkillErrorCode::INVALID_ARGUMENT,
       "skill name must match [A-Za-z0-9_-]{1,64} exactly"},
      {"empty digest", rev, SkillErrorCode::DIGEST_MISMATCH, "digest must start with blake3:"},
      {"sha256 digest", rev + "sha256:" + kHex, SkillErrorCode::DIGEST_MISMATCH, "digest must start with blake3:"},
      {"upper hex", rev + "blake3:" + std::string(64, 'A'), SkillErrorCode::DIGEST_MISMATCH, "digest hex must be lowercase"},
      {"63 hex", rev + "blake3:" + kHex.substr(1), SkillErrorCode::DIGEST_MISMATCH,
       "digest must be 64 lowercase hex characters after blake3:"},
      {"non hex", rev + "blake3:" + std::string(64, 'g'), SkillErrorCode::DIGEST_MISMATCH,
       "digest must be 64 lowercase hex characters after blake3:"},
      {"encoded slash", rev + "blake3:" + kHex + "/files/a%2Fb", SkillErrorCode::INVALID_URI,
       "encoded slash not allowed in file segment"},
      {"dot file path", rev + "blake3:" + kHex + "/files/a/../b", SkillErrorCode::PATH_INVALID,
       "dot segments are not allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SkillError e = error_of(c.text);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(SkillUriParse, RoundTripsRootRevisionAndFile) {
  const records::SkillScope team = records::scope::Team{{"acme"}};
  const records::SkillScope personal = records::scope::Personal{{kUser}};
  for (const records::SkillScope& scope : {team, personal}) {
    auto root = std::get<SkillUri>(SkillUri::parse(SkillUri::root(scope, "Review_2")));
    EXPECT_EQ(root.scope, scope);
    EXPECT_EQ(root.slug, "Review_2");
    EXPECT_FALSE(root.revision);
    const Digest d = Digest::from_raw("x");
    auto with = std::get<SkillUri>(SkillUri::parse(SkillUri::with_revision(scope, "Review_2", d)));
    EXPECT_EQ(with.revision, d);
    EXPECT_FALSE(with.file);
  }
  EXPECT_EQ(SkillUri::root(team, "review"), "brisel://skills/team/acme/review");
  auto file = std::get<SkillUri>(
      SkillUri::parse("brisel://skills/team/acme/review/revisions/blake3:" + kHex + "/files/docs/a%20b%C3%A9.md"));
  EXPECT_EQ(*file.file, "docs/a b\xC3\xA9.md");
}

TEST(SkillDigest, RawDomainAndText) {
  EXPECT_EQ(Digest::from_raw("").text(), "blake3:" + kHex);
  const Digest domain = Digest::from_domain("brisel.skill.manifest.v1", "{}");
  EXPECT_NE(domain, Digest::from_raw("brisel.skill.manifest.v1{}"));
  EXPECT_EQ(domain, Digest::from_raw(std::string("brisel.skill.manifest.v1") + '\0' + "{}"));
  EXPECT_EQ(std::get<Digest>(Digest::from_hex_prefixed("blake3:" + kHex)).hex(), kHex);
  EXPECT_EQ(std::get<SkillError>(Digest::from_hex_prefixed("blake3")).message, "digest must start with blake3:");
}

TEST(SkillTeamId, Rules) {
  const struct {
    std::string id;
    bool ok;
  } kCases[] = {{"ab", true}, {"a", false}, {"Ab", false}, {"9ab", false}, {"a" + std::string(63, 'b'), true},
                {"a" + std::string(64, 'b'), false}, {"a_b-9", true}, {"a.b", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto r = parse_team_id(c.id);
    EXPECT_EQ(std::holds_alternative<std::string>(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::get<SkillError>(r).message, "invalid team identifier");
    }
  }
}

TEST(SkillPackagePath, Rules) {
  std::string segments16;
  for (int i = 0; i < 16; ++i) segments16 += (i ? "/" : "") + std::string("a");
  const struct {
    const char* name;
    std::string path;
    std::optional<SkillErrorCode> code;
    std::string message;
  } kCases[] = {
      {"plain", "docs/usage.md", std::nullopt, ""},
      {"empty", "", SkillErrorCode::PATH_INVALID, "path must not be empty"},
      {"absolute", "/etc/passwd", SkillErrorCode::PATH_INVALID, "path must be relative"},
      {"backslash first", "\\x", SkillErrorCode::PATH_INVALID, "path must be relative"},
      {"nul", std::string("a\0b", 3), SkillErrorCode::PATH_INVALID, "path must not contain NUL"},
      {"backslash", "a\\b", SkillErrorCode::PATH_INVALID, "backslash paths are not portable package paths"},
      {"empty segment", "a//b", SkillErrorCode::PATH_INVALID, "empty path segment"},
      {"trailing slash", "a/", SkillErrorCode::PATH_INVALID, "empty path segment"},
      {"parent", "../secret", SkillErrorCode::PATH_INVALID, "dot segments are not allowed"},
      {"dot", "a/./b", SkillErrorCode::PATH_INVALID, "dot segments are not allowed"},
      {"240 bytes", std::string(240, 'a'), std::nullopt, ""},
      {"241 bytes", std::string(241, 'a'), SkillErrorCode::LIMIT_EXCEEDED, "path exceeds 240 UTF-8 bytes"},
      {"16 segments", segments16, std::nullopt, ""},
      {"17 segments", segments16 + "/a", SkillErrorCode::LIMIT_EXCEEDED, "path exceeds 16 components"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = validate_relative_path(c.path);
    ASSERT_EQ(e.has_value(), c.code.has_value());
    if (e) {
      EXPECT_EQ(e->code, *c.code);
      EXPECT_EQ(e->message, c.message);
    }
  }
  EXPECT_TRUE(is_reserved_path(".Git/config"));
  EXPECT_TRUE(is_reserved_path(".GIT"));
  EXPECT_TRUE(is_reserved_path(".brisel/state"));
  EXPECT_FALSE(is_reserved_path(".github/workflow.yml"));
  EXPECT_EQ(media_type_for("SKILL.md"), "text/markdown");
  EXPECT_EQ(media_type_for("bin/RUN.SH"), "text/x-shellscript");
  EXPECT_EQ(media_type_for("Makefile"), "application/octet-stream");
}

TEST(SkillFileSegment, Decoding) {
  const struct {
    const char* in;
    const char* message;  // empty: accepted
  } kCases[] = {
      {"a%2", "truncated percent escape in file path"},
      {"a%zz", "invalid percent escape in file path"},
      {"a%2f", "encoded slash not allowed in file segment"},
      {"a b", "file segment contains unencoded reserved characters"},
      {"%ff", "file path is not valid UTF-8"},
      {"%41%62", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = decode_file_segment(c.in);
    if (*c.message) {
      EXPECT_EQ(std::get<SkillError>(r).message, c.message);
    } else {
      EXPECT_EQ(std::get<std::string>(r), "Ab");
    }
  }
}

// Random and cut inputs must give a URI or an error, never a crash.
TEST(SkillUriParse, RandomAndTruncatedInputs) {
  const std::string good = "brisel://skills/team/acme/review/revisions/blake3:" + kHex + "/files/docs/a%20b.md";
  for (size_t n = 0; n <= good.size(); ++n) (void)SkillUri::parse(good.substr(0, n));
  std::mt19937 rng(7);
  const std::string alphabet = "brisel:/skil%2F.?#-_aA0blake3revisonfe\xC3\xFF";
  for (int i = 0; i < 5000; ++i) {
    std::string s = i % 2 ? good : "brisel://skills/";
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % (s.size() + 1);
      if (rng() % 2 && at < s.size()) s[at] = alphabet[rng() % alphabet.size()];
      else s.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    auto r = SkillUri::parse(s);
    if (auto* uri = std::get_if<SkillUri>(&r)) {
      EXPECT_FALSE(uri->slug.empty());
    }
  }
}

}  // namespace
}  // namespace brisel::skills
