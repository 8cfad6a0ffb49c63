// The work-ledger fold and board projection, reached through the native core's C
// interface (kestrumcore_static). Every reader of a ledger goes through here.
//
//   char* text = work_reduce_session_json(path.c_str());  // JSON, "ok" true or false
//   ...; work_reduce_free(text);
#pragma once

namespace velinto_rt {

// Folds the active branch of a session-style JSONL file into the reduced work state.
// Returns JSON text to release with work_reduce_free, or nullptr.
char* work_reduce_session_json(const char* jsonl_path);
// The board projection of a ledger (or of the newest journal in a folder).
char* work_board_projection_json(const char* path);
void work_reduce_free(char* text);

}  // namespace velinto_rt
