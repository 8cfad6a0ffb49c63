// Another process for the listener tests. It waits for one line on stdin (so racing
// claimants start together), then:
//   brisel_board_claimant claim DIR    takes custody.lock and the listener of DIR and prints
//                                      "bound <socket inode>" or "error <text>";
//   brisel_board_claimant listen PATH  listens on a plain Unix socket at PATH (mode 0600)
//                                      and prints "listening".
// Then it keeps everything open until stdin closes, or until it is killed.
#include "engine/board/listener_owner.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void report(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it while we run
}

void hold_until_stdin_closes() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int listen_plain(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::chmod(path.c_str(), 0600) != 0) {
    report(std::string("error ") + std::strerror(errno));
    return 1;
  }
  report("listening");
  hold_until_stdin_closes();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s claim DIR | listen PATH\n", argv[0]);
    return 2;
  }
  std::string go;
  std::getline(std::cin, go);
  const std::string mode = argv[1];
  if (mode == "listen") return listen_plain(argv[2]);

  auto custody = brisel::board::open_custody_lock(argv[2]);
  if (!custody) {
    report("error " + custody.error().message);
    return 1;
  }
  auto owned = brisel::board::ListenerOwner::bind(argv[2], *custody);
  if (!owned) {
    report("error " + owned.error().message);
    return 1;
  }
  report("bound " + std::to_string(owned->record.socket->inode));
  hold_until_stdin_closes();
  return 0;
}
