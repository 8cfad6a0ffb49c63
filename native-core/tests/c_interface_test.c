/* Proves that the C interface stands alone: a plain C program that links the shared
 * library and calls every entry point. Argument 1 is a journal fixture. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrumcore.h"

static int failures = 0;

static void expect_contains(const char* what, char* doc, const char* needle) {
  if (!doc) {
    fprintf(stderr, "%s: null document\n", what);
    ++failures;
    return;
  }
  if (!strstr(doc, needle)) {
    fprintf(stderr, "%s: %s does not contain %s\n", what, doc, needle);
    ++failures;
  }
  kc_free(doc);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <journal.jsonl>\n", argv[0]);
    return 2;
  }
  const char* journal = argv[1];
  float query[256];
  float bank[2 * 256];
  for (int i = 0; i < 256; ++i) {
    query[i] = 1.0f;
    bank[i] = 1.0f;
    bank[256 + i] = 2.0f;
  }

  if (strcmp(kc_version(), "1.0.0") != 0) {
    fprintf(stderr, "kc_version: %s\n", kc_version());
    ++failures;
  }
  kc_free(NULL);

  expect_contains("context", kc_session_build_context_json(journal, NULL, NULL), "\"ok\":true");
  expect_contains("context error", kc_session_build_context_json("", NULL, NULL),
                  "{\"ok\":false,\"error\":{\"code\":\"invalid_input\",\"message\":\"jsonl_path is required\"}}");
  expect_contains("compaction", kc_session_plan_compaction_json(journal, 0, 0, NULL), "\"reason\":");
  expect_contains("discipline", kc_session_plan_discipline_json(journal, NULL, "{}"), "\"fold\":");
  expect_contains("discipline memory", kc_session_plan_discipline_memory_json("[]", NULL), "\"compaction\":");
  expect_contains("work", kc_work_reduce_session_json(journal), "\"work_revision\":");
  expect_contains("board", kc_board_projection_json(journal), "\"producerId\":\"kestrum-core/1.0.0\"");
  expect_contains("gpu lock", kc_gpu_lock_status_json("/nonexistent/kestrum-test.lock"), "\"locked\":false");
  expect_contains("outline", kc_message_outline_json(journal, NULL, 0), "\"format\":\"pi\"");
  expect_contains("gate request", kc_gate_build_primovane_request_json("{\"message\":\"hi\"}"), "\"ok\":");
  expect_contains("gate policy", kc_gate_evaluate_policy_json("null", NULL), "invalid_response");
  expect_contains("shortlist", kc_psi_shortlist_json(query, 256, bank, 512, 2, 1), "\"index\":1");
  expect_contains("shortlist bounds", kc_psi_shortlist_json(query, 256, bank, 512, 3, 1), "invalid_input");
  if (kc_shell_is_pure_cpu_build("cargo build --release") != 1 || kc_shell_is_pure_cpu_build(NULL) != 0 ||
      kc_shell_is_pure_cpu_build("cargo test") != 0) {
    fprintf(stderr, "kc_shell_is_pure_cpu_build answered wrongly\n");
    ++failures;
  }
  if (failures) {
    fprintf(stderr, "%d failure(s)\n", failures);
    return 1;
  }
  printf("C interface: all entry points answered\n");
  return 0;
}
