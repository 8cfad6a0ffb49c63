// Fuzzy text matching of skill edits: the line transform of its trimmed-boundary
// strategy, applied to the searched lines and to each candidate window.
//
//   std::vector<std::string> lines = skills::strip_boundary({"  first", "middle", "last  "});
//   // {"first", "middle", "last"}: only the first and the last line lose Unicode white space
//
// The transform lives with the store's Unicode white-space trimming, which the legacy
// import shares; this is its name for the skills side.
#pragma once

#include "engine/store/white_space.hpp"

namespace brisel::skills {

// The lines copied in order; the first and the last are trimmed of Unicode White_Space at
// both ends (a single line once), the lines between stay. The count never changes.
using store::strip_boundary;

}  // namespace brisel::skills
