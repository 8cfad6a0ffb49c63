// The app's defaults: one JSON document, "$XDG_CONFIG_HOME/velinto/defaults.json", with
// keys exactly as the app names them ("velinto.smartRoutingEnabled", ...). Written
// atomically (0600); a document that exists but cannot be read or parsed is never
// overwritten.
//
//   auto defaults = settings::AppDefaults::load();
//   defaults.setString("velinto.keychain.store", "file");
//   if (auto r = defaults.save(); !r) report(r.error());
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velinto::settings {

class AppDefaults {
 public:
  static std::filesystem::path location();
  static AppDefaults load();

  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  void setString(const std::string& key, const std::string& value);
  void setBoolean(const std::string& key, bool value);
  // A JSON array of strings; none when absent or when any element is not a string.
  std::optional<std::vector<std::string>> stringList(const std::string& key) const;
  void setStringList(const std::string& key, const std::vector<std::string>& values);
  void remove(const std::string& key) { values_.erase(key); }
  // A value of any JSON kind as its JSON text; setting text that is not JSON is refused.
  std::optional<std::string> jsonText(const std::string& key) const;
  bool setJsonText(const std::string& key, const std::string& text);
  // A data value (raw bytes), stored as {"$data": "<base64>"}; none when the key holds no
  // value or a value of another kind.
  std::optional<std::string> data(const std::string& key) const;
  void setData(const std::string& key, const std::string& bytes);

  // Why the document could not be read, when it exists and could not; save() refuses.
  const std::optional<std::string>& loadError() const { return loadError_; }
  base::Result<void> save() const;

 private:
  // Values kept as their JSON text, so keys this code does not know survive a save.
  std::map<std::string, std::string> values_;
  std::optional<std::string> loadError_;
};

}  // namespace velinto::settings
