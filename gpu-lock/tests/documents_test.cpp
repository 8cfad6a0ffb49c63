#include "gpu-lock/documents.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using gpu_lock::LockStatus;

TEST(GpuLockDocuments, TimestampHasMicrosecondsAndZ) {
  EXPECT_EQ(gpu_lock::format_utc_timestamp(1741064767, 123456), "2025-03-04T05:06:07.123456Z");
  EXPECT_EQ(gpu_lock::format_utc_timestamp(0, 7), "1970-01-01T00:00:00.000007Z");
  EXPECT_TRUE(std::regex_match(gpu_lock::utc_timestamp_now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
}

TEST(GpuLockDocuments, JsonStringsEscapeControlBytesQuoteAndBackslashOnly) {
  std::string out;
  gpu_lock::append_json_string(out, std::string("a\"b\\c\n\x01\x1f/\xc3\xa9", 11));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\u000a\\u0001\\u001f/\xc3\xa9\"");
}

TEST(GpuLockDocuments, StatusOfAFreeLock) {
  LockStatus s;
  s.lock_path = "/tmp/x/gpu.lock";
  EXPECT_EQ(gpu_lock::format_status_document(s, 1000.0),
            "{\n"
            "  \"locked\": false,\n"
            "  \"lock_path\": \"/tmp/x/gpu.lock\",\n"
            "  \"holder_pid\": null,\n"
            "  \"process_name\": null,\n"
            "  \"active_pid\": null,\n"
            "  \"active_process_name\": null,\n"
            "  \"acquired_at\": null,\n"
            "  \"held_seconds\": null,\n"
            "  \"holder_cpu_seconds\": null,\n"
            "  \"competing_consumers\": [\n"
            "\n"
            "  ]\n"
            "}\n");
}

TEST(GpuLockDocuments, StatusOfAHeldLockWithConsumers) {
  LockStatus s;
  s.lock_path = "/tmp/a\"b.lock";
  s.locked = true;
  s.holder_pid = 4242;
  s.holder_alive = true;
  s.process_name = "sh";
  s.active_pid = 4250;
  s.active_process_name = "zantheric-run";
  s.acquired_at = "2025-03-04T05:06:07.123456Z";
  s.holder_start_time = 990.0;
  s.holder_cpu_nanoseconds = 1234567890;
  s.competing_consumers = {{77, "ollama"}, {78, "llama\tserver"}};
  EXPECT_EQ(gpu_lock::format_status_document(s, 1002.31),
            "{\n"
            "  \"locked\": true,\n"
            "  \"lock_path\": \"/tmp/a\\\"b.lock\",\n"
            "  \"holder_pid\": 4242,\n"
            "  \"process_name\": \"sh\",\n"
            "  \"active_pid\": 4250,\n"
            "  \"active_process_name\": \"zantheric-run\",\n"
            "  \"acquired_at\": \"2025-03-04T05:06:07.123456Z\",\n"
            "  \"held_seconds\": 12.3,\n"
            "  \"holder_cpu_seconds\": 1.235,\n"
            "  \"competing_consumers\": [\n"
            "    {\"pid\": 77, \"name\": \"ollama\"},\n"
            "    {\"pid\": 78, \"name\": \"llama\\u0009server\"}\n"
            "  ]\n"
            "}\n");
}

TEST(GpuLockDocuments, HolderFieldsStayNullWithoutALiveHolderAndPartsCanBeMissing) {
  LockStatus held_by_unknown;  // locked, but the file named no live process
  held_by_unknown.lock_path = "p";
  held_by_unknown.locked = true;
  held_by_unknown.holder_pid = 99999;
  held_by_unknown.acquired_at = "2025-03-04T05:06:07.123456Z";
  std::string doc = gpu_lock::format_status_document(held_by_unknown, 0);
  EXPECT_NE(doc.find("\"locked\": true,\n  \"lock_path\": \"p\",\n  \"holder_pid\": null,\n"), std::string::npos);
  EXPECT_NE(doc.find("\"acquired_at\": null,\n"), std::string::npos);

  LockStatus started_later;  // a start time in the future has no held time
  started_later.holder_alive = true;
  started_later.holder_pid = 5;
  started_later.active_pid = 5;
  started_later.holder_start_time = 2000.0;
  doc = gpu_lock::format_status_document(started_later, 1000.0);
  EXPECT_NE(doc.find("\"process_name\": \"\",\n"), std::string::npos);
  EXPECT_NE(doc.find("\"acquired_at\": null,\n  \"held_seconds\": null,\n  \"holder_cpu_seconds\": 0.000,\n"),
            std::string::npos);
}

TEST(GpuLockDocuments, Receipt) {
  gpu_lock::Receipt r;
  r.runner_path = "/opt/bin/kestrum-gpu-lock";
  r.lock_path = "/tmp/k.lock";
  r.runner_pid = 100;
  r.request_at = "2025-03-04T05:06:07.000001Z";
  r.acquired_at = "2025-03-04T05:06:08.000002Z";
  r.released_at = "2025-03-04T05:06:10.000004Z";
  r.wait_seconds = 1.25;
  r.command = {"sh", "-c", "echo \"hi\""};
  r.child_pid = 101;
  r.child_completed_at = "2025-03-04T05:06:09.000003Z";
  r.child_exit_code = 143;
  EXPECT_EQ(gpu_lock::format_receipt_document(r),
            "{\n"
            "  \"schema_version\": 3,\n"
            "  \"runner\": {\"path\": \"/opt/bin/kestrum-gpu-lock\"},\n"
            "  \"lock_path\": \"/tmp/k.lock\",\n"
            "  \"runner_pid\": 100,\n"
            "  \"request_at\": \"2025-03-04T05:06:07.000001Z\",\n"
            "  \"acquired_at\": \"2025-03-04T05:06:08.000002Z\",\n"
            "  \"released_at\": \"2025-03-04T05:06:10.000004Z\",\n"
            "  \"wait_seconds\": 1.250000,\n"
            "  \"command\": [\"sh\", \"-c\", \"echo \\\"hi\\\"\"],\n"
            "  \"child_pid\": 101,\n"
            "  \"child_completed_at\": \"2025-03-04T05:06:09.000003Z\",\n"
            "  \"child_exit_code\": 143,\n"
            "  \"pass\": false\n"
            "}\n");
  r.child_exit_code = 0;
  EXPECT_NE(gpu_lock::format_receipt_document(r).find("\"child_exit_code\": 0,\n  \"pass\": true\n}\n"),
            std::string::npos);
}

TEST(GpuLockDocuments, LockFileContent) {
  EXPECT_EQ(gpu_lock::format_lock_file_content(321, "2025-03-04T05:06:07.123456Z"),
            "321\n2025-03-04T05:06:07.123456Z\n");
}

}  // namespace
