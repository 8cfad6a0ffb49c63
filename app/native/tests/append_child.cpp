// native-store-append-child <journal> <count> [payload-bytes]
// Appends `count` message entries to the journal, one at a time, and prints "ack <id>"
// after each append returned (the entry is durable). The kill tests stop it at random.
#include <iostream>
#include <string>
#include <thread>

#include "session_errors.hpp"
#include "session_runtime.hpp"
#include "turn_coordinator.hpp"

using namespace velinto::native;

// Runs `step` again while it fails in a way another writer causes: a refused append that
// asks for a refresh, or a read that caught another writer's record half written.
template <class Step>
auto retryWhileOthersWrite(Step step) {
  for (int attempt = 0;; ++attempt) {
    try {
      return step();
    } catch (const CommandFailure& f) {
      const std::string what = f.what();
      bool transient = what.find("Refresh") != std::string::npos ||
                       what.find("incomplete trailing record") != std::string::npos;
      if (attempt > 1000 || !transient) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: native-store-append-child <journal> <count> [payload-bytes]\n";
    return 2;
  }
  const int count = std::stoi(argv[2]);
  const std::size_t padding = argc > 3 ? std::stoul(argv[3]) : 64;
  try {
    // Another writer may append while the journal is read: read it again then.
    IndexedSession s = retryWhileOthersWrite([&] { return NativeSessionStore::index(argv[1]); });
    for (int i = 0; i < count; ++i) {
      kc::Json message = kc::Json::object();
      message.put("role", kc::Json::string("user"));
      message.put("content", kc::Json::string_value(std::to_string(i) + ":" + std::string(padding, 'x')));
      // Through the coordinator: another writer's entries refresh the index first. A
      // writer that slipped in during the refresh or before the lock makes it refuse, and
      // a refresh that caught another writer's record half written sees an incomplete
      // journal; like any caller, refresh and try again.
      s = retryWhileOthersWrite(
          [&] { return NativeTurnCoordinator::shared().appendMessageLocked(s, message); });
      std::cout << "ack " << *s.leafId << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
