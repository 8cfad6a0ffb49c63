#include "app/settings/text.hpp"

#include <cstdlib>

namespace velinto::settings {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string expandTilde(const std::string& path) {
  if (path == "~") return homeDirectory();
  if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
  return path;
}

}  // namespace velinto::settings
