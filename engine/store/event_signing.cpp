// Per-scope author signatures of local events. The store only finds the team scopes an
// event is queued for and records the author rows; the keys, the binding and the grants
// belong to the installed event authority. Until one is installed, an event queued for
// a team scope of a bound device is committed unsigned and the warning line says so.
#include "engine/store/store.hpp"

#include <cstdio>

namespace brisel::store {

namespace {
void warn_unsigned(std::string_view why) {
  std::fprintf(stderr, "[brisel-memory] event committed unsigned: %.*s\n", static_cast<int>(why.size()), why.data());
}
}  // namespace

void sign_local_event(BriselStore& store, std::string_view event_id, int64_t event_row, int64_t timestamp) {
  auto& db = store.db();
  auto bound = db.prepare("SELECT EXISTS(SELECT 1 FROM skill_shared_binding)");
  if (!bound) return warn_unsigned(database_error(bound.error()).message);
  auto row = bound->step();
  if (!row) return warn_unsigned(database_error(row.error()).message);
  if (!*row || bound->column_int64(0) == 0) return;
  std::vector<std::string> scopes;
  {
    auto st = db.prepare("SELECT scope FROM memory_replication_events WHERE event_row=?1");
    if (!st) return warn_unsigned(database_error(st.error()).message);
    if (auto r = st->bind(1, event_row); !r) return warn_unsigned(database_error(r.error()).message);
    for (;;) {
      auto next = st->step();
      if (!next) return warn_unsigned(database_error(next.error()).message);
      if (!*next) break;
      scopes.push_back(st->column_text(0));
    }
  }
  if (scopes.empty()) return;
  if (!store.event_authority()) return warn_unsigned("device is not enrolled with the identity service");
  // Only versioned events are queued for scopes, and their time is in microseconds.
  auto authors = store.event_authority()->authors(store, event_id, timestamp / 1'000'000, scopes);
  if (!authors) return warn_unsigned(authors.error().message);
  for (const auto& a : *authors) {
    if (auto r = db.exec("INSERT OR IGNORE INTO memory_event_authors VALUES(?1,?2,?3,?4,?5)", event_id, a.scope,
                         a.author_json, a.author_user, a.author_device);
        !r)
      return warn_unsigned(database_error(r.error()).message);
  }
}

}  // namespace brisel::store
