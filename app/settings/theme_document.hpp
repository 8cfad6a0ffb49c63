// The user's saved themes as the app defaults store them: one JSON document under
// "velinto.themes.v1", held as a data value. stored() fetches the bytes and load() decodes
// and checks them; a document that breaks a rule is refused whole, never repaired.
//
//   try {
//     ThemeDocument doc = ThemeDocument::load(ThemeDocument::stored(AppDefaults::load()));
//   } catch (const std::exception& e) { problem = "Could not load saved themes: " + e.what(); }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velinto::settings {

class AppDefaults;

struct ThemeColor {
  std::uint32_t hex = 0;  // 0xRRGGBB
  double alpha = 1;
  friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

struct ThemeOverride {
  std::optional<ThemeColor> light;
  std::optional<ThemeColor> dark;
  friend bool operator==(const ThemeOverride&, const ThemeOverride&) = default;
};

enum class ThemeFont { system, monospaced, rounded, serif };

struct SavedTheme {
  std::string id;  // upper-case UUID text
  std::string name;
  std::map<std::string, ThemeOverride> roles;  // keyed by theme role name
  ThemeFont font = ThemeFont::system;
  friend bool operator==(const SavedTheme&, const SavedTheme&) = default;

  struct BuiltIn {
    const char* id;
    const char* name;
  };
  // The six themes that come with the app, by id and name; never stored in the document.
  static const std::vector<BuiltIn>& builtIns();
  static const std::set<std::string>& builtInIds();
};

struct ThemeDocument {
  int version = 1;
  std::optional<std::string> active;  // upper-case UUID text of a built-in or saved theme
  std::vector<SavedTheme> themes;
  friend bool operator==(const ThemeDocument&, const ThemeDocument&) = default;

  static constexpr const char* kDefaultsKey = "velinto.themes.v1";

  // The stored bytes; none when nothing is stored. Throws CommandFailure "Saved themes have
  // an unrecognized format." when the stored value is not a data value.
  static std::optional<std::string> stored(const AppDefaults& defaults);
  // The document of the bytes (the empty document for none). Throws the decoder's error
  // for bytes of the wrong shape, and CommandFailure "Saved themes have an unsupported or
  // invalid format." for a version other than 1, duplicate ids, a built-in id reused, a
  // blank name, or an active id that names no theme.
  static ThemeDocument load(const std::optional<std::string>& data);

  // The settings file's key of a theme: a built-in's name lower-cased with "-" for spaces,
  // a saved theme's name as it is; none when no theme has the id.
  std::optional<std::string> themeKey(const std::string& id) const;
};

}  // namespace velinto::settings
