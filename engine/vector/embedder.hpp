// The local embedding client: finds the current embedding model store (its
// "generation.json" card), makes sure its server answers on loopback (starting it under
// a cross-process lock when needed) and turns texts into unit vectors of the card's
// target dimension.
//
//   auto e = brisel::vector::LocalEmbedder::discover(std::nullopt);
//   if (e.ok() && *e) auto v = (*e)->embed_one("how do I build?", /*is_document=*/false);
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::vector {

struct EmbedGenerationCard {
  std::string model_id;
  std::string weights_path;
  std::string server_binary;
  std::string space_id;
  uint64_t native_dimensions = 0;
  uint64_t recommended_mrl_dimensions = 0;
  std::string query_prefix = "task: search result | query: ";
  std::string document_prefix = "title: none | text: ";
  std::string default_host = "127.0.0.1";
  uint16_t default_port = 8131;
  std::vector<std::string> server_args;
};

// Errors are plain texts ("missing field `spaceId`", ...).
base::Result<EmbedGenerationCard> decode_embed_generation_card(std::string_view bytes);

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

class LocalEmbedder {
 public:
  // No embedder (nullopt) when BRISEL_DISABLE_LOCAL_EMBED is "1" or no model store is
  // installed; an error when the store is present but unreadable or incomplete.
  static base::Result<std::optional<LocalEmbedder>> discover(const std::optional<std::filesystem::path>& lock_dir);
  // For tests and tools that already hold a card.
  LocalEmbedder(std::filesystem::path generation_dir, EmbedGenerationCard card, std::filesystem::path lock_dir);

  const EmbedGenerationCard& card() const { return card_; }
  const std::string& space_id() const { return card_.space_id; }
  size_t dimension() const { return static_cast<size_t>(card_.recommended_mrl_dimensions); }
  const std::filesystem::path& generation_dir() const { return dir_; }
  const std::filesystem::path& lock_dir() const { return lock_dir_; }

  // KESTRUM_EMBED_URL when it names host:port, else the card's host and port.
  Endpoint endpoint() const;
  bool is_healthy() const;
  // A healthy endpoint, starting the card's server when none answers.
  base::Result<Endpoint> ensure_running() const;
  // The server command line (after the server binary has been verified).
  base::Result<std::vector<std::string>> server_command(const Endpoint& endpoint) const;

  // One unit vector per text, in input order; batches of 32 texts.
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                            bool is_document) const;
  base::Result<std::vector<float>> embed_one(std::string_view text, bool is_document) const;

 private:
  std::filesystem::path dir_;
  EmbedGenerationCard card_;
  std::filesystem::path lock_dir_;
};

// The model store root: KESTRUM_MODELS_DIR, else the "defaults" setting, else ~/Models.
std::filesystem::path resolve_models_root();
bool probe_embed_health(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
base::Result<uint64_t> free_bytes(const std::filesystem::path& path);

// One blocking HTTP/1.1 exchange over a fresh loopback connection (Connection: close):
// returns the status and the body. Handles chunked and length-delimited bodies.
struct HttpReply {
  int status = 0;
  std::string body;
};
base::Result<HttpReply> post_json(const std::string& host, uint16_t port, std::string_view path,
                                  std::string_view body,
                                  std::chrono::milliseconds connect_timeout = std::chrono::seconds(2),
                                  std::chrono::milliseconds io_timeout = std::chrono::seconds(45));

}  // namespace brisel::vector
