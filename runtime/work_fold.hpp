// The work-ledger fold, reached through one function with the native core's C
// signature. When the native core library (kestrumcore_static) is built, velinto-rt
// calls its kc_work_reduce_session_json; until then this in-folder fold stands in.
//
//   char* text = work_reduce_session_json(path.c_str());  // JSON, "ok" true or false
//   ...; work_reduce_free(text);
#pragma once

namespace velinto_rt {

// Folds the active branch of a session-style JSONL file into the reduced work state.
// Returns malloc'd JSON text (release with work_reduce_free), or nullptr.
char* work_reduce_session_json(const char* jsonl_path);
void work_reduce_free(char* text);

// True when the native core's fold is linked in.
bool work_fold_is_native();

}  // namespace velinto_rt
