// PiSocketLoader: binds a ConversationModel to a surface's Pi conversation socket and
// runs the stream reader: it connects the model's transport, applies each batch of feed
// frames to the model's projection in place, takes the projection's command results to
// the model's waiters, and on the end of the stream fails the waiters that remain.
//
// This is the least of the session loader that the socket client and the model need;
// the session loader proper (restored sessions, external agents, the upgrade from a
// restored journal to a live socket, turn completion tracking) replaces it.
//
//   PiSocketLoader loader(model);
//   loader.bind({.surface = s, .workspaceId = "W", .profile = p, .epoch = 1, .agentDir = dir},
//               [](std::exception_ptr e) { ... });   // on main, once the hello is written
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/conversation/conversation_model.hpp"

namespace velinto::conversation {

class PiSocketLoader {
 public:
  static constexpr int kProtocolVersion = 3;

  struct BindRequest {
    base::Uuid surface;
    std::string workspaceId;
    OrganizationProfile profile;
    std::int64_t epoch = 0;
    std::optional<std::string> agentDir = {};
    std::optional<std::string> historyBefore = {}, sessionId = {};
    std::optional<Environment> environment = {};
  };

  explicit PiSocketLoader(ConversationModel& model) : model_(model) {}
  ~PiSocketLoader();

  // Re-binds the model (generation + 1, every waiter failed with "Switched surface.") and
  // connects. `connected` runs on main with the connection's failure or nothing.
  void bind(BindRequest request, std::function<void(std::exception_ptr)> connected);
  // Ends the stream reader and closes the transport.
  void stop();

  // Frames applied so far (diagnostics for tests and benchmarks).
  std::size_t framesApplied() const { return framesApplied_; }

 private:
  void readNext(int generation);
  void applyBatch(int generation, std::vector<std::string> records);
  void ended(int generation, std::exception_ptr error);

  ConversationModel& model_;
  base::CancelToken readCancel_;
  std::size_t framesApplied_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velinto::conversation
