// Per-scope author signatures of local events. Signing needs the enrolled device key
// and a verified grant of the team scope, both kept by the identity service; until that
// service exists on this machine an event queued for a team scope is committed
// unsigned and the warning line says so.
#include "engine/store/store.hpp"

#include <cstdio>

namespace brisel::store {

namespace {
void warn_unsigned(std::string_view why) {
  std::fprintf(stderr, "[brisel-memory] event committed unsigned: %.*s\n", static_cast<int>(why.size()), why.data());
}
}  // namespace

void sign_local_event(BriselStore& store, std::string_view /*event_id*/, int64_t event_row) {
  auto& db = store.db();
  auto bound = db.prepare("SELECT EXISTS(SELECT 1 FROM skill_shared_binding)");
  if (!bound) return warn_unsigned(database_error(bound.error()).message);
  auto row = bound->step();
  if (!row) return warn_unsigned(database_error(row.error()).message);
  if (!*row || bound->column_int64(0) == 0) return;
  auto scopes = db.prepare("SELECT scope FROM memory_replication_events WHERE event_row=?1");
  if (!scopes) return warn_unsigned(database_error(scopes.error()).message);
  (void)scopes->bind(1, event_row);
  auto any = scopes->step();
  if (!any) return warn_unsigned(database_error(any.error()).message);
  if (!*any) return;
  warn_unsigned("device is not enrolled with the identity service");
}

}  // namespace brisel::store
