// The store's event authority for this device: signs each event queued for a team scope
// with the enrolled device key, for the scopes whose shared grant allows "replicate" or
// "publish" at the event's time.
//
//   brisel::skills::install_event_authority(store);               // the enrolled device folder
//   brisel::skills::install_event_authority(store, quenchet_dir);  // an explicit folder
//
// The enrolled files are read again for every signed event, so an enrollment made while
// a process runs is picked up; nothing is sent anywhere.
#pragma once

#include "engine/store/store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

class DeviceEventAuthority : public store::EventAuthority {
 public:
  explicit DeviceEventAuthority(std::filesystem::path quenchet_dir) : dir_(std::move(quenchet_dir)) {}
  base::Result<std::vector<store::EventAuthor>> authors(store::BriselStore& store, std::string_view event_id,
                                                        int64_t event_seconds,
                                                        const std::vector<std::string>& scopes) override;

 private:
  std::filesystem::path dir_;
};

// Installs a DeviceEventAuthority on the store; without a folder, resolve_quenchet_dir().
void install_event_authority(store::BriselStore& store,
                             const std::optional<std::filesystem::path>& quenchet_dir = std::nullopt);

// "brisel-memory-event-v1", NUL, the scope text, NUL, the event id.
std::string memory_event_signing_input(std::string_view scope, std::string_view event_id);

}  // namespace brisel::skills
