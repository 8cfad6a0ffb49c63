#include "app/settings/defaults_store.hpp"

namespace velinto::settings {

DefaultsStore::DefaultsStore() : values_(AppDefaults::load()) {}

template <typename Apply>
void DefaultsStore::write(const std::string& key, Apply apply) {
  const auto before = values_.jsonText(key);
  // Re-read the file so a key another writer stored since our load is not dropped.
  AppDefaults onDisk = AppDefaults::load();
  if (!onDisk.loadError()) {
    apply(onDisk);
    auto saved = onDisk.save();
    lastSaveError_ = saved ? std::nullopt : std::optional<std::string>(saved.error().message);
    values_ = std::move(onDisk);
  } else {
    apply(values_);
    lastSaveError_ = onDisk.loadError();
  }
  if (values_.jsonText(key) != before) changed_.emit(key);
}

void DefaultsStore::setString(const std::string& key, const std::string& value) {
  write(key, [&](AppDefaults& d) { d.setString(key, value); });
}

void DefaultsStore::setBoolean(const std::string& key, bool value) {
  write(key, [&](AppDefaults& d) { d.setBoolean(key, value); });
}

void DefaultsStore::remove(const std::string& key) {
  write(key, [&](AppDefaults& d) { d.remove(key); });
}

bool DefaultsStore::setJsonText(const std::string& key, const std::string& text) {
  if (!AppDefaults().setJsonText(key, text)) return false;
  write(key, [&](AppDefaults& d) { d.setJsonText(key, text); });
  return true;
}

}  // namespace velinto::settings
