// The loopback plane's proof of locality: at every start the daemon writes a fresh secret
// into "loopback-secret" beside its database, and each client copies it into the first
// frame of a connection. Also the frame encoders of that plane.
//
//   auto secret = write_loopback_secret(db_path);           // daemon, before listening
//   auto line = encode_ipc_frame(MeshPacket(Ping{}), read_loopback_secret(db_path));
//   if (!secrets_match(extract_frame_secret(first), *secret)) refuse(...);
#pragma once

#include "base/result.hpp"
#include "engine/records/mesh_records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::mesh {

inline constexpr std::string_view kLoopbackSecretFile = "loopback-secret";

// The directory of the database: the path made absolute (symlinks kept), then its parent;
// "/" when it has none.
std::filesystem::path engine_data_dir(const std::filesystem::path& db_path);

// A new secret (32 random bytes as 64 lower-case hex characters) written 0600 through a
// temporary that replaces the old file; a missing directory is created 0700.
base::Result<std::string> write_loopback_secret(const std::filesystem::path& db_path);
// The trimmed, non-empty text of the secret file, or nullopt.
std::optional<std::string> read_loopback_secret(const std::filesystem::path& db_path);

// The top-level "secret" string member of a raw frame, when the frame is an object.
std::optional<std::string> extract_frame_secret(std::string_view frame);
// Equal length and bytes; the time taken depends only on the two lengths.
bool secrets_match(std::string_view presented, std::string_view held);
// The refusal text for a missing (false) or a different (true) secret.
std::string loopback_secret_refusal(bool presented);

// One packet as a line: compact JSON with "type" then "data", plus a newline.
std::string mesh_packet_line(const records::MeshPacket& packet);
// A client's frame: the packet as a generic object (keys in byte order) with "secret"
// added when one is given, plus a newline.
std::string encode_ipc_frame(const records::MeshPacket& packet, const std::optional<std::string>& secret);
// Decodes one received frame, trimmed of Unicode white space at both ends.
base::Result<records::MeshPacket> decode_mesh_frame(std::string_view frame);
// The AuthResult that refuses with `text`.
records::MeshPacket mesh_text_frame(std::string text);

}  // namespace brisel::mesh
