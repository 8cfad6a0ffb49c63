#include "engine/mesh/loopback_secret.hpp"

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "engine/records/writer.hpp"
#include "engine/store/white_space.hpp"

#include <sys/random.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace brisel::mesh {

namespace fs = std::filesystem;

fs::path engine_data_dir(const fs::path& db_path) {
  fs::path p = db_path;
  if (!p.empty() && p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  const fs::path parent = p.parent_path();
  return parent.empty() ? fs::path("/") : parent;
}

base::Result<std::string> write_loopback_secret(const fs::path& db_path) {
  const fs::path dir = engine_data_dir(db_path);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Only a folder we create is made private; an existing one (it may be /tmp) is left.
    if (auto r = base::create_private_dir(dir); !r) return r.error();
  }
  std::array<uint8_t, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: a guessable secret would be worse than stopping
    }
    got += static_cast<size_t>(n);
  }
  std::string secret = base::digest::to_hex(bytes);
  if (auto r = base::write_file_atomic(dir / std::string(kLoopbackSecretFile), secret, 0600); !r) return r.error();
  return secret;
}

std::optional<std::string> read_loopback_secret(const fs::path& db_path) {
  auto text = base::read_private_file(engine_data_dir(db_path) / std::string(kLoopbackSecretFile), 4096);
  if (!text) return std::nullopt;
  const std::string_view trimmed = store::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> extract_frame_secret(std::string_view frame) {
  auto value = records::parse_value(frame);
  if (!value || !value->is_object()) return std::nullopt;
  const records::Value* s = value->find("secret");
  if (s == nullptr || !s->is_string()) return std::nullopt;
  return s->as_string();
}

bool secrets_match(std::string_view presented, std::string_view held) {
  const size_t n = std::max(presented.size(), held.size());
  unsigned diff = presented.size() == held.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 255u;
    const unsigned b = i < held.size() ? static_cast<unsigned char>(held[i]) : 0u;
    diff |= a ^ b;
  }
  return diff == 0;
}

std::string loopback_secret_refusal(bool presented) {
  const std::string file(kLoopbackSecretFile);
  if (!presented)
    return "The daemon requires its loopback secret: the first line carried none. Brisel 0.3.75 clients read it "
           "from the " +
           file +
           " file in the data directory of the database they are given (--db); this client did not send it. "
           "Update the client to Brisel 0.3.75 or newer.";
  return "The daemon refused the loopback secret: it differs from the one this daemon wrote at start in its " +
         file + " file. Run the client against the same data directory (--db) as the daemon.";
}

std::string mesh_packet_line(const records::MeshPacket& packet) {
  std::string out;
  out.reserve(128);
  out += records::encode_text(packet);
  out += '\n';
  return out;
}

std::string encode_ipc_frame(const records::MeshPacket& packet, const std::optional<std::string>& secret) {
  records::Value value = records::encode_value(packet);
  if (secret && value.is_object()) value.set("secret", *secret);
  std::string out;
  out.reserve(128);
  out += records::to_text(value);
  out += '\n';
  return out;
}

base::Result<records::MeshPacket> decode_mesh_frame(std::string_view frame) {
  return records::decode_text<records::MeshPacket>(store::trim_white_space(frame));
}

records::MeshPacket mesh_text_frame(std::string text) {
  records::packet::AuthResult a;
  a.authenticated = false;
  a.error = std::move(text);
  return records::MeshPacket(std::move(a));
}

}  // namespace brisel::mesh
