// The app's defaults as one live settings layer: reads come from memory, every write goes
// through to "$XDG_CONFIG_HOME/velinto/defaults.json" (re-read first, so keys written by
// other parts of the app meanwhile survive) and is announced to subscribers when the value
// really changed.
//
//   settings::DefaultsStore defaults;                       // loads the document once
//   auto sub = defaults.onChanged([](const std::string& key) { reload(key); });
//   defaults.setBoolean("velinto.keepWorkspacesEmpty." + id, true);
#pragma once

#include <optional>
#include <string>

#include "app/settings/app_defaults.hpp"
#include "base/observer.hpp"

namespace velinto::settings {

class DefaultsStore {
 public:
  DefaultsStore();

  std::optional<std::string> string(const std::string& key) const { return values_.string(key); }
  std::optional<bool> boolean(const std::string& key) const { return values_.boolean(key); }
  std::optional<std::string> jsonText(const std::string& key) const { return values_.jsonText(key); }

  // Each write is stored at once; a document that cannot be read is left alone, and the
  // value then lives in memory only (lastSaveError says why).
  void setString(const std::string& key, const std::string& value);
  void setBoolean(const std::string& key, bool value);
  void remove(const std::string& key);
  // False, and nothing stored, when the text is not JSON.
  bool setJsonText(const std::string& key, const std::string& text);

  const std::optional<std::string>& lastSaveError() const { return lastSaveError_; }
  [[nodiscard]] base::Subscription onChanged(std::function<void(const std::string&)> f) {
    return changed_.subscribe(std::move(f));
  }

 private:
  template <typename Apply>
  void write(const std::string& key, Apply apply);

  AppDefaults values_;
  std::optional<std::string> lastSaveError_;
  base::Signal<std::string> changed_;
};

}  // namespace velinto::settings
