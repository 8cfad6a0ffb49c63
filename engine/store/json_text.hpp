// The JSON texts the store reads and writes: tag arrays, event payloads and listing
// pages. Keeps the JSON library out of the store's other files.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::store {

std::string_view trim_view(std::string_view text);

// ["a","b"] written compactly.
std::string json_string_array(const std::vector<std::string>& values);
// A JSON array of strings; anything else reads as an empty list.
std::vector<std::string> parse_string_array(std::string_view text);

// {"content":..,"tags":[..],"user_id":..}: the payload of a user memory event.
std::string user_memory_payload(std::string_view user_id, std::string_view content,
                                const std::vector<std::string>& tags);

// What record_event reads from the payload of a shared event.
struct SharedPayload {
  bool versioned = false;  // "replication_version" is the integer 1
  std::string entity;
  std::optional<std::string> content;
};
// Serialization error when the payload is not JSON.
base::Result<SharedPayload> parse_shared_payload(std::string_view payload);
// The payload's "content" when it is a string.
base::Result<std::optional<std::string>> payload_content(std::string_view payload);

struct ListedMemory {
  int64_t id;
  std::string uri;
  std::string content;
  std::string tags;  // stored JSON text
  int64_t updated_at;
};
// {"memories":[...],"next_id":...}; a tags text that is not JSON is a Serialization error.
base::Result<std::string> memory_page_json(const std::vector<ListedMemory>& page);

}  // namespace brisel::store
