#include "app/settings/agent_settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/command/command_failure.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/theme_document.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;

namespace {

// The built-in providers' addresses. The public APIs and the maker's gateway are fixed
// here; the three local servers are the app's own hosts on loopback.
constexpr const char* kGatewayBaseURL = "https://gateway.kestrum.ai";
constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";
constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";
constexpr const char* kTavrelBaseURL = "http://127.0.0.1:8123/v1";
constexpr const char* kCorvantisBaseURL = "http://127.0.0.1:8124/v1";
constexpr const char* kCorvantisCompanionBaseURL = "http://127.0.0.1:8126/v1";

// Reads the whole file; throws std::system_error with the platform's text.
std::string readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string describe(const std::exception& e) {
  if (auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
  return e.what();
}

// Typed reading of one object: a missing or null key leaves the target as it is, a key of
// the wrong type fails the whole document, a required key that is missing fails too.
class Reader {
 public:
  Reader(const json::object& object, std::string where) : object_(object), where_(std::move(where)) {}

  const json::value* find(const char* key, bool required) const {
    const json::value* v = object_.if_contains(key);
    if (!v || (v->is_null() && !required)) {
      if (required) fail(key, "is missing");
      return nullptr;
    }
    return v;
  }
  void text(const char* key, std::string& out, bool required = false) const {
    if (auto* v = find(key, required)) {
      if (!v->is_string()) fail(key, "is not a text");
      out = std::string(v->get_string());
    }
  }
  void boolean(const char* key, bool& out) const {
    if (auto* v = find(key, false)) {
      if (!v->is_bool()) fail(key, "is not true or false");
      out = v->get_bool();
    }
  }
  void number(const char* key, double& out) const {
    if (auto* v = find(key, false)) {
      if (!v->is_number()) fail(key, "is not a number");
      out = v->to_number<double>();
    }
  }
  void integer(const char* key, std::optional<std::int64_t>& out) const {
    if (auto* v = find(key, false)) out = integral(key, *v);
  }
  void integer(const char* key, int& out) const {
    if (auto* v = find(key, false)) out = static_cast<int>(integral(key, *v));
  }
  const json::object* object(const char* key, bool required = false) const {
    auto* v = find(key, required);
    if (v && !v->is_object()) fail(key, "is not an object");
    return v ? &v->get_object() : nullptr;
  }
  const json::array* array(const char* key) const {
    auto* v = find(key, false);
    if (v && !v->is_array()) fail(key, "is not a list");
    return v ? &v->get_array() : nullptr;
  }
  [[noreturn]] void fail(const char* key, const char* what) const {
    throw std::runtime_error(where_ + "\"" + key + "\" " + what);
  }

 private:
  std::int64_t integral(const char* key, const json::value& v) const {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get_uint64());
    if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::fabs(v.get_double()) < 9.0e15)
      return static_cast<std::int64_t>(v.get_double());
    fail(key, "is not a whole number");
  }

  const json::object& object_;
  std::string where_;
};

const json::object& element(const json::value& v, const std::string& where) {
  if (!v.is_object()) throw std::runtime_error(where + "is not an object");
  return v.get_object();
}

VelintoAgentSettings::VoiceSettings decodeVoice(const json::object& o) {
  VelintoAgentSettings::VoiceSettings voice;
  Reader r(o, "voice: ");
  r.text("provider", voice.provider);
  if (voice.provider != "kestrum-talks") voice.provider = "kestrum-voice";
  r.text("kestrumVoice", voice.kestrumVoice);
  r.text("voiceDirection", voice.voiceDirection);
  r.text("voiceEmotion", voice.voiceEmotion);
  r.number("speechSpeed", voice.speechSpeed);
  r.text("turnMode", voice.turnMode);
  r.boolean("autoSpeakReplies", voice.autoSpeakReplies);
  return voice;
}

VelintoAgentSettings::ProviderEntry decodeProvider(const json::value& v) {
  Reader r(element(v, "a provider "), "a provider's ");
  VelintoAgentSettings::ProviderEntry p;
  r.text("id", p.id, true);
  r.text("name", p.name, true);
  r.text("baseURL", p.baseURL, true);
  r.text("apiKeyEnv", p.apiKeyEnv, true);
  r.text("apiFormat", p.apiFormat, true);
  return p;
}

