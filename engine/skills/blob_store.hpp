// The content-addressed store of skill file bytes: <store root>/skills/blobs/<2 hex>/<64 hex>.
// A blob is published in one rename and read back only after its bytes hash to its name.
//
//   auto blobs = skills::SkillBlobStore::open(db_path.parent_path());
//   auto digest = blobs->stage(bytes);                     // Digest or SkillError
//   auto back = blobs->read(digest.text());                // verified bytes
#pragma once

#include "engine/skills/skill_uri.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace brisel::skills {

class SkillBlobStore {
 public:
  // Creates <root>/skills/blobs when missing and sets it to mode 0700.
  // IO_ERROR "io error: {}" when that fails.
  static SkillResult<SkillBlobStore> open(const std::filesystem::path& store_root);

  const std::filesystem::path& directory() const { return dir_; }

  // DIGEST_MISMATCH "malformed blob digest" unless the text is 71 bytes starting "blake3:".
  SkillResult<std::filesystem::path> blob_path(std::string_view digest) const;

  // The blob's bytes: BLOBS_PENDING when absent, IO_ERROR "blob read failed: {}",
  // MATERIALIZATION_TAMPERED when the bytes no longer hash to the digest.
  SkillResult<std::string> read(std::string_view digest) const;

  // Stores the bytes under their digest (synced temporary, then rename). An existing blob
  // with the same bytes is kept; one with other bytes is never overwritten (IO_ERROR).
  SkillResult<Digest> stage(std::string_view bytes) const;

 private:
  explicit SkillBlobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace brisel::skills
