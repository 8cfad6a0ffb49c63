#include "engine/daemon/briseld_entry.hpp"

#include "engine/board/board_admin.hpp"
#include "engine/board/board_directory.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/protocol_contract.hpp"
#include "engine/board/source_inspection.hpp"
#include "engine/daemon/daemon.hpp"
#include "engine/records/codec.hpp"
#include "engine/store/store.hpp"

#include <unistd.h>

#include <cerrno>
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

void out_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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

// Prints a one-shot operation's result document, or its failure line.
int report(const Result<records::Value>& r, const std::string& failure_prefix) {
  if (!r) return failed(failure_prefix, r.error());
  out_line(records::to_text(*r));
  return 0;
}

// The private receipt of a source handoff and the session it names.
Result<std::pair<records::Value, std::string>> read_handoff_receipt(const std::string& path) {
  // The receipt goes out in one board frame, so a larger file is refused unread.
  constexpr size_t kLimit = 4194304;
  auto fd = board::open_private_file(path);
  if (!fd) return fd.error();
  std::string text;
  char buf[65536];
  while (text.size() <= kLimit) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return board::system_failure(path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kLimit) return Error{"BOARD", "Receipt exceeds 4194304 bytes"};
  auto receipt = records::parse_value(text);
  if (!receipt) return receipt.error();
  const records::Value* session = receipt->is_object() ? receipt->find("sessionId") : nullptr;
  if (session == nullptr || !session->is_string()) return Error{"BOARD", "Receipt session ID absent"};
  return std::pair{*receipt, session->as_string()};
}

int run_source_request(const DaemonOptions& o) {
  constexpr std::string_view kPrefix = "[briseld] Exact source handoff failed: ";
  if (o.board_source_evidence)
    return report(board::source_packet(*o.board_source_evidence, records::Value(), board::engine_board_directory()),
                  std::string(kPrefix));
  auto receipt = read_handoff_receipt(*o.board_source_handoff);
  if (!receipt) return failed(std::string(kPrefix), receipt.error());
  return report(board::source_packet(receipt->second, receipt->first, board::engine_board_directory()),
                std::string(kPrefix));
}

int run_admin_request(const DaemonOptions& o) {
  const records::Value request = o.board_status       ? board::board_status_request()
                                 : o.board_disable    ? board::board_admin_request("suspend")
                                 : o.board_enable     ? board::board_admin_request("enable")
                                 : o.board_revalidate ? board::board_admin_request("revalidate")
                                 : o.board_compact    ? board::board_admin_request("compact")
                                                      : board::board_admin_request("maintenance");
  auto answer = board::request_packet(request, board::engine_board_directory());
  if (!answer) {
    err_line(board::local_ipc_failure_text(answer.error().message));
    return 1;
  }
  out_line(records::to_text(*answer));
  return 0;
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
    return report(board::inspect_source_identity(*o.board_source_inspect),
                  "[briseld] Source identity measurement failed: ");
  if (o.board_source_proof)
    return failed("[briseld] Source continuity proof failed: ", not_built("the source continuity proof"));
  if (o.board_source_evidence && o.board_source_handoff) {
    err_line("Choose source evidence or handoff");
    return 1;
  }
  if (o.board_source_evidence || o.board_source_handoff) return run_source_request(o);
  if (o.board_source_repair)
    return failed("[briseld] Source repair handoff failed: ", not_built("the source repair handoff"));
  const int admin_count = o.board_disable + o.board_enable + o.board_revalidate + o.board_status + o.board_compact +
                          o.board_maintenance;
  if (admin_count > 0) {
    if (admin_count > 1) {
      err_line("[briseld] Choose one board IPC operation");
      return 1;
    }
    return run_admin_request(o);
  }
  if (o.board_initialize) return failed("[briseld] Board initialization failed: ", not_built("device enrollment"));
  if (o.board_activate) return failed("[briseld] Board activation failed: ", not_built("board activation"));
  if (o.board_import) return failed("[briseld] Board import failed: ", not_built("legacy board import"));
  if (o.board_protocol) {
    const std::string text = board::board_protocol_contract_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return run_daemon_mode(o);
}

}  // namespace brisel::daemon
