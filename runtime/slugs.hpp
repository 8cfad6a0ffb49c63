// Thread slugs: short permanent names ("calm-otter") derived from the thread key and
// the identity word lists with SHA-256 ("pi-identity/slug/v1"), so every program that
// follows the derivation gives a thread the same slug.
//
//   auto cands = derive_slug_candidates("abc", std::nullopt);  // ripe-cardinal, ...
//   auto slug = pick_free_slug(reg, key, role);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/registry.hpp"

namespace velinto_rt {

bool is_valid_slug(std::string_view slug);
bool is_supervisor_role(const std::optional<std::string>& role);
// Slug shape plus the supervisor rule ("sup-" prefix, longer than 4 bytes).
bool slug_fits_role(std::string_view slug, const std::optional<std::string>& role);

std::vector<std::string> derive_slug_candidates(std::string_view key,
                                                const std::optional<std::string>& role);
std::set<std::string> collect_taken_slugs(const ThreadRegistry& reg, std::string_view key);
Result<std::string> pick_free_slug(const ThreadRegistry& reg, std::string_view key,
                                   const std::optional<std::string>& role);
Status register_thread_session(ThreadRegistry& reg, std::string_view key, std::string_view slug,
                               const std::optional<std::string>& role,
                               const std::optional<std::string>& name, std::string_view cwd);

}  // namespace velinto_rt
