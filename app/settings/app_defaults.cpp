#include "app/settings/app_defaults.hpp"

#include <cstdint>
#include <cstring>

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

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kBase64[(buffer << (6 - bits)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const char* at = std::strchr(kBase64, text[i]);
    if (!at || !*at) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  for (; i < text.size(); ++i)
    if (text[i] != '=') return std::nullopt;
  if (text.size() % 4) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> AppDefaults::data(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  std::error_code ec;
  json::value value = json::parse(it->second, ec);
  if (ec || !value.is_object() || value.get_object().size() != 1) return std::nullopt;
  const json::value* encoded = value.get_object().if_contains("$data");
  if (!encoded || !encoded->is_string()) return std::nullopt;
  return unbase64(encoded->get_string());
}

void AppDefaults::setData(const std::string& key, const std::string& bytes) {
  values_[key] = json::serialize(json::object{{"$data", base64(bytes)}});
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
