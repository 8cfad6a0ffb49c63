#include "engine/skills/manifest.hpp"

#include "base/utf8.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/package_path.hpp"
#include "engine/store/ascii_lower.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <map>

namespace brisel::skills {

namespace {
SkillError limit(std::string message) { return SkillError::make(SkillErrorCode::LIMIT_EXCEEDED, std::move(message)); }
SkillError path_error(std::string message) { return SkillError::make(SkillErrorCode::PATH_INVALID, std::move(message)); }

// The C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Lower-cases every scalar value by the Unicode case mapping; none when the text is not
// UTF-8.
std::optional<std::string> utf8_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_locale();
  for (size_t i = 0; i < text.size();) {
    auto cp = base::utf8::decode(text, i);
    if (!cp) return std::nullopt;
    char32_t lower = *cp;
    if (*cp < 0x80) {
      if (*cp >= 'A' && *cp <= 'Z') lower = *cp + 32;
    } else if (loc) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), loc));
    }
    base::utf8::append(out, lower);
  }
  return out;
}

// Lower-cased for the portability check; bytes that are not UTF-8 fold their ASCII only.
std::string folded(std::string_view path) {
  if (auto lower = utf8_lowercase(path)) return *lower;
  return store::ascii_lower(path);
}
}  // namespace

SkillResult<records::FileManifest> build_file_manifest(std::vector<records::FileEntry> entries) {
  if (entries.empty()) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "package must contain SKILL.md");
  if (entries.size() > kMaxPackageFiles) return limit("package exceeds " + std::to_string(kMaxPackageFiles) + " files");
  std::stable_sort(entries.begin(), entries.end(),
                   [](const records::FileEntry& a, const records::FileEntry& b) { return a.path < b.path; });

  std::map<std::string, std::string> first_by_fold;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i].path;
    if (i > 0 && entries[i - 1].path == path) return path_error("duplicate package path '" + path + "'");
    auto [it, inserted] = first_by_fold.emplace(folded(path), path);
    if (!inserted && it->second != path)
      return path_error("case-fold collision between '" + it->second + "' and '" + path +
                        "' prevents portable materialization");
  }

  uint64_t total = 0;
  for (const auto& entry : entries) {
    if (auto e = validate_relative_path(entry.path)) return *e;
    if (is_reserved_path(entry.path)) return path_error("reserved path '" + entry.path + "' rejected");
    if (entry.bytes > kMaxFileBytes)
      return limit("file '" + entry.path + "' exceeds " + std::to_string(kMaxFileBytes) + " bytes");
    total += entry.bytes;  // at most 4096 * 64 MiB: no overflow
  }
  if (total > kMaxPackageBytes) return limit("package exceeds " + std::to_string(kMaxPackageBytes) + " bytes");

  const records::FileEntry* skill_md = nullptr;
  for (const auto& entry : entries)
    if (entry.path == "SKILL.md") skill_md = &entry;
  if (!skill_md) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "package must contain root SKILL.md");
  if (skill_md->bytes > kMaxSkillMdBytes) return limit("SKILL.md exceeds " + std::to_string(kMaxSkillMdBytes) + " bytes");

  records::FileManifest manifest;
  manifest.schema_version = 1;
  manifest.files = std::move(entries);
  manifest.total_bytes = total;
  return manifest;
}

SkillResult<Digest> manifest_digest(const records::FileManifest& manifest) {
  auto bytes = encode_canonical_skill_json(records::encode_value(manifest));
  if (auto* e = std::get_if<SkillError>(&bytes))
    return SkillError::make(SkillErrorCode::FORMAT_INVALID, "manifest serialization failed: " + e->message);
  return Digest::from_domain(domain_tag::kManifest, std::get<std::string>(bytes));
}

const records::FileEntry* manifest_entry(const records::FileManifest& manifest, std::string_view path) {
  for (const auto& entry : manifest.files)
    if (entry.path == path) return &entry;
  return nullptr;
}

}  // namespace brisel::skills
