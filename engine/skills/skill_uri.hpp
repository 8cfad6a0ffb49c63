// Canonical skill URIs ("brisel://skills/{kind}/{id}/{slug}[/revisions/{digest}[/files/{path}]]")
// and the BLAKE3 digest texts that name revisions, manifests and blobs.
//
//   auto uri = skills::SkillUri::parse("brisel://skills/team/acme/review");
//   std::string root = skills::SkillUri::root(scope, "review");
//   skills::Digest d = skills::Digest::from_domain("brisel.skill.manifest.v1", canonical_text);
#pragma once

#include "engine/skills/skill_scope.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

// "blake3:" followed by 64 lowercase hex digits; it exists only in that form.
class Digest {
 public:
  // BLAKE3 of the bytes.
  static Digest from_raw(std::string_view bytes);
  // BLAKE3 over the tag, one zero byte, then the payload (tag given without its zero).
  static Digest from_domain(std::string_view tag, std::string_view payload);
  // Parses a digest text; every refusal is DIGEST_MISMATCH: "digest must start with
  // blake3:", "digest must be 64 lowercase hex characters after blake3:" or "digest hex
  // must be lowercase".
  static SkillResult<Digest> from_hex_prefixed(std::string_view text);

  const std::string& text() const { return text_; }
  std::string_view hex() const { return std::string_view(text_).substr(7); }
  friend auto operator<=>(const Digest&, const Digest&) = default;

 private:
  explicit Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The team identifier, or INVALID_ARGUMENT "invalid team identifier": 2 to 64 bytes, the
// first a-z, the others a-z, 0-9, '_' or '-'.
SkillResult<std::string> parse_team_id(std::string_view text);

// None for a name of 1 to 64 bytes of A-Z, a-z, 0-9, '_', '-', else INVALID_ARGUMENT
// "skill name must match [A-Za-z0-9_-]{1,64} exactly".
std::optional<SkillError> validate_slug(std::string_view slug);

// The path of a file URI segment: unreserved bytes stand for themselves, everything else
// is %XX; an encoded '/' is refused, the result must be UTF-8 and a valid package path.
SkillResult<std::string> decode_file_segment(std::string_view segment);

struct SkillUri {
  records::SkillScope scope;
  std::string slug;
  std::optional<Digest> revision;
  std::optional<std::string> file;

  static std::string root(const records::SkillScope& scope, std::string_view slug);
  static std::string with_revision(const records::SkillScope& scope, std::string_view slug, const Digest& revision);
  // The first failing check decides the error (INVALID_URI, SKILL_MIGRATED for the retired
  // single-name form, or the error of the identifier, name, digest or path rule).
  static SkillResult<SkillUri> parse(std::string_view text);
};

}  // namespace brisel::skills
