// The newest model selection and thinking level a session journal records, read backwards
// from its end a chunk at a time without indexing the file, as the "model_state" record a
// live session would send.
//
//   if (auto record = NativeSessionRuntime::findLatestModelState(file, agentDir)) projection.consume(*record);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model_services.hpp"

namespace velinto::native {

// What the backward scan found so far, kept across chunks.
struct ModelStateScan {
  std::int64_t boundary = 0;  // the end of the next, older chunk to read
  std::optional<std::string> thinkingLevel;
  std::optional<ModelSelection> model;
  bool done() const { return thinkingLevel && model; }
};

namespace NativeSessionStore {
// Scans one chunk read at `offset`, newest line first. A chunk that does not start the
// file skips its first, partial line and moves the boundary to that line's line feed.
void scanModelStateChunk(std::string_view bytes, std::int64_t offset, ModelStateScan& state);
}  // namespace NativeSessionStore

namespace NativeSessionRuntime {
// The compact "model_state" record, or none when the journal names neither a model nor a
// thinking level (or cannot be read). Never throws.
std::optional<std::string> findLatestModelState(const std::filesystem::path& file, const std::optional<std::string>& agentDir);
}  // namespace NativeSessionRuntime

}  // namespace velinto::native
