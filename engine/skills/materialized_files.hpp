// Where a load's files live and how they are read back: the materialization folder of a
// (context, package, manifest) and the checked read that refuses links, non-regular
// files and bytes that no longer hash to their verified digest.
//
//   fs::path dir = skills::materialization_directory(root, context_digest, package_id, manifest_digest);
//   auto bytes = skills::read_skill_file_checked(dir / "SKILL.md", verified_digest);
#pragma once

#include "engine/skills/skill_uri.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace brisel::skills {

// <root>/skills/materialized/<context hex>/<package_id>/<manifest hex>, the root in its
// canonical form when it resolves (as given otherwise). A digest's hex is its text after
// "blake3:", an empty component when the prefix is missing.
std::filesystem::path materialization_directory(const std::filesystem::path& store_root, std::string_view context_digest,
                                                std::string_view package_id, std::string_view manifest_digest);

// The store root in canonical form when it resolves, else as given.
std::filesystem::path canonical_or_given(const std::filesystem::path& root);

// Opens without following a final link and reads a regular file whole.
// MATERIALIZATION_TAMPERED "<path> is a symlink" / "<path> is not a regular file";
// IO_ERROR "<path> does not exist", "cannot open <path>: ...", "read <path> failed: ...".
SkillResult<std::string> read_file_nofollow(const std::filesystem::path& path);

// The file's bytes when it is a regular file whose BLAKE3 digest text equals `expected`;
// MATERIALIZATION_TAMPERED "<path> failed digest verification (expected <digest>)".
SkillResult<std::string> read_skill_file_checked(const std::filesystem::path& path, std::string_view expected);

}  // namespace brisel::skills
