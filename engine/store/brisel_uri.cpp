#include "engine/store/brisel_uri.hpp"

#include "base/utf8.hpp"

#include <vector>

namespace brisel::store {

namespace {

constexpr std::string_view kScheme = "brisel://";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 scalar at `i` (the text is known to be valid), advancing `i`.
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

std::string_view trim_unicode(std::string_view s) {
  if (!base::utf8::is_valid(s)) return s;
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(next_scalar(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  // Walk back to the start of the last scalar while it is white space.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!is_white_space(next_scalar(s, i))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

UriError missing(std::string_view what) { return {"Missing component for entity '" + std::string(what) + "'"}; }
UriError structure(std::string_view entity, std::string_view form, std::string_view path) {
  return {"Invalid path structure for '" + std::string(entity) + "': expected '" + std::string(form) + "', found '" +
          std::string(path) + "'"};
}

}  // namespace

std::optional<UriError> validate_uri_component(std::string_view component) {
  if (component.empty()) return UriError{"Empty segment in URI path"};
  const UriError bad{"Invalid characters in URI component: '" + std::string(component) + "'"};
  if (!base::utf8::is_valid(component)) return bad;
  for (size_t i = 0; i < component.size();) {
    const char32_t c = next_scalar(component, i);
    if (is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '#' || c == '?' || c == '\\') return bad;
  }
  return std::nullopt;
}

std::variant<BriselUri, UriError> parse_brisel_uri(std::string_view input) {
  const std::string_view text = trim_unicode(input);
  if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme) {
    const size_t sep = text.find("://");
    return UriError{"Invalid scheme: expected 'brisel://', found '" +
                    std::string(sep == std::string_view::npos ? text : text.substr(0, sep)) + "'"};
  }
  std::string_view path = text.substr(kScheme.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return missing("root");
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view type = pieces[0];
  if (type.empty()) return UriError{"Empty segment in URI path"};

  struct Single {
    std::string_view type, missing, form;
    BriselUri::Kind kind;
  };
  static constexpr Single kSingles[] = {{"user", "user id", "user/{id}", BriselUri::Kind::user},
                                        {"team", "team channel", "team/{channel}", BriselUri::Kind::team},
                                        {"skills", "skill name", "skills/{name}", BriselUri::Kind::skills}};
  for (const auto& s : kSingles) {
    if (type != s.type) continue;
    if (pieces.size() < 2) return missing(s.missing);
    if (auto e = validate_uri_component(pieces[1])) return *e;
    if (pieces.size() > 2) return structure(s.type, s.form, path);
    return BriselUri{s.kind, std::string(pieces[1]), ""};
  }
  if (type == "vault") {
    if (pieces.size() < 2) return missing("vault category");
    if (auto e = validate_uri_component(pieces[1])) return *e;
    if (pieces.size() < 3) return missing("vault slug");
    if (auto e = validate_uri_component(pieces[2])) return *e;
    if (pieces.size() > 3) return structure("vault", "vault/{category}/{slug}", path);
    return BriselUri{BriselUri::Kind::vault, std::string(pieces[1]), std::string(pieces[2])};
  }
  if (type == "memory" || type == "project") {
    const bool memory = type == "memory";
    if (pieces.size() < 2) return missing(memory ? "memory topic" : "project repo");
    std::string joined;
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (auto e = validate_uri_component(pieces[i])) return *e;
      if (i > 1) joined += '/';
      joined += pieces[i];
    }
    return BriselUri{memory ? BriselUri::Kind::memory : BriselUri::Kind::project, std::move(joined), ""};
  }
  return UriError{"Unknown entity type: '" + std::string(type) +
                  "'. Supported: user, memory, project, skills, vault, team"};
}

std::string brisel_uri_path(const BriselUri& uri) {
  switch (uri.kind) {
    case BriselUri::Kind::user: return "user/" + uri.first;
    case BriselUri::Kind::memory: return "memory/" + uri.first;
    case BriselUri::Kind::project: return "project/" + uri.first;
    case BriselUri::Kind::skills: return "skills/" + uri.first;
    case BriselUri::Kind::vault: return "vault/" + uri.first + "/" + uri.second;
    case BriselUri::Kind::team: break;
  }
  return "team/" + uri.first;
}

std::string brisel_uri_text(const BriselUri& uri) { return std::string(kScheme) + brisel_uri_path(uri); }

bool has_dot_segment(const BriselUri& uri) {
  for (const std::string* part : {&uri.first, &uri.second}) {
    size_t start = 0;
    for (;;) {
      const size_t slash = part->find('/', start);
      const std::string_view piece =
          std::string_view(*part).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (piece == "." || piece == "..") return true;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return false;
}

}  // namespace brisel::store
