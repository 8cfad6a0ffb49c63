#include "engine/board/status_answer.hpp"

#include "base/time.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/codec.hpp"

#include <unistd.h>

namespace brisel::board {

namespace {

using records::Value;

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// RFC 3339 of Unix milliseconds; nothing outside the years 1..9999.
std::optional<std::string> rfc3339(std::int64_t ms) {
  constexpr std::int64_t kMin = -62135596800000;  // 0001-01-01
  constexpr std::int64_t kMax = 253402300799999;  // 9999-12-31T23:59:59.999
  if (ms < kMin || ms > kMax) return std::nullopt;
  return base::time::iso8601_ms(base::time::from_epoch_ms(ms));
}

}  // namespace

base::Result<Value> build_status_answer(const BoardRootStatus& status, const ConnectorBinding& binding,
                                        std::string_view answer_type, const std::optional<base::Uuid>& request_id,
                                        std::int64_t started_at_ms, std::int64_t now_ms) {
  const bool current_binding = binding.connector_present && binding.policy_version_current &&
                               binding.live_connection_id && status.connectionId &&
                               *binding.live_connection_id == *status.connectionId && status.connectionExpiresAt &&
                               binding.live_connection_expires_at &&
                               *binding.live_connection_expires_at == *status.connectionExpiresAt;
  const bool unexpired = status.connectionExpiresAt && *status.connectionExpiresAt > now_ms;
  std::string transport = status.transportState;
  if (!(current_binding && unexpired) && transport == "live") transport = "disconnected";
  const bool apply_ready = current_binding && unexpired && status.applyReady && status.connectionId &&
                           !status.connectionId->empty() && status.custodyState == "adopted" &&
                           status.deliveryState == "enabled" && status.authorizationState == "valid" &&
                           status.remoteBindingState == "verified" && transport == "live" && !status.error;

  std::optional<Failure> error = status.error;
  if (!error && status.custodyState == "invalid") error = custody_invalid_failure();

  std::optional<Value> maintenance = status.maintenance;
  if (maintenance && maintenance->is_object()) {
    for (const char* key : {"error", "operationError"}) {
      const Value* stored = maintenance->find(key);
      if (!stored) continue;
      auto failure = records::decode_value<Failure>(*stored);
      if (!failure) return board_failure(failure.error().message);
      maintenance->set(key, failure_to_json(humanize_board_failure(*failure)));
    }
  }

  Value answer = Value::object();
  answer.set("custodyState", status.custodyState);
  answer.set("deliveryState", status.deliveryState);
  answer.set("authorizationState", status.authorizationState);
  answer.set("transportState", transport);
  answer.set("remoteBindingState", status.remoteBindingState);
  answer.set("applyReady", apply_ready);
  answer.set("connectionId", optional_text(status.connectionId));
  answer.set("connectionExpiresAt",
             status.connectionExpiresAt ? Value(static_cast<std::int64_t>(*status.connectionExpiresAt)) : Value());
  answer.set("error", error ? failure_to_json(humanize_board_failure(*error)) : Value());
  answer.set("maintenance", maintenance ? *maintenance : Value());

  auto started = rfc3339(started_at_ms);
  if (!started) return board_failure("Owner start timestamp invalid");
  Value process = Value::object();
  process.set("pid", Value(static_cast<std::uint64_t>(::getpid())));
  process.set("startedAt", *started);
  answer.set("process", std::move(process));
  answer.set("schemaVersion", Value(static_cast<std::uint64_t>(2)));
  answer.set("type", answer_type);
  answer.set("requestId", request_id ? Value(request_id->str()) : Value());
  answer.set("connectorState", apply_ready ? "active" : "fenced");
  answer.set("metricsState", "not_requested");
  return answer;
}

base::Result<Value> collect_custody_metrics(base::sqlite::Database& db) {
  Value metrics = Value::object();
  metrics.set("boardId", Value());
  metrics.set("deviceId", Value());
  metrics.set("sequence", Value());
  metrics.set("lastPublishAt", Value());
  metrics.set("collectionIssueCount", Value());
  {
    auto st = db.prepare("SELECT board_id,device_id FROM board_identity");
    if (!st) return store_error(st.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) {
      metrics.set("boardId", st->column_text(0));
      metrics.set("deviceId", st->column_text(1));
    }
  }
  auto publisher = board_table_exists(db, "publisher_state");
  if (!publisher) return store_error(publisher.error());
  if (*publisher) {
    auto st = db.prepare("SELECT last_ack,last_publish_at FROM publisher_state");
    if (!st) return store_error(st.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) {
      metrics.set("sequence", st->column_text(0));
      if (!st->is_null(1)) metrics.set("lastPublishAt", Value(st->column_int64(1)));
    }
  }
  {
    auto st = db.prepare("SELECT count(*) FROM outbox");
    if (!st) return store_error(st.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    metrics.set("pending", Value(st->column_int64(0)));
  }
  auto collector = board_table_exists(db, "collector_transfer");
  if (!collector) return store_error(collector.error());
  if (*collector) {
    auto st = db.prepare("SELECT issue_count FROM collector_transfer");
    if (!st) return store_error(st.error());
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (*row) metrics.set("collectionIssueCount", Value(st->column_int64(0)));
  }
  return metrics;
}

void merge_custody_metrics(Value& answer, const Value& metrics) {
  for (const auto& [key, value] : metrics.as_object()) answer.set(key, value);
  answer.set("metricsState", "measured");
}

}  // namespace brisel::board
