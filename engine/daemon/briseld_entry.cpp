#include "engine/daemon/briseld_entry.hpp"

#include "engine/daemon/daemon.hpp"
#include "engine/store/store.hpp"

#include <cstdio>

namespace brisel::daemon {

using base::Error;
using base::Result;

namespace {

void err_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int failed(const std::string& prefix, const Error& e) {
  err_line(prefix + e.message);
  return 1;
}

Error not_built(std::string_view what) { return Error{"UNBUILT", std::string(what) + " is not built yet"}; }

// Opens the store the daemon serves: --db (with --vault), the default database with
// --vault, or the default store.
Result<store::BriselStore> open_daemon_store(const DaemonOptions& o) {
  if (o.db) {
    auto s = store::BriselStore::open(*o.db, o.vault ? std::optional<std::filesystem::path>(*o.vault) : std::nullopt);
    if (!s) return Error{s.error().code, "[briseld] Error opening store at " + *o.db + ": " + s.error().message};
    return s;
  }
  if (o.vault) {
    auto s = store::BriselStore::open(store::BriselStore::default_db_path(), std::filesystem::path(*o.vault));
    if (!s) return Error{s.error().code, "[briseld] Error opening store: " + s.error().message};
    return s;
  }
  auto s = store::BriselStore::open_default();
  if (!s) return Error{s.error().code, "[briseld] Error opening default store: " + s.error().message};
  return s;
}

int run_daemon_mode(const DaemonOptions& o) {
  auto s = open_daemon_store(o);
  if (!s) {
    err_line(s.error().message);
    return 1;
  }
  if (auto r = handle_daemon_cmd(std::move(*s), o); !r) return failed("[briseld] Fatal error: ", r.error());
  return 0;
}

}  // namespace

int run_briseld(const std::vector<std::string>& args) {
  auto parsed = parse_daemon_options(args);
  if (!parsed) {
    const auto& e = parsed.error();
    if (e.code == "HELP" || e.code == "VERSION") {
      std::fputs(e.message.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "error: %s\n\nFor more information, try '--help'.\n", e.message.c_str());
    return 2;
  }
  const DaemonOptions& o = *parsed;
  // The first operation named, in this order, is the one that runs.
  if (o.board_source_inspect)
    return failed("[briseld] Source identity measurement failed: ", not_built("source identity measurement"));
  if (o.board_source_proof)
    return failed("[briseld] Source continuity proof failed: ", not_built("the source continuity proof"));
  if (o.board_source_evidence && o.board_source_handoff) {
    err_line("Choose source evidence or handoff");
    return 1;
  }
  if (o.board_source_evidence || o.board_source_handoff)
    return failed("[briseld] Exact source handoff failed: ", not_built("the exact source handoff"));
  if (o.board_source_repair)
    return failed("[briseld] Source repair handoff failed: ", not_built("the source repair handoff"));
  const int admin_count = o.board_disable + o.board_enable + o.board_revalidate + o.board_status + o.board_compact +
                          o.board_maintenance;
  if (admin_count > 0) {
    if (admin_count > 1) {
      err_line("[briseld] Choose one board IPC operation");
      return 1;
    }
    return failed("", not_built("board owner IPC"));
  }
  if (o.board_initialize) return failed("[briseld] Board initialization failed: ", not_built("device enrollment"));
  if (o.board_activate) return failed("[briseld] Board activation failed: ", not_built("board activation"));
  if (o.board_import) return failed("[briseld] Board import failed: ", not_built("legacy board import"));
  if (o.board_protocol) return failed("[briseld] ", not_built("the board protocol contract"));
  return run_daemon_mode(o);
}

}  // namespace brisel::daemon
