// The engine's entity URIs ("brisel://user/<id>", "memory/<topic>", "project/<repo>",
// "skills/<name>", "vault/<category>/<slug>", "team/<channel>"): parsed into a typed
// value with every path component checked, and formatted back.
//
//   auto uri = parse_brisel_uri("brisel://vault/notes/first");   // Vault{notes, first}
//   std::string text = brisel_uri_text(std::get<BriselUri>(uri)); // the same text
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel::store {

struct BriselUri {
  enum class Kind { user, memory, project, skills, vault, team };
  Kind kind = Kind::user;
  std::string first;   // id, topic, repo, name, category or channel
  std::string second;  // the vault slug; empty for every other kind
  friend bool operator==(const BriselUri&, const BriselUri&) = default;
};

// The display text of the failure ("Invalid scheme: ...", "Missing component ...", ...).
struct UriError {
  std::string message;
};

std::variant<BriselUri, UriError> parse_brisel_uri(std::string_view text);
// Success is none: EmptySegment or InvalidCharacters otherwise.
std::optional<UriError> validate_uri_component(std::string_view component);
std::string brisel_uri_path(const BriselUri& uri);  // "vault/notes/first"
std::string brisel_uri_text(const BriselUri& uri);  // "brisel://" + the path

// True when a path segment of the URI is "." or "..": such a URI must never become a file
// path or arrive from a peer, though the grammar itself accepts the segments.
bool has_dot_segment(const BriselUri& uri);

}  // namespace brisel::store
