// Session listing and peer device state: which threads exist on this machine (with
// their online state), and the small private files kept for peer mail
// (state/velinto-rt/peer/: names.json, device.json, <sha256 prefix>.json).
//
//   auto list = list_registry_sessions("otter", /*online_only=*/false, 20);
//   bool ok = thread_is_peer_addressable(id, slug);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/json_util.hpp"

namespace velinto_rt {

Result<json::array> list_registry_sessions(const std::optional<std::string>& query,
                                           bool online_only, std::size_t limit);

std::filesystem::path peer_state_dir();
std::filesystem::path peer_names_path();
std::filesystem::path peer_device_path();
std::filesystem::path peer_thread_state_path(const std::string& thread_id);

json::object load_peer_json_object(const std::filesystem::path& path);
Status write_peer_json_private(const std::filesystem::path& path, const json::object& obj);
void store_peer_names(const json::value& answer);
bool peer_device_unavailable();
// Outcome of an exchange with the engine: its failure, or an answer with "device_id".
void record_peer_device_state(const Result<json::value>& outcome);
bool thread_is_peer_addressable(std::string_view thread_id, std::string_view slug);

}  // namespace velinto_rt
