// The facade's operations beyond the gate, their result records, value readers and the
// JSON writer of arguments.
#include <charconv>
#include <cmath>
#include <limits>

#include "include/kestrumcore.h"
#include "kestrum_core.hpp"

namespace velinto::native {
namespace {

using KestrumValues::at;

const KestrumValue* present(const KestrumValue& v, const char* key) {
  const KestrumValue* m = at(v, key);
  return m && !m->is_null() ? m : nullptr;
}

std::string requireString(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  if (!m || !m->is_string()) throw KestrumCoreError::malformed(std::string("missing string field ") + key);
  return m->text;
}
bool requireBool(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  if (!m || !m->is_bool()) throw KestrumCoreError::malformed(std::string("missing boolean field ") + key);
  return m->boolean != 0;
}
std::int64_t requireInt64(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  auto n = m ? KestrumValues::int64Value(*m) : std::nullopt;
  if (!n) throw KestrumCoreError::malformed(std::string("missing numeric field ") + key);
  return *n;
}
std::optional<std::string> optionalString(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  return m ? KestrumValues::stringValue(*m) : std::nullopt;
}
std::optional<std::int64_t> optionalInt64(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  return m ? KestrumValues::int64Value(*m) : std::nullopt;
}
std::optional<double> optionalDouble(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  return m ? KestrumValues::doubleValue(*m) : std::nullopt;
}
std::optional<KestrumValue> optionalObject(const KestrumValue& v, const char* key) {
  const auto* m = present(v, key);
  return m ? std::optional<KestrumValue>(*m) : std::nullopt;
}
std::optional<std::int32_t> optionalInt32(const KestrumValue& v, const char* key) {
  auto n = optionalInt64(v, key);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}
std::vector<KestrumValue> elements(const KestrumValue& v, const char* key) {
  const auto* m = at(v, key);
  return m && m->is_array() ? m->items : std::vector<KestrumValue>{};
}

void writeValue(const KestrumValue& v, std::string& out) {
  switch (v.kind) {
    case kc::Json::Kind::Null: out += "null"; return;
    case kc::Json::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case kc::Json::Kind::Number: {
      if (!std::isfinite(v.number)) throw std::domain_error("Cannot write a non-finite number as JSON.");
      char buf[40];
      if (std::fabs(v.number) < 1e15 && v.number == std::round(v.number)) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v.number));
        out.append(buf, r.ptr);
      } else {
        auto r = std::to_chars(buf, buf + sizeof buf, v.number);  // shortest exact form
        out.append(buf, r.ptr);
      }
      return;
    }
    case kc::Json::Kind::String: out += kc::write_json(v); return;
    case kc::Json::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeValue(v.items[i], out);
      }
      out += ']';
      return;
    case kc::Json::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += kc::write_json(KestrumValue::string_value(v.members[i].first));
        out += ':';
        writeValue(v.members[i].second, out);
      }
      out += '}';
      return;
  }
}

