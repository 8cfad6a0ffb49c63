// Small text and home-folder helpers that the settings and account flows share.
#pragma once

#include <string>
#include <string_view>

namespace velinto::settings {

// ASCII letters lower-cased; every other byte kept.
std::string lower(std::string text);
// The text without leading and trailing ASCII white space.
std::string trimmed(std::string_view text);
// $HOME, or "" when it is unset.
std::string homeDirectory();
// "~" and a leading "~/" expanded against $HOME; any other path as given.
std::string expandTilde(const std::string& path);

}  // namespace velinto::settings
