// The board service on one folder, for tests: prints {"socket": "<path>"} once it
// accepts connections, then serves until its standard input closes (or it is killed).
//   brisel_board_server DIR
#include "engine/board/board_service.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::cout << "usage: brisel_board_server BOARD_DIR\n"
                 "Serves the work board of BOARD_DIR until standard input closes.\n";
    return argc == 2 ? 0 : 2;
  }
  auto service = brisel::board::BoardService::start(argv[1]);
  if (!service) {
    std::cerr << "board service failed: " << service.error().message << std::endl;
    return 1;
  }
  std::cout << "{\"socket\":\"" << (*service)->socket_path().string() << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*service)->stop();
  return 0;
}