// A JSON argument for the core: compact text that must be UTF-8.
std::optional<std::string> argument(const std::optional<KestrumValue>& value) {
  if (!value) return std::nullopt;
  std::string text = KestrumCore::encode(*value);
  if (!kc::is_valid_utf8(text)) throw KestrumCoreError::malformed("could not encode JSON");
  return text;
}
const char* pointer(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Values

namespace KestrumValues {

const KestrumValue* at(const KestrumValue& value, std::string_view key) { return value.is_object() ? value.find(key) : nullptr; }

const KestrumValue* at(const KestrumValue& value, std::int64_t index) {
  if (!value.is_array() || index < 0 || index >= static_cast<std::int64_t>(value.items.size())) return nullptr;
  return &value.items[static_cast<std::size_t>(index)];
}

std::optional<std::string> stringValue(const KestrumValue& v) { return v.is_string() ? std::optional(v.text) : std::nullopt; }
std::optional<double> doubleValue(const KestrumValue& v) { return v.is_number() ? std::optional(v.number) : std::nullopt; }
std::optional<bool> boolValue(const KestrumValue& v) { return v.is_bool() ? std::optional(v.boolean != 0) : std::nullopt; }

std::optional<std::int64_t> int64Value(const KestrumValue& v) {
  if (!v.is_number() || !std::isfinite(v.number)) return std::nullopt;
  const double rounded = std::round(v.number);  // halves away from zero
  if (rounded < -9.2233720368547758e18 || rounded >= 9.2233720368547758e18) return std::nullopt;  // refused, not wrapped
  return static_cast<std::int64_t>(rounded);
}

bool equal(const KestrumValue& a, const KestrumValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case kc::Json::Kind::Null: return true;
    case kc::Json::Kind::Bool: return (a.boolean != 0) == (b.boolean != 0);
    case kc::Json::Kind::Number: return a.number == b.number;
    case kc::Json::Kind::String: return a.text == b.text;
    case kc::Json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!equal(a.items[i], b.items[i])) return false;
      return true;
    case kc::Json::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [key, value] : a.members) {
        const KestrumValue* other = b.find(key);
        if (!other || !equal(value, *other)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace KestrumValues

// ---------------------------------------------------------------------------------------
// Records

std::optional<std::string> KestrumContextMessage::plainText(const KestrumValue& content) {
  if (content.is_string()) return content.text;
  if (!content.is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& part : content.items) {
    const auto* type = at(part, "type");
    const auto* text = at(part, "text");
    if (!type || !type->is_string() || type->text != "text" || !text || !text->is_string()) continue;
    joined = joined ? *joined + "\n" + text->text : text->text;
  }
  return joined;
}

KestrumContextMessage KestrumContextMessage::from(const KestrumValue& value) {
  KestrumContextMessage m;
  const auto role = optionalString(value, "role");
  if (!role || role->empty()) throw KestrumCoreError::malformed("context message without a role");
  m.role = *role;
  const auto* content = at(value, "content");
  m.content = content ? *content : KestrumValue();
  m.summary = optionalString(value, "summary");
  m.text = plainText(m.content).value_or(m.summary.value_or(""));
  m.timestamp = optionalInt64(value, "timestamp");
  m.toolName = optionalString(value, "toolName");
  m.toolCallId = optionalString(value, "toolCallId");
  if (const auto* e = at(value, "isError")) m.isError = KestrumValues::boolValue(*e);
  m.provider = optionalString(value, "provider");
  m.model = optionalString(value, "model");
  m.api = optionalString(value, "api");
  m.stopReason = optionalString(value, "stopReason");
  m.tokensBefore = optionalInt64(value, "tokensBefore");
  m.customType = optionalString(value, "customType");
  return m;
}

bool operator==(const KestrumContextMessage& a, const KestrumContextMessage& b) {
  return a.role == b.role && a.text == b.text && KestrumValues::equal(a.content, b.content) && a.timestamp == b.timestamp &&
         a.toolName == b.toolName && a.toolCallId == b.toolCallId && a.isError == b.isError && a.provider == b.provider &&
         a.model == b.model && a.api == b.api && a.stopReason == b.stopReason && a.summary == b.summary &&
         a.tokensBefore == b.tokensBefore && a.customType == b.customType;
}

// ---------------------------------------------------------------------------------------
// Operations

namespace KestrumCore {

std::string encode(const KestrumValue& value) {
  std::string out;
  writeValue(value, out);
  if (!kc::is_valid_utf8(out)) throw KestrumCoreError::malformed("could not encode JSON");
  return out;
}

std::string version() { return kc_version(); }

KestrumSessionContext buildContext(const std::string& jsonlPath, const std::optional<std::string>& leafId,
                                   const std::optional<KestrumValue>& options) {
  const auto optionsText = argument(options);
  const KestrumValue v = take(kc_session_build_context_json(jsonlPath.c_str(), pointer(leafId), pointer(optionsText)),
                              "session.build_context");
  KestrumSessionContext c;
  for (const auto& m : elements(v, "messages")) c.messages.push_back(KestrumContextMessage::from(m));
  if (const auto* model = present(v, "model")) c.model = KestrumModelSelection{requireString(*model, "provider"), requireString(*model, "modelId")};
  const auto* salienceMember = at(v, "salience");
  const KestrumValue salience = salienceMember ? *salienceMember : KestrumValue::object();
  c.sessionId = requireString(v, "sessionId");
  c.cwd = optionalString(v, "cwd").value_or("");
  c.leafId = optionalString(v, "leafId");
  c.entryCount = requireInt64(v, "entryCount");
  c.pathEntryCount = requireInt64(v, "pathEntryCount");
  c.thinkingLevel = optionalString(v, "thinkingLevel").value_or("off");
  c.estimatedTokens = requireInt64(v, "estimatedTokens");
  c.contextChars = requireInt64(v, "contextChars");
  c.compaction = optionalObject(v, "compaction");
  c.salience = {requireInt64(salience, "keep"),        requireInt64(salience, "fold"),
                requireInt64(salience, "drop"),        requireInt64(salience, "toolResults"),
                requireInt64(salience, "charsBefore"), requireInt64(salience, "charsAfter")};
  c.toolResultLimitChars = requireInt64(v, "toolResultLimitChars");
  c.elapsedMicros = requireInt64(v, "elapsedMicros");
  return c;
}

KestrumCompactionPlan planCompaction(const std::string& jsonlPath, std::int32_t contextWindowTokens,
                                     std::int32_t keepRecentTurns, const std::optional<KestrumValue>& salienceScores) {
  const auto scores = argument(salienceScores);
  const KestrumValue v = take(kc_session_plan_compaction_json(jsonlPath.c_str(), contextWindowTokens, keepRecentTurns, pointer(scores)),
                              "session.plan_compaction");
  KestrumCompactionPlan p;
  p.shouldCompact = requireBool(v, "shouldCompact");
  p.reason = requireString(v, "reason");
  p.tokensEstimate = requireInt64(v, "tokensEstimate");
  p.contextWindowTokens = requireInt64(v, "contextWindowTokens");
  p.thresholdTokens = requireInt64(v, "thresholdTokens");
  p.thresholdPercent = requireInt64(v, "thresholdPercent");
  p.minMessages = requireInt64(v, "minMessages");
  p.keepRecentMessages = requireInt64(v, "keepRecentMessages");
  p.messageCount = requireInt64(v, "messageCount");
  p.messagesSinceCompaction = requireInt64(v, "messagesSinceCompaction");
  p.removedMessages = optionalInt64(v, "removedMessages");
  p.firstKeptEntryId = optionalString(v, "firstKeptEntryId");
  p.summary = optionalString(v, "summary");
  p.digestBytes = optionalInt64(v, "digestBytes");
  p.entry = optionalObject(v, "entry");
  p.compactionVersion = requireString(v, "compactionVersion");
  p.elapsedMicros = requireInt64(v, "elapsedMicros");
  return p;
}

KestrumValue planDiscipline(const std::string& jsonlPath, const std::optional<std::string>& leafId,
                            const std::optional<KestrumValue>& options) {
  const auto optionsText = argument(options);
  const std::optional<std::string> leaf = leafId && !leafId->empty() ? leafId : std::nullopt;
  return take(kc_session_plan_discipline_json(jsonlPath.c_str(), pointer(leaf), pointer(optionsText)), "session.plan_discipline");
}

KestrumValue planDisciplineMemory(const std::string& entriesJSON, const std::optional<std::string>& optionsJSON) {
  return take(kc_session_plan_discipline_memory_json(entriesJSON.c_str(), pointer(optionsJSON)), "session.plan_discipline_memory");
}

KestrumWorkState reduceWork(const std::string& jsonlPath) {
  const KestrumValue v = take(kc_work_reduce_session_json(jsonlPath.c_str()), "work.reduce");
  KestrumWorkState w;
  if (const auto* lanes = at(v, "lanes"); lanes && lanes->is_object()) {
    for (const auto& [key, value] : lanes->members)
      if (auto n = KestrumValues::int64Value(value)) w.lanes[key] = *n;
  }
  w.sessionId = requireString(v, "sessionId");
  w.leafId = optionalString(v, "leafId");
  w.workRevision = requireInt64(v, "work_revision");
  w.provenance = requireString(v, "provenance");
  w.goal = optionalObject(v, "goal");
  w.todos = elements(v, "todos");
  w.runnableTodo = optionalObject(v, "runnable_todo");
  w.runnableCount = requireInt64(v, "runnable_count");
  w.codeProgressSignature = requireString(v, "code_progress_signature");
  w.lastWorkAt = optionalInt64(v, "last_work_at");
  w.entryCount = requireInt64(v, "entry_count");
  w.elapsedMicros = requireInt64(v, "elapsedMicros");
  return w;
}

KestrumBoardProjection boardProjection(const std::string& jsonlPathOrDirectory) {
  const KestrumValue v = take(kc_board_projection_json(jsonlPathOrDirectory.c_str()), "board.projection");
  KestrumBoardProjection b;
  const auto* session = at(v, "session");
  b.session = session ? *session : KestrumValue::object();
  const auto* processMember = at(v, "process");
  const KestrumValue process = processMember ? *processMember : KestrumValue::object();
  b.schemaVersion = requireInt64(v, "schemaVersion");
  b.producerId = requireString(v, "producerId");
  b.processPID = requireInt64(process, "pid");
  b.processStartedAt = requireString(process, "startedAt");
  b.sourceFile = requireString(v, "sourceFile");
  b.selectedLeafProvenance = requireString(v, "selectedLeafProvenance");
  b.workProvenance = requireString(v, "workProvenance");
  b.collectionIssues = elements(v, "collectionIssues");
  b.raw = encode(v);
  return b;
}

KestrumGPULockStatus gpuLockStatus(const std::optional<std::string>& lockPath) {
  const std::optional<std::string> path = lockPath && !lockPath->empty() ? lockPath : std::nullopt;
  const KestrumValue v = take(kc_gpu_lock_status_json(pointer(path)), "gpu.lock_status");
  KestrumGPULockStatus s;
  for (const auto& c : elements(v, "competing_consumers")) {
    s.competingConsumers.push_back({optionalInt32(c, "pid").value_or(0), optionalString(c, "name").value_or("")});
  }
  s.locked = requireBool(v, "locked");
  s.lockPath = requireString(v, "lock_path");
  s.holderPID = optionalInt32(v, "holder_pid");
  s.processName = optionalString(v, "process_name");
  s.activePID = optionalInt32(v, "active_pid");
  s.activeProcessName = optionalString(v, "active_process_name");
  s.acquiredAt = optionalString(v, "acquired_at");
  s.heldSeconds = optionalDouble(v, "held_seconds");
  s.holderCPUSeconds = optionalDouble(v, "holder_cpu_seconds");
  return s;
}

bool isPureCPUBuild(const std::string& command) { return kc_shell_is_pure_cpu_build(command.c_str()) != 0; }

std::vector<KestrumPSIMatch> psiShortlist(const std::vector<float>& query, const std::vector<float>& bank, std::int64_t count,
                                          std::int64_t topK) {
  if (query.size() < 256) throw KestrumCoreError::malformed("query vector must hold 256 values");
  if (count > std::numeric_limits<std::int32_t>::max() || topK > std::numeric_limits<std::int32_t>::max() ||
      topK < std::numeric_limits<std::int32_t>::min()) {
    throw KestrumCoreError::malformed("count and topK must fit 32-bit integers");
  }
  if (count > 0 && bank.size() / 256 < static_cast<std::uint64_t>(count)) {
    throw KestrumCoreError::malformed("bank holds fewer than count*256 values");
  }
  const std::int32_t n = count > 0 ? static_cast<std::int32_t>(count) : 0;
  const KestrumValue v = take(kc_psi_shortlist_json(query.data(), static_cast<std::int64_t>(query.size()), bank.data(),
                                                    static_cast<std::int64_t>(bank.size()), n, static_cast<std::int32_t>(topK)),
                              "psi.shortlist");
  std::vector<KestrumPSIMatch> out;
  for (const auto& item : elements(v, "items")) {
    const auto* index = at(item, "index");
    const auto* score = at(item, "score");
    if (!index || !score || !score->is_number()) continue;
    if (auto i = KestrumValues::int64Value(*index)) out.push_back({*i, score->number});
  }
  return out;
}

}  // namespace KestrumCore
}  // namespace velinto::native
