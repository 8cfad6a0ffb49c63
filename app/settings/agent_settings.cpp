#include "app/settings/agent_settings.hpp"
#include "app/settings/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/command/command_failure.hpp"
#include "app/settings/json_files.hpp"
#include "base/atomic_file.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;
using command::CommandFailure;

namespace {

std::mutex themeReaderMutex;
std::function<std::optional<std::string>()>& themeReader() {
  static std::function<std::optional<std::string>()> reader;
  return reader;
}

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

void requireType(const json::object& object, const char* key, json::kind kind, const char* what) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return;
  bool ok = it->value().kind() == kind || (kind == json::kind::int64 && it->value().is_number());
  if (!ok) throw std::runtime_error(std::string("\"") + key + "\" is not " + what);
}

void requireStrings(const json::array& entries, std::initializer_list<const char*> keys, const char* list) {
  for (const auto& entry : entries) {
    if (!entry.is_object()) throw std::runtime_error(std::string("an entry of \"") + list + "\" is not an object");
    for (const char* key : keys) {
      auto* value = entry.get_object().if_contains(key);
      if (!value || !value->is_string())
        throw std::runtime_error(std::string("an entry of \"") + list + "\" lacks the text \"" + key + "\"");
    }
  }
}

}  // namespace

VelintoAgentSettings::VelintoAgentSettings() : document_("{}") {}

fs::path VelintoAgentSettings::agentDirURL() {
  std::string path;
  if (const char* env = std::getenv("PI_CODING_AGENT_DIR")) path = env;
  else path = homeDirectory() + "/.pi/agent";
  if (path == "~") path = homeDirectory();
  else if (path.rfind("~/", 0) == 0) path = homeDirectory() + path.substr(1);
  return fs::path(path);
}

void VelintoAgentSettings::setActiveThemeReader(std::function<std::optional<std::string>()> reader) {
  std::lock_guard lock(themeReaderMutex);
  themeReader() = std::move(reader);
}

VelintoAgentSettings VelintoAgentSettings::decode(const std::string& text) {
  json::value value = json::parse(text);  // throws system_error with the parser's text
  if (!value.is_object()) throw std::runtime_error("the top level is not an object");
  const json::object& object = value.get_object();
  requireType(object, "schemaVersion", json::kind::int64, "a number");
  requireType(object, "appearance", json::kind::string, "a text");
  requireType(object, "activeTheme", json::kind::string, "a text");
  requireType(object, "voice", json::kind::object, "an object");
  requireType(object, "workspace", json::kind::object, "an object");
  for (const char* list : {"providers", "models", "customThemes"}) requireType(object, list, json::kind::array, "a list");
  if (auto* providers = object.if_contains("providers"); providers && providers->is_array())
    requireStrings(providers->get_array(), {"id", "name", "baseURL", "apiKeyEnv", "apiFormat"}, "providers");
  if (auto* models = object.if_contains("models"); models && models->is_array())
    requireStrings(models->get_array(), {"id", "provider"}, "models");

  VelintoAgentSettings out;
  out.document_ = text;
  if (auto* v = object.if_contains("schemaVersion"); v && v->is_number()) out.schemaVersion = static_cast<int>(v->to_number<double>());
  if (auto* v = object.if_contains("appearance"); v && v->is_string()) out.appearance = std::string(v->get_string());
  auto* theme = object.if_contains("activeTheme");
  out.activeTheme = theme && theme->is_string() ? std::string(theme->get_string()) : "default";
  return out;
}

std::string VelintoAgentSettings::encode() const {
  json::value value = json::parse(document_);
  json::object& object = value.as_object();
  object["schemaVersion"] = schemaVersion;
  object["appearance"] = appearance;
  object["activeTheme"] = activeTheme;
  return prettySortedJson(object);
}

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
  // First start: record the theme in use, if the themes model knows one.
  VelintoAgentSettings created;
  created.activeTheme = "default";
  {
    std::lock_guard lock(themeReaderMutex);
    if (themeReader()) {
      try {
        if (auto key = themeReader()(); key && !key->empty()) created.activeTheme = *key;
      } catch (...) {
      }
    }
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
