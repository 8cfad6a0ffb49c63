#include "engine/skills/package_path.hpp"

#include "engine/store/ascii_lower.hpp"

#include <string>

namespace brisel::skills {

namespace {
using store::SkillError;
using store::SkillErrorCode;

constexpr size_t kMaxPathBytes = 240;
constexpr size_t kMaxPathSegments = 16;

struct MediaType {
  std::string_view extension, type;
};
constexpr MediaType kMediaTypes[] = {
    {"md", "text/markdown"},       {"txt", "text/plain"},         {"json", "application/json"},
    {"jsonc", "application/json"}, {"yaml", "application/yaml"},  {"yml", "application/yaml"},
    {"toml", "application/toml"},  {"sh", "text/x-shellscript"},  {"bash", "text/x-shellscript"},
    {"zsh", "text/x-shellscript"}, {"py", "text/x-python"},       {"js", "text/x-javascript"},
    {"mjs", "text/x-javascript"},  {"cjs", "text/x-javascript"},  {"jsx", "text/x-javascript"},
    {"ts", "text/x-typescript"},   {"mts", "text/x-typescript"},  {"cts", "text/x-typescript"},
    {"tsx", "text/x-typescript"},  {"rs", "text/x-rust"},         {"go", "text/x-go"},
    {"swift", "text/x-swift"},     {"c", "text/x-c"},             {"h", "text/x-c"},
    {"cc", "text/x-c++"},          {"cpp", "text/x-c++"},         {"hpp", "text/x-c++"},
    {"html", "text/html"},         {"css", "text/css"},           {"csv", "text/csv"},
    {"png", "image/png"},          {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},          {"webp", "image/webp"},        {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},    {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
    {"mp4", "video/mp4"},          {"webm", "video/webm"},        {"zip", "application/zip"},
    {"gz", "application/gzip"},
};
}  // namespace

std::optional<SkillError> validate_relative_path(std::string_view path) {
  auto refuse = [](SkillErrorCode code, const char* message) { return SkillError::make(code, message); };
  if (path.empty()) return refuse(SkillErrorCode::PATH_INVALID, "path must not be empty");
  if (path[0] == '/' || path[0] == '\\') return refuse(SkillErrorCode::PATH_INVALID, "path must be relative");
  if (path.find('\0') != std::string_view::npos) return refuse(SkillErrorCode::PATH_INVALID, "path must not contain NUL");
  if (path.find('\\') != std::string_view::npos)
    return refuse(SkillErrorCode::PATH_INVALID, "backslash paths are not portable package paths");
  size_t segments = 0;
  for (size_t start = 0;; ++segments) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty()) return refuse(SkillErrorCode::PATH_INVALID, "empty path segment");
    if (segment == "." || segment == "..") return refuse(SkillErrorCode::PATH_INVALID, "dot segments are not allowed");
    if (slash == std::string_view::npos) {
      ++segments;
      break;
    }
    start = slash + 1;
  }
  if (path.size() > kMaxPathBytes) return refuse(SkillErrorCode::LIMIT_EXCEEDED, "path exceeds 240 UTF-8 bytes");
  if (segments > kMaxPathSegments) return refuse(SkillErrorCode::LIMIT_EXCEEDED, "path exceeds 16 components");
  return std::nullopt;
}

bool is_reserved_path(std::string_view path) {
  const std::string lower = store::ascii_lower(path);
  return lower == ".git" || lower.rfind(".git/", 0) == 0 || lower.rfind(".brisel/", 0) == 0;
}

std::string_view media_type_for(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string extension = store::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const auto& m : kMediaTypes)
    if (m.extension == extension) return m.type;
  return "application/octet-stream";
}

}  // namespace brisel::skills
