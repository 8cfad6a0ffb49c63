// Built-in identity word lists used when PI_IDENTITY_WORDS names no readable file.
#pragma once

#include <string>
#include <vector>

namespace velinto_rt {

const std::vector<std::string>& builtin_adjectives();
const std::vector<std::string>& builtin_nouns();
const std::vector<std::string>& builtin_places();

}  // namespace velinto_rt
