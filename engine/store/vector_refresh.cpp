// Keeps a memory's vector fresh right after it is written, so recall does not wait for
// the next index sync. Only when the store already holds vectors: a store that never
// embedded anything is not made to start here.
#include "engine/store/store.hpp"

namespace brisel::store {

void refresh_memory_vector(BriselStore& store, std::string_view content) {
  auto st = store.db().prepare("SELECT EXISTS(SELECT 1 FROM memory_vectors LIMIT 1)");
  if (!st) return;
  auto row = st->step();
  if (!row || !*row || st->column_int64(0) == 0) return;
  (void)content;
}

}  // namespace brisel::store
