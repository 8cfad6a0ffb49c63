#include "work_records.hpp"

#include <cmath>

#include "app/command/command_failure.hpp"
#include "app/settings/text.hpp"

namespace velinto::native {
namespace {

using command::CommandFailure;

const std::string* str(const kc::Json& o, std::string_view key) {
  const kc::Json* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_string() ? &v->text : nullptr;
}

// Trimmed of white space and line breaks at both ends.
std::string trimmedText(const std::string& s) {
  std::string t = settings::trimmed(s);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  while (!t.empty() && (t.front() == '\n' || t.front() == '\r')) t.erase(t.begin());
  return settings::trimmed(t);
}

}  // namespace

kc::Json NativeSessionRuntime::normalizeAgentVerification(const kc::Json* v, std::int64_t nowMs) {
  const std::string* method = v ? str(*v, "method") : nullptr;
  if (!method || (*method != "command" && *method != "test" && *method != "manual" && *method != "parity_audit")) {
    throw CommandFailure("Moving or updating a task to done requires verification with method (command, test, manual, or parity_audit).");
  }
  kc::Json record = kc::Json::object();
  record.put("method", kc::Json::string_value(*method));
  record.put("verifiedAt", kc::Json::number_value(static_cast<double>(nowMs)));
  record.put("verifier", kc::Json::string("agent"));
  for (const char* key : {"command", "outputSnippet"}) {
    if (const std::string* text = str(*v, key)) {
      std::string t = trimmedText(*text);
      if (!t.empty()) record.put(key, kc::Json::string_value(t));
    }
  }
  if (const kc::Json* files = v->find("filesChecked"); files && files->is_array() && !files->items.empty()) {
    bool allStrings = true;
    for (const auto& f : files->items) allStrings = allStrings && f.is_string();
    if (allStrings) record.put("filesChecked", *files);
  }
  if (const kc::Json* integration = v->find("integration"); integration && integration->is_object()) {
    const std::string* target = str(*integration, "targetDirectory");
    const std::string* snippet = str(*integration, "integrationSnippet");
    if (target && !target->empty() && snippet && !snippet->empty()) {
      kc::Json out = kc::Json::object();
      out.put("targetDirectory", kc::Json::string_value(*target));
      out.put("integrationSnippet", kc::Json::string_value(*snippet));
      if (const std::string* merged = str(*integration, "mergedCommit"); merged && !merged->empty()) {
        out.put("mergedCommit", kc::Json::string_value(*merged));
      }
      record.put("integration", std::move(out));
    }
  }
  return record;
}

kc::Json NativeSessionRuntime::normalizeRejection(const kc::Json* r) {
  const std::string* hypothesis = r ? str(*r, "hypothesis") : nullptr;
  const std::string* reason = r ? str(*r, "failureReason") : nullptr;
  if (!hypothesis || !reason || trimmedText(*hypothesis).empty() || trimmedText(*reason).empty()) {
    throw CommandFailure("Rejection requires non-empty hypothesis and failureReason.");
  }
  kc::Json evidence = kc::Json::array();
  if (const kc::Json* list = r->find("evidence"); list && list->is_array()) {
    for (const auto& e : list->items) {
      if (e.is_string() && !trimmedText(e.text).empty()) evidence.push(e);
    }
  }
  if (evidence.items.empty()) throw CommandFailure("Rejection requires at least one evidence entry.");
  double count = 1;
  if (const kc::Json* c = r->find("challengeCount"); c && c->is_number() && std::isfinite(c->number)) {
    count = std::max(1.0, std::trunc(c->number));
  }
  kc::Json record = kc::Json::object();
  record.put("hypothesis", kc::Json::string_value(trimmedText(*hypothesis)));
  record.put("failureReason", kc::Json::string_value(trimmedText(*reason)));
  record.put("evidence", std::move(evidence));
  record.put("challengeCount", kc::Json::number_value(count));
  const std::string* challenger = str(*r, "challenger");
  record.put("challenger", kc::Json::string_value(challenger ? *challenger : "agent"));
  const kc::Json* final = r->find("finalAbandonment");
  record.put("finalAbandonment", kc::Json::boolean_value(final && final->is_true()));
  return record;
}

}  // namespace velinto::native