VelintoAgentSettings::ModelEntry decodeModel(const json::value& v) {
  Reader r(element(v, "a model "), "a model's ");
  VelintoAgentSettings::ModelEntry m;
  r.text("id", m.id, true);
  r.text("provider", m.provider, true);
  r.boolean("reasoning", m.reasoning);
  r.text("defaultThinking", m.defaultThinking);
  r.integer("contextWindow", m.contextWindow);
  r.integer("maxTokens", m.maxTokens);
  r.boolean("supportsImages", m.supportsImages);
  // Older files carried the gateway's former fixed limits; the gateway states its own now.
  if (m.provider == "tolvane" && m.contextWindow == 200000 && (!m.maxTokens || *m.maxTokens == 16384)) {
    m.contextWindow.reset();
    m.maxTokens.reset();
  }
  return m;
}

VelintoAgentSettings::WorkspacePreferences decodeWorkspace(const json::object& o) {
  VelintoAgentSettings::WorkspacePreferences w;
  Reader r(o, "workspace: ");
  r.number("maxConversationWidth", w.maxConversationWidth);
  r.number("textScale", w.textScale);
  r.text("defaultThinkingLevel", w.defaultThinkingLevel);
  r.boolean("showResourceMeters", w.showResourceMeters);
  r.boolean("compactToolRows", w.compactToolRows);
  r.text("sendKey", w.sendKey);
  r.text("notifyOnCompletion", w.notifyOnCompletion);
  r.boolean("autoReapIdleHelpers", w.autoReapIdleHelpers);
  r.text("zuziSyncMode", w.zuziSyncMode);
  w.zuziSyncMode = VelintoAgentSettings::WorkspacePreferences::syncMode(w.zuziSyncMode);
  std::string home;
  bool hasHome = false;
  if (r.find("projectsHome", false)) {
    r.text("projectsHome", home);
    hasHome = true;
  }
  w.projectsHome = VelintoAgentSettings::WorkspacePreferences::normalizeProjectsHome(hasHome ? std::optional(home) : std::nullopt);
  return w;
}

VelintoAgentSettings::CustomThemeEntry decodeTheme(const json::value& v) {
  Reader r(element(v, "a custom theme "), "a custom theme's ");
  VelintoAgentSettings::CustomThemeEntry t;
  r.text("id", t.id, true);
  r.text("name", t.name, true);
  r.text("font", t.font, true);
  for (const auto& member : *r.object("colors", true)) {
    if (!member.value().is_string()) throw std::runtime_error("a custom theme's colour is not a text");
    t.colors.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return t;
}

json::object encodeDocument(const VelintoAgentSettings& s) {
  json::object voice{{"provider", s.voice.provider},
                     {"kestrumVoice", s.voice.kestrumVoice},
                     {"voiceDirection", s.voice.voiceDirection},
                     {"voiceEmotion", s.voice.voiceEmotion},
                     {"speechSpeed", s.voice.speechSpeed},
                     {"turnMode", s.voice.turnMode},
                     {"autoSpeakReplies", s.voice.autoSpeakReplies}};
  json::array providers;
  for (const auto& p : s.providers)
    providers.push_back(json::object{
        {"id", p.id}, {"name", p.name}, {"baseURL", p.baseURL}, {"apiKeyEnv", p.apiKeyEnv}, {"apiFormat", p.apiFormat}});
  json::array models;
  for (const auto& m : s.models) {
    json::object o{{"id", m.id},
                   {"provider", m.provider},
                   {"reasoning", m.reasoning},
                   {"defaultThinking", m.defaultThinking},
                   {"supportsImages", m.supportsImages}};
    if (m.contextWindow) o["contextWindow"] = *m.contextWindow;
    if (m.maxTokens) o["maxTokens"] = *m.maxTokens;
    models.push_back(std::move(o));
  }
  const auto& w = s.workspace;
  json::object workspace{{"maxConversationWidth", w.maxConversationWidth},
                         {"textScale", w.textScale},
                         {"defaultThinkingLevel", w.defaultThinkingLevel},
                         {"showResourceMeters", w.showResourceMeters},
                         {"compactToolRows", w.compactToolRows},
                         {"sendKey", w.sendKey},
                         {"notifyOnCompletion", w.notifyOnCompletion},
                         {"autoReapIdleHelpers", w.autoReapIdleHelpers},
                         {"zuziSyncMode", VelintoAgentSettings::WorkspacePreferences::syncMode(w.zuziSyncMode)}};
  if (w.projectsHome) workspace["projectsHome"] = *w.projectsHome;
  json::array themes;
  for (const auto& t : s.customThemes) {
    json::object colors;
    for (const auto& [role, hex] : t.colors) colors[role] = hex;
    themes.push_back(json::object{{"id", t.id}, {"name", t.name}, {"font", t.font}, {"colors", std::move(colors)}});
  }
  return json::object{{"schemaVersion", s.schemaVersion},   {"appearance", s.appearance},
                      {"activeTheme", s.activeTheme},       {"voice", std::move(voice)},
                      {"providers", std::move(providers)},  {"models", std::move(models)},
                      {"workspace", std::move(workspace)},  {"customThemes", std::move(themes)}};
}

// "~" and "~/..." against the real home folder; "~name/..." against that user's home.
std::string expandHome(const std::string& path) {
  const std::string& home = command::userHomePath();
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return home + path.substr(1);
  if (path.size() > 1 && path[0] == '~') {
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (const passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir)
      return std::string(entry->pw_dir) + (slash == std::string::npos ? "" : path.substr(slash));
  }
  return path;
}

}  // namespace

