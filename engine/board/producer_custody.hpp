// The board database operations a producer session causes: its registration (board
// identity, stable source, branch selection, producer epoch), taking its snapshots into
// custody idempotently, its consumer cursor, its pending commands and its disconnection.
//
//   auto reg = board::register_producer(store, hello, registration, false);  // epoch, cursor
//   auto work = board::store_native_snapshot(store, hello, std::nullopt, id, branch, rev, body, digest);
//
// Every call runs on the thread that holds the board store. Errors are texts: plain
// messages or failure texts.
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/records/board_records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisel::board {

struct BoardStore;

struct BoardIdentity {
  std::string owner_id;
  std::string board_id;
  std::string device_id;
};
base::Result<std::optional<BoardIdentity>> read_board_identity(base::sqlite::Database& db);

// Both hellos name the same file on the same stable source, else the
// producer_source_continuity_unproven failure text.
base::Result<void> check_same_stable_source(const records::board::Hello& retained,
                                            const records::board::Hello& candidate);

struct RegisteredProducer {
  std::string epoch;
  std::string consumer_cursor;
};
base::Result<RegisteredProducer> register_producer(BoardStore& store, const records::board::Hello& hello,
                                                   const records::board::Registration& registration,
                                                   bool registered_before);

// True when the snapshot leaves publication work (it changed what the board holds).
base::Result<bool> store_snapshot_custody(BoardStore& store, const std::string& snapshot_id,
                                          const std::string& session_id, const std::string& branch_token,
                                          const std::string& revision, const std::string& body,
                                          const std::string& digest);

// The producer's entry: the snapshot custody, and the session's readiness snapshot for a
// live cloud connection when one is given.
base::Result<bool> store_native_snapshot(BoardStore& store, const records::board::Hello& hello,
                                         const std::optional<std::string>& connection_id,
                                         const std::string& request_id, const std::string& branch_token,
                                         const std::string& revision, const std::string& body,
                                         const std::string& digest);

// Never moves backwards ("Consumer cursor regression").
base::Result<void> store_consumer_cursor(BoardStore& store, const std::string& session_id,
                                         const std::string& cursor);
base::Result<std::string> read_consumer_cursor(BoardStore& store, const std::string& session_id);

struct PendingCommand {
  std::string cursor;
  std::string command_id;
  std::string body;
  std::string digest;
};
// Up to 100 commands after `cursor` whose view is still open, in numeric cursor order.
base::Result<std::vector<PendingCommand>> list_pending_session_commands(BoardStore& store,
                                                                        const std::string& session_id,
                                                                        const std::string& cursor);

base::Result<void> mark_session_disconnected(base::sqlite::Database& db, const std::string& session_id);

}  // namespace brisel::board
