// The board's credentials as one enrolled device of the cloud board: config.json in the
// credentials directory (KESTRUM_BOARD_DIR, else <agent dir>/board), read only from a
// private file, and every check a record passes before anything is signed with it.
//
//   auto config = board::load_board_credentials();           // or the first failing check
//   auto key = board::board_signing_key(*config);            // the device's P-256 key
//   auto enrollment = board::require_board_enrollment(*config);
//
// Loading blocks on the file system. Errors are texts (code BOARD_FAILURE).
#pragma once

#include "base/result.hpp"
#include "engine/records/board_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel::board {

using records::board::Enrollment;

// The record of config.json with the two fields that board activation sets in memory.
struct BoardCredentials {
  records::board::Config config;
  std::optional<std::string> writer_fence;
  std::string writer_epoch;
};

// KESTRUM_BOARD_DIR when set (even empty), else the Pi agent directory joined with "board".
std::filesystem::path board_credentials_directory();

base::Result<BoardCredentials> load_board_credentials(const std::filesystem::path& directory);
base::Result<BoardCredentials> load_board_credentials();

// The twelve checks, in order; the first failing text.
base::Result<void> validate_board_credentials(const records::board::Config& config);

// The enrollment, or "Board enrollment absent; no replacement identity permitted".
base::Result<Enrollment> require_board_enrollment(const records::board::Config& config);

// The device's P-256 key from the private JWK's scalar.
class BoardSigningKey {
 public:
  ~BoardSigningKey();
  BoardSigningKey(BoardSigningKey&&) noexcept;
  BoardSigningKey& operator=(BoardSigningKey&&) noexcept;
  // The public point's coordinates, 32 bytes each.
  const std::vector<std::uint8_t>& x() const { return x_; }
  const std::vector<std::uint8_t>& y() const { return y_; }
  // ES256: the 64-byte r || s of ECDSA P-256 over SHA-256 of `message`.
  base::Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

 private:
  friend base::Result<BoardSigningKey> board_signing_key(const records::board::Config& config);
  struct Impl;
  explicit BoardSigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::uint8_t> x_, y_;
};

// "Board private JWK scalar absent", the base64url decoder's text, or the key's.
base::Result<BoardSigningKey> board_signing_key(const records::board::Config& config);

}  // namespace brisel::board
