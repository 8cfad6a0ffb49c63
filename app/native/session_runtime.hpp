// Writing journals: creating a session and appending one entry under the file lock.
//
//   auto s = NativeSessionRuntime::createSession({.cwd = "~/proj"}, services);
//   s = NativeSessionRuntime::appendEntry(s, "message", payload);   // keep the new index
//
// Nothing in a journal is ever modified, truncated or repaired. Failures before the write
// are CommandFailure; doubts after the bytes reached the file are CommittedEntryFailure.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"
#include "model_services.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeSessionRuntime {

// Appends one record at the end of the journal that `session` describes, after proving
// that the file is still the one indexed. Blocks on the lock, the write and the fsync.
// Hand the session over with std::move when the old value is no longer needed: the new
// one then grows in place instead of copying the entry tables.
IndexedSession appendEntry(IndexedSession session, const std::string& type, const kc::Json& fields);

struct DestinationSubagent {
  std::string parentSessionId;
  std::string parentToolCallId;
};

struct CreateSessionRequest {
  std::string cwd{};
  std::optional<std::string> agentDir{};
  std::optional<std::string> provider{};
  std::optional<std::string> modelId{};
  std::optional<std::string> thinkingLevel{};
  std::optional<DestinationSubagent> destinationSubagent{};
};

// Creates, syncs, indexes and registers a new journal.
IndexedSession createSession(const CreateSessionRequest& request, ModelServices& services);

// The JSON object of a file, an empty object when the file does not exist.
// Throws "Cannot read <path>: <reason>".
kc::Json jsonObjectIfPresent(const std::filesystem::path& file);

}  // namespace velinto::native::NativeSessionRuntime
