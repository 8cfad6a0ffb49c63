// Builds live session feed frames from a short readable script, one frame per line, so
// test fixtures read like the conversation they describe:
//
//   hello session=s1                       -> {"type":"hello", ... identity of the test surface}
//   snapshot_begin historyPaging=true historyBefore=e1
//   user id=u1 text="fix the build"        -> an "entry" frame with a user message entry
//   assistant id=a1 text="on it" calls=t1:bash,t2:read
//   toolResult id=r1 call=t1 text=ok isError=true
//   tool_start toolCallId=t1 toolName=bash args={"cmd":"make"}
//   raw {"type":"state"                    -> the rest of the line, byte for byte
//
// Any other first word becomes the frame's "type"; key=value pairs become members (the
// value is JSON when it parses as JSON, else a string). `in=history` turns an entry
// line into a "history_entry" frame. Blank lines and lines starting with # are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velinto::conversation::testing {

inline constexpr const char* kWorkspace = "W1";
inline constexpr const char* kSurface = "S1";
inline constexpr int kProtocol = 2;

std::vector<std::string> feedFromScript(std::string_view script);

}  // namespace velinto::conversation::testing
