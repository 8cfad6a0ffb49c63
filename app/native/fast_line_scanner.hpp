// The fast line scanner: reads the few members the index keeps from one journal line in a
// single pass, stepping over every other value without building it. Anything unusual (an
// escaped key, a malformed line) answers false, and the caller parses the line in full.
//
//   ScannedLine v;
//   if (FastSessionLineScanner::scan(line, v)) use(v.type, v.id, v.parentId);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velinto::native {

struct ScannedLine {
  // Top-level members; a value that is not a string is absent (null is noted apart).
  std::optional<std::string> type, id, parentId, provider, modelId, thinkingLevel, firstKeptEntryId;
  bool hasParentKey = false;
  bool parentIsNull = false;
  // Members of a "message" object.
  std::optional<std::string> role, messageProvider, model;
};

namespace FastSessionLineScanner {
// True when `line` is one JSON object (white space around it allowed) whose members could
// be read; later duplicates of a member win, as in the full parse.
bool scan(std::string_view line, ScannedLine& out);
}  // namespace FastSessionLineScanner

}  // namespace velinto::native
