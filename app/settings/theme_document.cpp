#include "app/settings/theme_document.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/command/command_failure.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/text.hpp"
#include "base/uuid.hpp"

namespace velinto::settings {
namespace json = boost::json;
using command::CommandFailure;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("The saved themes could not be read: " + what + "."); }

const json::value& required(const json::object& o, const char* key, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) fail(where + "\"" + key + "\" is missing");
  return *v;
}

std::string uuidText(const json::value& v, const std::string& where) {
  if (!v.is_string()) fail(where + " is not a text");
  auto parsed = base::Uuid::parse(std::string_view(v.get_string()));
  if (!parsed) fail(where + " is not a UUID");
  return parsed->str_upper();
}

std::string shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

ThemeColor decodeColor(const json::value& v, const std::string& where) {
  if (!v.is_object()) fail(where + " is not an object");
  const json::value& hex = required(v.get_object(), "hex", where);
  const json::value& alpha = required(v.get_object(), "alpha", where);
  std::uint64_t raw = 0;
  if (hex.is_int64() && hex.get_int64() >= 0) raw = static_cast<std::uint64_t>(hex.get_int64());
  else if (hex.is_uint64()) raw = hex.get_uint64();
  else fail(where + "\"hex\" is not a whole number from 0 to 4294967295");
  if (raw > 0xFFFFFFFFull) fail(where + "\"hex\" is not a whole number from 0 to 4294967295");
  if (!alpha.is_number()) fail(where + "\"alpha\" is not a number");
  ThemeColor c{static_cast<std::uint32_t>(raw), alpha.to_number<double>()};
  if (c.hex > 0xFFFFFF || !(c.alpha >= 0.0 && c.alpha <= 1.0)) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, c.hex, 16);
    throw std::runtime_error("Invalid theme color: hex 0x" + std::string(digits, end) + ", alpha " + shortest(c.alpha));
  }
  return c;
}

ThemeOverride decodeOverride(const json::value& v, const std::string& where) {
  if (!v.is_object()) fail(where + " is not an object");
  ThemeOverride o;
  for (const char* side : {"light", "dark"}) {
    const json::value* c = v.get_object().if_contains(side);
    if (!c || c->is_null()) continue;
    (std::string(side) == "light" ? o.light : o.dark) = decodeColor(*c, where + side + ": ");
  }
  return o;
}

SavedTheme decodeTheme(const json::value& v) {
  if (!v.is_object()) fail("a theme is not an object");
  const json::object& o = v.get_object();
  SavedTheme t;
  t.id = uuidText(required(o, "id", "a theme's "), "a theme's \"id\"");
  const json::value& name = required(o, "name", "a theme's ");
  if (!name.is_string()) fail("a theme's \"name\" is not a text");
  t.name = std::string(name.get_string());
  const json::value& roles = required(o, "roles", "a theme's ");
  if (!roles.is_object()) fail("a theme's \"roles\" is not an object");
  for (const auto& member : roles.get_object())
    t.roles.emplace(std::string(member.key()), decodeOverride(member.value(), "the role " + std::string(member.key()) + " "));
  if (const json::value* font = o.if_contains("font"); font && !font->is_null()) {
    if (!font->is_string()) fail("a theme's \"font\" is not a text");
    const std::string f(font->get_string());
    if (f == "system") t.font = ThemeFont::system;
    else if (f == "monospaced") t.font = ThemeFont::monospaced;
    else if (f == "rounded") t.font = ThemeFont::rounded;
    else if (f == "serif") t.font = ThemeFont::serif;
    else fail("a theme's \"font\" is not a font name");
  }
  return t;
}

}  // namespace

const std::vector<SavedTheme::BuiltIn>& SavedTheme::builtIns() {
  static const std::vector<BuiltIn> themes{
      {"00000000-0000-4000-8000-00000000FA05", "Kestrum Rainbow"},
      {"00000000-0000-4000-8000-00000000FA01", "Velinto Dark"},
      {"00000000-0000-4000-8000-00000000FA02", "Velinto Light"},
      {"00000000-0000-4000-8000-00000000FA03", "Velinto Adaptive"},
      {"00000000-0000-4000-8000-00000000FA04", "Zaviv Azoz"},
      {"00000000-0000-4000-8000-000000007372", "Terminal"},
  };
  return themes;
}

const std::set<std::string>& SavedTheme::builtInIds() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    for (const auto& t : builtIns()) out.insert(t.id);
    return out;
  }();
  return ids;
}

std::optional<std::string> ThemeDocument::stored(const AppDefaults& defaults) {
  if (!defaults.jsonText(kDefaultsKey)) return std::nullopt;
  if (auto bytes = defaults.data(kDefaultsKey)) return bytes;
  throw CommandFailure("Saved themes have an unrecognized format.");
}

ThemeDocument ThemeDocument::load(const std::optional<std::string>& data) {
  if (!data) return {};
  json::value value = json::parse(*data);  // a parse error is thrown as the parser gives it
  if (!value.is_object()) fail("the document is not an object");
  const json::object& o = value.get_object();
  ThemeDocument doc;
  const json::value& version = required(o, "version", "");
  if (!version.is_int64()) fail("\"version\" is not a whole number");
  doc.version = static_cast<int>(std::clamp<std::int64_t>(version.get_int64(), INT32_MIN, INT32_MAX));
  if (const json::value* active = o.if_contains("active"); active && !active->is_null())
    doc.active = uuidText(*active, "\"active\"");
  const json::value& themes = required(o, "themes", "");
  if (!themes.is_array()) fail("\"themes\" is not a list");
  for (const auto& t : themes.get_array()) doc.themes.push_back(decodeTheme(t));

  const CommandFailure invalid("Saved themes have an unsupported or invalid format.");
  if (doc.version != 1) throw invalid;
  std::set<std::string> seen;
  for (const auto& t : doc.themes)
    if (!seen.insert(t.id).second) throw invalid;
  for (const auto& t : doc.themes)
    if (SavedTheme::builtInIds().count(t.id)) throw invalid;
  for (const auto& t : doc.themes)
    if (trimmed(t.name).empty()) throw invalid;
  if (doc.active && !doc.themeKey(*doc.active)) throw invalid;
  return doc;
}

std::optional<std::string> ThemeDocument::themeKey(const std::string& id) const {
  for (const auto& t : SavedTheme::builtIns()) {
    if (id != t.id) continue;
    std::string key = lower(t.name);
    for (char& c : key)
      if (c == ' ') c = '-';
    return key;
  }
  for (const auto& t : themes)
    if (t.id == id) return t.name;
  return std::nullopt;
}

}  // namespace velinto::settings
