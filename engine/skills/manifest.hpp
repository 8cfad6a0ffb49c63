// The file manifest of a skill revision: its files sorted by path with their blob digests,
// sizes, executable flags and media types, checked against the package rules, and the
// manifest digest that names the revision's content.
//
//   auto manifest = skills::build_file_manifest(std::move(entries));   // or a SkillError
//   auto digest = skills::manifest_digest(std::get<records::FileManifest>(manifest));
//   const records::FileEntry* skill_md = skills::manifest_entry(manifest, "SKILL.md");
#pragma once

#include "engine/records/skill_records.hpp"
#include "engine/skills/skill_uri.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace brisel::skills {

inline constexpr size_t kMaxPackageFiles = 4096;
inline constexpr uint64_t kMaxFileBytes = 64ull << 20;
inline constexpr uint64_t kMaxPackageBytes = 256ull << 20;
inline constexpr uint64_t kMaxSkillMdBytes = 1ull << 20;

// Sorts the entries by path and checks the package rules, the first failure deciding:
// no entries or no root SKILL.md (INVALID_ARGUMENT), too many files or bytes
// (LIMIT_EXCEEDED), duplicate, case-fold colliding, reserved or invalid paths (PATH_INVALID).
SkillResult<records::FileManifest> build_file_manifest(std::vector<records::FileEntry> entries);

// BLAKE3 under "brisel.skill.manifest.v1" over the manifest's canonical JSON.
SkillResult<Digest> manifest_digest(const records::FileManifest& manifest);

// The entry whose path equals `path` byte for byte, or null.
const records::FileEntry* manifest_entry(const records::FileManifest& manifest, std::string_view path);

}  // namespace brisel::skills
