// Sleep bookkeeping: which memory bucket this device should consolidate next, the
// back-off after a failed consolidation, and the device whose writes are consolidated.
// A bucket is "user/<id>", "project/<repo>" or "global".
#pragma once

#include "engine/store/store.hpp"

namespace brisel::store {

std::string sleep_bucket(MemoryTable table, std::string_view key);
Result<std::string> memory_bucket_of_uri(std::string_view uri);
// The collection a bucket name covers ("global", "global/...", "user/...", "project/...").
Result<MemoryTable> bucket_scope(std::string_view bucket);

// The bucket written longest ago that has dirty entries, has been quiet for 600 s and
// is not backed off; empty when none.
Result<std::vector<std::string>> sleep_due(BriselStore& store, int64_t now);
Result<std::vector<std::string>> skill_sleep_due(BriselStore& store, int64_t now);
// Backs the bucket off for 30 minutes; true when it was already backed off.
Result<bool> sleep_failed(BriselStore& store, std::string_view bucket, int64_t now);
Result<bool> skill_sleep_failed(BriselStore& store, std::string_view bucket, int64_t now);
// Makes `device` the sleep device and records the entries it wrote last as its own.
Result<void> configure_sleep_device(BriselStore& store, std::string_view device);
// The configured sleep device; nullopt when none is configured yet.
Result<std::optional<std::string>> configured_sleep_device(BriselStore& store);

}  // namespace brisel::store