VelintoAgentSettings::VelintoAgentSettings() : providers(builtInProviders()), models(builtInModels()) {}

std::vector<VelintoAgentSettings::ProviderEntry> VelintoAgentSettings::builtInProviders() {
  // The local servers' token files, read by a command the Pi agent runs.
  const std::string tavrelToken = R"(!cat "$HOME/.config/tavrel/serve.token")";
  const std::string corvantisToken = R"(!cat "$HOME/.config/corvantis/serve.token")";
  return {
      {"tolvane", "Kestrum Gateway", kGatewayBaseURL, "TOLVANE_API_KEY", "openai-completions"},
      {"openai", "OpenAI", kOpenAIBaseURL, "OPENAI_API_KEY", "openai-completions"},
      {"anthropic", "Anthropic", kAnthropicBaseURL, "ANTHROPIC_API_KEY", "anthropic-messages"},
      {"tavrel", "Tavrel", kTavrelBaseURL, tavrelToken, "openai-completions"},
      {"corvantis", "Corvantis", kCorvantisBaseURL, corvantisToken, "openai-completions"},
      {"corvantis-companion", "Corvantis Companion", kCorvantisCompanionBaseURL, corvantisToken,
       "openai-completions"},
  };
}

std::vector<VelintoAgentSettings::ModelEntry> VelintoAgentSettings::builtInModels() {
  return {
      {"kestrum-max", "tolvane", true, "high", std::nullopt, std::nullopt, true},
      {"kestrum-reasoning", "tolvane", true, "high", std::nullopt, std::nullopt, true},
      {"kestrum-fast", "tolvane", true, "medium", std::nullopt, std::nullopt, true},
      {"kestrum-flash", "tolvane", true, "low", std::nullopt, std::nullopt, true},
      {"kestrum-deepseek", "tolvane", true, "max", std::nullopt, std::nullopt, true},
      {"gpt-4.1", "openai", false, "medium", 128000, 16384, true},
      {"claude-sonnet-4-20250514", "anthropic", true, "high", 200000, 16384, true},
  };
}

std::string VelintoAgentSettings::WorkspacePreferences::syncMode(const std::string& text) {
  return text == "ask" || text == "auto" || text == "manual" ? text : "manual";
}

