// What the conversation model needs of the native agent loop: one blocking call that runs
// a turn on a session journal, and the few coordinator services around it (stop a
// session's turn, its newest index, whether a turn runs, appends ordered with the turn's
// own writes). The app installs the real loop; tests install a double.
//
//   model.setNativeTurnRunner(std::make_shared<MyRunner>());
//   // the model calls runner->runTurn(request) on a worker thread for each native turn
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/conversation/conversation_transport.hpp"
#include "app/native/session_index.hpp"
#include "base/cancel.hpp"
#include "json/json.hpp"

namespace velinto::conversation {

// The model and branch a message was admitted with.
struct NativeTurnAdmission {
  enum class Destination { onDevice, localServer, hosted, automatic };
  std::string provider, modelId;
  Destination destination = Destination::hosted;
  std::optional<std::string> branch;
  bool operator==(const NativeTurnAdmission&) const = default;
};

// A model resolved as usable for a native session, and where it runs.
struct NativeReadyModel {
  std::string provider, modelId;
  NativeTurnAdmission::Destination destination = NativeTurnAdmission::Destination::hosted;
  bool operator==(const NativeReadyModel&) const = default;
};

// Whether a native session has a model to send to.
struct NativeModelReadiness {
  enum class Kind { checking, ready, setup, failed };
  Kind kind = Kind::checking;
  std::optional<NativeReadyModel> ready;         // ready
  std::optional<NativeReadyModel> local, hosted;  // setup: the suggestions
  bool hasCloudSession = false;                   // setup
  std::string failure;                            // failed
  bool operator==(const NativeModelReadiness&) const = default;
};

struct NativeTurnRequest {
  native::IndexedSession session;
  std::string prompt;
  std::vector<EncodedImageAttachment> images;
  std::optional<std::string> agentDir, briselBind, quenchetDir;
  bool allowSubagent = true;
  std::optional<NativeTurnAdmission> admission;
  // Any thread may call these; each returns at once.
  std::function<void()> onInputCommitted;
  std::function<void(const native::IndexedSession&)> onSessionUpdate;
  std::function<void(const std::string& text, std::optional<std::int64_t> startedAtMs, bool active)> onThinkingUpdate;
  base::CancelToken cancel;  // raised when the user stops the turn
};

struct NativeTurnResult {
  native::IndexedSession session;
  std::string reply;
};

// How far a failed turn got; what() is the sentence the user sees.
class NativeTurnFailure : public std::runtime_error {
 public:
  NativeTurnFailure(const std::string& message, bool inputCommitted, bool cancelled)
      : std::runtime_error(message), inputCommitted(inputCommitted), cancelled(cancelled) {}
  bool inputCommitted;
  bool cancelled;
};

struct NativeCompaction {
  native::IndexedSession session;
  std::string summary;  // what the compaction reported
  std::int64_t removedMessages = 0;
};

class NativeTurnRunner {
 public:
  virtual ~NativeTurnRunner() = default;
  // Runs one turn to its end. Blocking: the model calls it on a worker thread. Throws
  // NativeTurnFailure (or any error, read as "before the input was committed").
  virtual NativeTurnResult runTurn(NativeTurnRequest request) = 0;
  // Drops the session's queued inputs and asks its running turn to stop. Never fails.
  virtual void cancelTurn(const native::IndexedSession& session) = 0;
  virtual bool isTurnActive(const native::IndexedSession& session) = 0;
  // The newest index of the journal known to the coordinator when it is at least as long
  // as `fallback`; else `fallback`.
  virtual native::IndexedSession latestSession(const native::IndexedSession& fallback) = 0;
  // Appends one entry, ordered with the running turn's own writes; the new index.
  virtual native::IndexedSession appendEntry(const native::IndexedSession& session, const std::string& type,
                                             const kc::Json& fields) = 0;
  // Stops the current step of the session's running turn so that the caller can start a
  // replacement; the steers queued for it are dropped. Nothing when no turn runs.
  virtual void requestInterrupt(const native::IndexedSession&, const std::optional<std::string>& /*occurrenceId*/) {}
  // Compacts the session's context now (forced), with an optional focus. Throws
  // "Session does not yet have enough messages to compact." when there is nothing to fold.
  virtual NativeCompaction compactSession(const native::IndexedSession& session, const std::optional<std::string>& focus,
                                          const std::optional<std::string>& agentDir);
};

// The store side alone: appends and the newest index through the session store's
// coordinator, no turns. What a model uses until the app installs the agent loop.
class StoreOnlyTurnRunner : public NativeTurnRunner {
 public:
  NativeTurnResult runTurn(NativeTurnRequest request) override;
  void cancelTurn(const native::IndexedSession&) override {}
  bool isTurnActive(const native::IndexedSession&) override { return false; }
  native::IndexedSession latestSession(const native::IndexedSession& fallback) override;
  native::IndexedSession appendEntry(const native::IndexedSession& session, const std::string& type,
                                     const kc::Json& fields) override;
};

}  // namespace velinto::conversation
