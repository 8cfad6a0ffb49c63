// The orderly quit of the windowed app. The first quit request (the Quit command, closing
// the window, or SIGTERM, SIGINT or SIGHUP) starts the registered stop steps one after
// another and terminates only after the last; later requests change nothing. Qt-free:
// the views' delegate feeds it requests and gives it the real termination.
//
//   quit.addStep("remove control file", [](auto done) { removeControlFile(); done(); });
//   quit.request([] { QCoreApplication::exit(0); });   // answers "terminate later"
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velinto::shell {

class QuitSequence {
 public:
  // A step calls `done` when it has finished (possibly later, from the main thread).
  using Step = std::function<void(std::function<void()> done)>;

  void addStep(std::string name, Step step);
  // Starts the sequence on the first call; `terminate` runs once, after the last step.
  void request(std::function<void()> terminate);
  bool quitting() const { return quitting_; }
  // Names of the steps that have finished, in order (for logs and tests).
  const std::vector<std::string>& finished() const { return finished_; }

 private:
  void runFrom(size_t index);

  struct Named {
    std::string name;
    Step step;
  };
  std::vector<Named> steps_;
  std::vector<std::string> finished_;
  std::function<void()> terminate_;
  bool quitting_ = false;
};

}  // namespace velinto::shell
