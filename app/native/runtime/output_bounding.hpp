// Keeps tool outputs from crowding out a session's context: large outputs are archived in
// private files beside the journal and stored as head, marker and tail; the obs_recall tool
// pages or greps an archived output (or any journal entry) within a fixed byte budget; a
// last cap bounds every tool result text in a request. Also the summary of a "read" call.
//
//   std::string stored = NativeSessionRuntime::applyBoundedToolIngestion(out, "bash", callId, session);
//   std::string page = NativeSessionRuntime::recallObservation(id, 1, 200, std::nullopt, file, sessionId);
//
// Counts named "characters" are Unicode scalar values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeSessionRuntime {

// Never fails: any file-system trouble leaves the output whole.
std::string applyBoundedToolIngestion(const std::string& text, const std::string& toolName, const std::string& toolCallId,
                                      const IndexedSession& session);

// Throws "Unknown observation handle: <id>" or the journal's read failures.
std::string recallObservation(const std::string& id, std::int64_t offset, std::int64_t limit,
                              const std::optional<std::string>& grep, const std::optional<std::filesystem::path>& sessionFile,
                              const std::optional<std::string>& sessionId);

std::string capOversizedToolOutput(const std::string& text);

// {"path", "revision", "startLine", "endLine", "eof"} of a successful "read" call.
std::optional<kc::Json> externalReadMetadata(const std::string& callName, const std::string& argsData,
                                             const std::string& resultText, bool isError, const std::filesystem::path& cwd);

bool isValidObsArchiveId(const std::string& id);
// At most maxBytes of whole characters, plus "…" when cut.
std::string truncateUTF8Bytes(const std::string& text, std::size_t maxBytes);
// "obs_" + 24 hex digits derived from the call id and the output.
std::string observationId(const std::string& toolCallId, const std::string& output);
// <journal folder>/kestrum-obs/<session id>/<id>.txt; none for a session id that is not a
// plain folder name.
std::optional<std::filesystem::path> observationArchive(const std::filesystem::path& sessionFile,
                                                        const std::string& sessionId, const std::string& id);

}  // namespace velinto::native::NativeSessionRuntime
