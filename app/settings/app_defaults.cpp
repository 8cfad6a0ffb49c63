#include "app/settings/app_defaults.hpp"

#include <boost/json.hpp>
#include <cstdlib>

#include "app/settings/json_files.hpp"
#include "base/atomic_file.hpp"
#include "base/xdg.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;

fs::path AppDefaults::location() {
  auto config = base::xdg::config_home();
  fs::path root = config ? *config : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".config";
  return root / "velinto" / "defaults.json";
}

AppDefaults AppDefaults::load() {
  AppDefaults out;
  const fs::path path = location();
  auto text = base::read_private_file(path, 16u << 20);
  if (!text) {
    if (text.error().code != "not_found") out.loadError_ = "The app defaults could not be read from " + path.string() + ".";
    return out;
  }
  std::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec || !value.is_object()) {
    out.loadError_ = "The app defaults at " + path.string() + " are not a JSON object.";
    return out;
  }
  for (const auto& member : value.get_object()) out.values_[std::string(member.key())] = json::serialize(member.value());
  return out;
}

std::optional<std::string> AppDefaults::string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  std::error_code ec;
  json::value value = json::parse(it->second, ec);
  if (ec || !value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

std::optional<bool> AppDefaults::boolean(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::nullopt;
}

void AppDefaults::setString(const std::string& key, const std::string& value) {
  values_[key] = json::serialize(json::value(json::string_view(value.data(), value.size())));
}

std::optional<std::vector<std::string>> AppDefaults::stringList(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  std::error_code ec;
  json::value value = json::parse(it->second, ec);
  if (ec || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value.get_array()) {
    if (!element.is_string()) return std::nullopt;
    out.emplace_back(element.get_string());
  }
  return out;
}

void AppDefaults::setStringList(const std::string& key, const std::vector<std::string>& values) {
  json::array array;
  for (const auto& v : values) array.emplace_back(json::string_view(v.data(), v.size()));
  values_[key] = json::serialize(array);
}

std::optional<std::string> AppDefaults::jsonText(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool AppDefaults::setJsonText(const std::string& key, const std::string& text) {
  std::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return false;
  values_[key] = json::serialize(value);
  return true;
}

void AppDefaults::setBoolean(const std::string& key, bool value) { values_[key] = value ? "true" : "false"; }

base::Result<void> AppDefaults::save() const {
  if (loadError_) return base::Error{"unreadable", *loadError_ + " It was left unchanged."};
  json::object object;
  for (const auto& [key, text] : values_) object[key] = json::parse(text);
  const fs::path path = location();
  if (auto made = base::create_private_dir(path.parent_path()); !made) return made.error();
  return base::write_private_file(path, prettySortedJson(object));
}

}  // namespace velinto::settings
