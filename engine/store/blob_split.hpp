// Asking the gateway's fast model to split one oversized memory entry into atomic
// entries. The caller decides whether a proposed split is kept.
//
//   auto parts = request_blob_split(profile, key, entry.content);
//   if (!parts) skip(parts.error().message);
//   else if (parts->empty()) keep_whole();
#pragma once

#include "engine/store/learning_profile.hpp"

#include <vector>

namespace brisel::store {

// The system instruction of every split request.
std::string_view blob_split_instruction();
// BRISEL_FLASH_MODEL or KESTRUM_FLASH_MODEL, else the profile's flash_model, else
// "kestrum-flash".
std::string split_model(const LearningProfile& profile);

// Two or more trimmed parts, or an empty list when the entry should stay whole. A failure
// is one text ("PROVIDER_TRANSIENT: provider request failed: ...", "missing assistant
// content", ...). One request, no retry.
base::Result<std::vector<std::string>> request_blob_split(const LearningProfile& profile, std::string_view api_key,
                                                          std::string_view text);

}  // namespace brisel::store
