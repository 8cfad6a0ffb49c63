// Which external agent session a tab shows: the executor bindings of tabs, kept as one JSON
// object (tab id in upper-case UUID text → encoded binding) under the defaults key
// "velinto.surfaceExecutorBindings.v1". A missing or undecodable value counts as none.
//
//   workspace::ExecutorBindingStore bindings(defaults);
//   bindings.save({"codex", "thread-1", "/src", std::nullopt, "Fix", std::nullopt}, tabId);
//   if (auto b = bindings.binding(tabId)) show(b->title);
#pragma once

#include <optional>
#include <string>

#include "app/settings/defaults_store.hpp"
#include "base/uuid.hpp"

namespace velinto::workspace {

struct ExecutorBinding {
  std::string kind;
  std::string externalSessionId;
  std::string cwd;
  std::optional<std::string> zuziSurfaceId;
  std::string title;
  std::optional<std::string> sessionFilePath;
  friend bool operator==(const ExecutorBinding&, const ExecutorBinding&) = default;
};

class ExecutorBindingStore {
 public:
  static constexpr const char* kKey = "velinto.surfaceExecutorBindings.v1";

  explicit ExecutorBindingStore(settings::DefaultsStore& defaults) : defaults_(defaults) {}

  std::optional<ExecutorBinding> binding(const base::Uuid& tab) const;
  // Sets the tab's entry, starting from an empty object when the stored one is unreadable.
  void save(const ExecutorBinding& binding, const base::Uuid& tab);
  // Removes the tab's entry; nothing happens when no readable object is stored.
  void remove(const base::Uuid& tab);

 private:
  settings::DefaultsStore& defaults_;
};

}  // namespace velinto::workspace
