/* libkestrumcore: the native core's C interface.
 *
 * Reads session journals and plans what goes into a model's context, without calling a
 * model. Every document-returning function takes UTF-8 texts (paths, ids, JSON documents)
 * or numbers and returns one newly allocated, NUL-terminated UTF-8 JSON document that the
 * caller releases with kc_free. A failure is the document
 *   {"ok":false,"error":{"code":"<snake_case>","message":"<text>"}}
 * and never a crash. A null return means the document could not be allocated.
 * The library holds no state: any number of calls may run at once on any threads.
 *
 *   char* doc = kc_work_reduce_session_json("/path/session.jsonl");
 *   if (doc) { use(doc); kc_free(doc); }
 */
#ifndef KESTRUMCORE_H
#define KESTRUMCORE_H

#include <stdint.h>

#if defined(KESTRUMCORE_BUILD)
#define KC_API __attribute__((visibility("default")))
#else
#define KC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a document returned by any function below; null is ignored. */
KC_API void kc_free(char* result);

/* The constant text "1.0.0"; never to be released. */
KC_API const char* kc_version(void);

/* The model context of one branch of a session journal. leaf_id: null or empty for the
 * default leaf; options_json: optional JSON options document. */
KC_API char* kc_session_build_context_json(const char* jsonl_path, const char* leaf_id, const char* options_json);

/* Plans a mechanical compaction of a long session. Values below 1 mean the defaults
 * (200000 tokens, 6 messages). salience_scores_json: optional JSON. */
KC_API char* kc_session_plan_compaction_json(const char* jsonl_path, int32_t context_window_tokens,
                                             int32_t keep_recent_turns, const char* salience_scores_json);

/* Plans context discipline (tool-output folding, thrash guard, compaction) for a journal
 * branch, or for a branch given as a JSON array of entries. */
KC_API char* kc_session_plan_discipline_json(const char* jsonl_path, const char* leaf_id, const char* options_json);
KC_API char* kc_session_plan_discipline_memory_json(const char* entries_json, const char* options_json);

/* The reduced work state (goal, todos, lanes, next runnable todo) of a journal. */
KC_API char* kc_work_reduce_session_json(const char* jsonl_path);

/* The board projection of a journal, or of the newest ".jsonl" file of a directory. */
KC_API char* kc_board_projection_json(const char* session_path);

/* The state of the GPU lock; lock_path null or empty for $KESTRUM_GPU_LOCK or
 * /tmp/kestrum-gpu.lock. Never an error document. */
KC_API char* kc_gpu_lock_status_json(const char* lock_path);

/* Outline of a coding agent's transcript. format: null, empty or "auto" to detect, or one
 * of "pi", "claude", "claude-hydration", "antigravity", "codex", "cursor", "generic".
 * limit (below 1 means 2) only places the tail anchor. */
KC_API char* kc_message_outline_json(const char* path, const char* format, int32_t limit);

/* 1 when the shell command is a pure CPU build (compile, link, package, type-check), else
 * 0; 0 for null or empty. Nothing to release. */
KC_API int kc_shell_is_pure_cpu_build(const char* command);

/* The fast gate's request for the fast decision tier, and its decision from the tier's
 * raw response (context_json optional). */
KC_API char* kc_gate_build_primovane_request_json(const char* input_json);
KC_API char* kc_gate_evaluate_policy_json(const char* raw_response, const char* context_json);

/* Ranks the rows of a bank of 256-float embeddings by their dot product with the query.
 * query_len and bank_len are the number of floats the two arrays hold; the call is
 * refused ("invalid_input") when the query holds fewer than 256 floats or the bank fewer
 * than count x 256, so a wrong count can never read outside the arrays. */
KC_API char* kc_psi_shortlist_json(const float* query, int64_t query_len, const float* bank, int64_t bank_len,
                                   int32_t count, int32_t top_k);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUMCORE_H */
