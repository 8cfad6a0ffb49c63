#include "quit_sequence.hpp"

#include <utility>

namespace velinto::shell {

void QuitSequence::addStep(std::string name, Step step) { steps_.push_back({std::move(name), std::move(step)}); }

void QuitSequence::request(std::function<void()> terminate) {
  if (quitting_) return;  // the running sequence gives the final answer
  quitting_ = true;
  terminate_ = std::move(terminate);
  runFrom(0);
}

void QuitSequence::runFrom(size_t index) {
  if (index >= steps_.size()) {
    if (auto t = std::exchange(terminate_, nullptr)) t();
    return;
  }
  steps_[index].step([this, index] {
    finished_.push_back(steps_[index].name);
    runFrom(index + 1);
  });
}

}  // namespace velinto::shell
