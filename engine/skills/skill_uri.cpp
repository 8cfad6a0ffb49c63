#include "engine/skills/skill_uri.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/package_path.hpp"

#include <vector>

namespace brisel::skills {

namespace {
constexpr std::string_view kScheme = "brisel://skills/";
constexpr std::string_view kRevisionMarker = "/revisions/";
constexpr std::string_view kFileMarker = "/files/";

SkillError uri_error(std::string message) { return SkillError::make(SkillErrorCode::INVALID_URI, std::move(message)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

std::optional<SkillError> check_identity_segment(std::string_view piece, bool present) {
  if (!present || piece.empty()) return uri_error("empty identity segment");
  if (piece.find('%') != std::string_view::npos) return uri_error("percent encoding not allowed in identity segments");
  if (piece == "." || piece == "..") return uri_error("dot segments not allowed");
  return std::nullopt;
}
}  // namespace

Digest Digest::from_raw(std::string_view bytes) { return Digest(base::digest::blake3(bytes)); }

Digest Digest::from_domain(std::string_view tag, std::string_view payload) { return Digest(tagged_digest(tag, payload)); }

SkillResult<Digest> Digest::from_hex_prefixed(std::string_view text) {
  // The records check answers "DIGEST_MISMATCH: <message>".
  if (const std::string_view bad = records::check_blake3_digest(text); !bad.empty())
    return SkillError::make(SkillErrorCode::DIGEST_MISMATCH, std::string(bad.substr(bad.find(": ") + 2)));
  return Digest(std::string(text));
}

SkillResult<std::string> parse_team_id(std::string_view text) {
  if (!records::check_team_id(text).empty())
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid team identifier");
  return std::string(text);
}

std::optional<SkillError> validate_slug(std::string_view slug) {
  bool ok = !slug.empty() && slug.size() <= 64;
  for (char c : slug)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (ok) return std::nullopt;
  return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "skill name must match [A-Za-z0-9_-]{1,64} exactly");
}

SkillResult<std::string> decode_file_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '%') {
      if (segment.size() - i < 3) return uri_error("truncated percent escape in file path");
      const int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0) return uri_error("invalid percent escape in file path");
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '/') return uri_error("encoded slash not allowed in file segment");
      out += decoded;
      i += 2;
    } else if (is_unreserved(c)) {
      out += c;
    } else {
      return uri_error("file segment contains unencoded reserved characters");
    }
  }
  if (!base::utf8::is_valid(out)) return uri_error("file path is not valid UTF-8");
  if (auto e = validate_relative_path(out)) return *e;
  return out;
}

std::string SkillUri::root(const records::SkillScope& scope, std::string_view slug) {
  return std::string(kScheme) + std::string(scope_kind_name(scope)) + "/" + scope_id(scope) + "/" + std::string(slug);
}

std::string SkillUri::with_revision(const records::SkillScope& scope, std::string_view slug, const Digest& revision) {
  return root(scope, slug) + std::string(kRevisionMarker) + revision.text();
}

SkillResult<SkillUri> SkillUri::parse(std::string_view text) {
  if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme)
    return uri_error("skill URI must start with brisel://skills/");
  const std::string_view rest = text.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return uri_error("skill URI must not contain query or fragment");
  if (rest.find('/') == std::string_view::npos)
    return SkillError::make(SkillErrorCode::SKILL_MIGRATED, "legacy skill name URI '" + std::string(text) +
                                                                "' is a migration alias; resolve it through the migration map");

  std::string_view identity = rest;
  std::optional<std::string_view> revision_part;
  if (const size_t at = rest.find(kRevisionMarker); at != std::string_view::npos) {
    identity = rest.substr(0, at);
    revision_part = rest.substr(at + kRevisionMarker.size());
  }

  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t slash = identity.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(identity.substr(start));
      break;
    }
    pieces.push_back(identity.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.size() > 3) return uri_error("too many identity segments");
  for (size_t i = 0; i < 3; ++i) {
    const bool present = i < pieces.size();
    if (auto e = check_identity_segment(present ? pieces[i] : std::string_view(), present)) return *e;
  }
  const std::string_view kind = pieces[0], id = pieces[1], slug = pieces[2];
  if (kind != "personal" && kind != "team" && kind != "project")
    return uri_error("unknown scope kind '" + std::string(kind) + "' in skill URI");
  records::Value scope_object = records::Value::object();
  scope_object.set("kind", kind);
  scope_object.set(kind == "personal" ? "user_id" : kind == "team" ? "team_id" : "project_id", id);
  auto scope = skill_scope_from_json(scope_object);
  if (auto* e = std::get_if<SkillError>(&scope)) return *e;
  if (auto e = validate_slug(slug)) return *e;

  SkillUri uri{std::get<records::SkillScope>(std::move(scope)), std::string(slug), std::nullopt, std::nullopt};
  if (revision_part) {
    std::string_view digest_text = *revision_part;
    std::optional<std::string_view> file_part;
    if (const size_t at = revision_part->find(kFileMarker); at != std::string_view::npos) {
      digest_text = revision_part->substr(0, at);
      file_part = revision_part->substr(at + kFileMarker.size());
    }
    auto digest = Digest::from_hex_prefixed(digest_text);
    if (auto* e = std::get_if<SkillError>(&digest)) return *e;
    uri.revision = std::get<Digest>(std::move(digest));
    if (file_part) {
      auto path = decode_file_segment(*file_part);
      if (auto* e = std::get_if<SkillError>(&path)) return *e;
      uri.file = std::get<std::string>(std::move(path));
    }
  }
  return uri;
}

}  // namespace brisel::skills