std::optional<std::string> VelintoAgentSettings::WorkspacePreferences::normalizeProjectsHome(
    const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string text = trimmed(*path);
  if (text.empty()) return std::nullopt;
  fs::path expanded = expandHome(text);
  if (expanded.is_relative()) {
    std::error_code ec;
    expanded = fs::current_path(ec) / expanded;
  }
  std::string out = expanded.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> VelintoAgentSettings::parseHex(const std::string& text) {
  std::string digits = trimmed(text);
  std::string cleaned;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '#') continue;
    if (digits[i] == '0' && i + 1 < digits.size() && digits[i + 1] == 'x') {
      ++i;
      continue;
    }
    cleaned.push_back(digits[i]);
  }
  if (cleaned.size() != 6) return std::nullopt;
  std::size_t start = cleaned[0] == '+' ? 1 : 0;  // the standard number parser takes a sign
  std::uint32_t value = 0;
  for (std::size_t i = start; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

double VelintoAgentSettings::contrastRatio(std::uint32_t first, std::uint32_t second) {
  auto luminance = [](std::uint32_t rgb) {
    auto linear = [](std::uint32_t channel) {
      const double s = static_cast<double>(channel & 0xFF) / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb >> 16) + 0.7152 * linear(rgb >> 8) + 0.0722 * linear(rgb);
  };
  const double a = luminance(first), b = luminance(second);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

fs::path VelintoAgentSettings::agentDirURL() {
  std::string path;
  if (const char* env = std::getenv("PI_CODING_AGENT_DIR")) path = env;
  else path = homeDirectory() + "/.pi/agent";
  if (path == "~") path = homeDirectory();
  else if (path.rfind("~/", 0) == 0) path = homeDirectory() + path.substr(1);
  return fs::path(path);
}

VelintoAgentSettings VelintoAgentSettings::decode(const std::string& text) {
  json::value value = json::parse(text);  // throws system_error with the parser's text
  if (!value.is_object()) throw std::runtime_error("the top level is not an object");
  Reader r(value.get_object(), "");

  VelintoAgentSettings out;
  r.integer("schemaVersion", out.schemaVersion);
  r.text("appearance", out.appearance);
  out.activeTheme = "default";  // an absent theme means the plain one, not the first-start theme
  r.text("activeTheme", out.activeTheme);
  if (auto* voice = r.object("voice")) out.voice = decodeVoice(*voice);
  if (auto* list = r.array("providers")) {
    out.providers.clear();
    for (const auto& v : *list) out.providers.push_back(decodeProvider(v));
  }
  if (auto* list = r.array("models")) {
    out.models.clear();
    for (const auto& v : *list) out.models.push_back(decodeModel(v));
  }
  if (auto* workspace = r.object("workspace")) out.workspace = decodeWorkspace(*workspace);
  if (auto* list = r.array("customThemes")) {
    for (const auto& v : *list) out.customThemes.push_back(decodeTheme(v));
  }
  return out;
}

std::string VelintoAgentSettings::encode() const { return prettySortedJson(encodeDocument(*this)); }

VelintoAgentSettings VelintoAgentSettings::loadOrCreate() {
  const fs::path path = fileURL();
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  std::optional<std::string> bytes;
  std::string readError;
  try {
    bytes = readFile(path);
  } catch (const std::exception& e) {
    readError = describe(e);
  }
  if (!bytes && exists) {
    VelintoAgentSettings fallback;
    fallback.loadError = "Velinto settings could not be read from " + path.string() + ": " + readError +
                         ". The file was left unchanged and saving is disabled until it is repaired or removed.";
    return fallback;
  }
  if (bytes) {
    try {
      return decode(*bytes);
    } catch (const std::exception& e) {
      VelintoAgentSettings fallback;
      fallback.loadError = "Velinto settings are not valid JSON at " + path.string() + ": " + describe(e) +
                           ". The file was left unchanged and saving is disabled until it is repaired or removed.";
      return fallback;
    }
  }
  // First start: record the theme in use when saved themes are stored and load.
  VelintoAgentSettings created;
  try {
    if (auto bytes = ThemeDocument::stored(AppDefaults::load())) {
      const ThemeDocument themes = ThemeDocument::load(bytes);
      created.activeTheme = themes.active ? themes.themeKey(*themes.active).value_or("default") : "default";
    }
  } catch (const std::exception&) {
    // Unreadable saved themes: the new document keeps its own theme.
  }
  try {
    created.save();
    return created;
  } catch (const std::exception& e) {
    VelintoAgentSettings fallback;
    fallback.loadError = "Velinto settings could not be created at " + path.string() + ": " + describe(e) + ".";
    return fallback;
  }
}

void VelintoAgentSettings::save() const {
  if (loadError) throw CommandFailure(*loadError);
  const fs::path path = fileURL();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) decode(readFile(path));  // refuse to replace a broken file
  const std::string bytes = encode();
  fs::create_directories(path.parent_path());
  if (auto written = base::write_file_atomic(path, bytes, 0644); !written)
    throw std::runtime_error(written.error().message);
}

}  // namespace velinto::settings
