#include "runtime/work_fold.hpp"

#include "kestrumcore.h"

namespace velinto_rt {

char* work_reduce_session_json(const char* jsonl_path) { return kc_work_reduce_session_json(jsonl_path); }
char* work_board_projection_json(const char* path) { return kc_board_projection_json(path); }
void work_reduce_free(char* text) { kc_free(text); }

}  // namespace velinto_rt
