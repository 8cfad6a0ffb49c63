// The work board service: owns board.sqlite and "board.sock" in the board directory and
// serves every local client (producers, the owner's command line) over the socket.
//
//   auto service = board::BoardService::start(board::engine_board_directory());
//   if (!service) fail(service.error().message);
//   wait_for_shutdown();
//   (*service)->stop();              // also done by the destructor
//
// start() opens the custody database (taking "custody.lock"), claims the listener and
// returns once the socket accepts connections. The service runs on threads of its own: one
// for the connections, one that holds the database (every custody step runs there, one at
// a time) and one for file measurements.
#pragma once

#include "base/result.hpp"
#include "engine/records/value.hpp"

#include <filesystem>
#include <memory>

namespace brisel::board {

class BoardService {
 public:
  static base::Result<std::unique_ptr<BoardService>> start(const std::filesystem::path& board_dir);
  ~BoardService();

  const std::filesystem::path& socket_path() const;
  // Closes the listener and every connection and waits for the threads; idempotent.
  void stop();

  // The status answer without a request ID, as the mesh status report embeds it.
  base::Result<records::Value> status_report();

  struct Impl;

 private:
  explicit BoardService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace brisel::board
