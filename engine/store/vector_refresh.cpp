// Keeps a memory's vector fresh right after it is written, so recall does not wait for
// the next index sync. Only when the store already holds vectors: a store that never
// embedded anything is not made to start here.
#include "engine/store/store.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/vector/primitives.hpp"

#include <chrono>

namespace brisel::store {

void refresh_memory_vector(BriselStore& store, std::string_view content) {
  auto st = store.db().prepare("SELECT EXISTS(SELECT 1 FROM memory_vectors LIMIT 1)");
  if (!st) return;
  auto row = st->step();
  if (!row || !*row || st->column_int64(0) == 0) return;
  auto embedder = vector::LocalEmbedder::discover(std::nullopt);
  if (!embedder || !*embedder || !(*embedder)->is_healthy()) return;
  auto v = (*embedder)->embed_one(content, true);
  if (!v) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)upsert_memory_vector(store, (*embedder)->space_id(), vector::content_sha256(content), *v, now);
}

}  // namespace brisel::store
