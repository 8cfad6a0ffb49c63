#include "receipt_fold.hpp"

#include <map>
#include <set>

namespace velinto::native::NativeInputGate {
namespace {

const std::string* stringOf(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  return v && v->is_string() ? &v->text : nullptr;
}
const std::string* nonEmptyString(const kc::Json& object, std::string_view key) {
  const std::string* s = stringOf(object, key);
  return s && !s->empty() ? s : nullptr;
}

const char* kDot = " \xC2\xB7 ";  // " · "

// The entries of "custom" type on the active branch, root first.
std::vector<const EntryIndex*> branchCustomEntries(const IndexedSession& session) {
  std::vector<const EntryIndex*> out;
  if (!session.leafId || session.byId.size() == 0) return out;
  auto it = session.byId.find(*session.leafId);
  if (it == session.byId.end()) return out;
  std::set<std::string> seen;
  std::size_t position = it->second;
  for (;;) {
    const EntryIndex& item = session.entries[position];
    if (!seen.insert(item.id).second) break;
    if (item.type == "custom") out.push_back(&item);
    if (!item.parentId) break;
    auto parent = session.byId.find(*item.parentId);
    if (parent == session.byId.end()) break;
    position = parent->second;
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace

std::pair<std::string, std::string> receiptCopy(const ReceiptAccumulator& a) {
  const std::string mode = (a.mode.empty() ? std::string("Auto") : a.mode) + kDot;
  std::string todoWords;
  for (const auto* part : {&a.taskId, &a.taskTitle}) {
    if (*part && !(*part)->empty()) todoWords += (todoWords.empty() ? "" : " ") + **part;
  }
  const std::string withTodo = todoWords.empty() ? "" : kDot + todoWords;
  static const std::map<std::string, std::pair<std::string, std::string>> copy = {
      {"choosing", {"Choosing", "Classification in progress. Current work continues."}},
      {"queued_steer", {"Steer \xC2\xB7 queued", "Queued for the next agent boundary. The current call continues."}},
      {"queued_followup", {"Follow-up \xC2\xB7 queued", "Will run after the current task finishes."}},
      {"interrupt_stopping", {"Interrupt \xC2\xB7 stopping", "Stopping the current run before starting your replacement."}},
      {"replacement_ready",
       {"Interrupt \xC2\xB7 replacement ready", "Waiting for the current run to stop before sending your replacement."}},
      {"replacement_started", {"Interrupt \xC2\xB7 replacement started", "Your replacement run is active."}},
      {"dispatched", {"Dispatched", "Sent on the normal path."}},
      {"delivered", {"Delivered", "Delivery confirmed."}},
      {"held", {"Held", "Kept during the interrupt."}},
      {"cancelled", {"Cancelled", "Turn ended before queued input was delivered."}},
      {"changed", {"Changed", "Delivery choice changed."}},
      {"blocked", {"Blocked", "Delivery is retained by custody."}},
      {"failed", {"Failed", "Owning operation failed."}},
      {"snapshot", {"Snapshot shown", "Current goal and task facts. No work started."}},
  };
  if (a.state == "todo_queued") {
    return {mode + "Added to todo" + withTodo, "Task stored in the todo backlog. Automatic pickup in normal queue order."};
  }
  if (a.state == "todo_edited") return {mode + "Todo updated" + withTodo, "Current work continues."};
  if (a.state == "answering") return {"Answering separately", "The working agent continues."};
  if (a.state == "answer_cancelled") return {"Side answer cancelled", "Question retained."};
  if (a.state == "answered") return {"Answered separately", "See the side answer below."};
  if (auto it = copy.find(a.state); it != copy.end()) return {mode + it->second.first, it->second.second};
  return {mode + "Sent", "Normal native delivery."};
}

std::vector<Receipt> foldReceipts(const IndexedSession& session, bool isBusy) {
  std::map<std::string, ReceiptAccumulator> byId;
  std::vector<std::string> order;
  auto ensure = [&](const std::string& id) -> ReceiptAccumulator& {
    auto it = byId.find(id);
    if (it != byId.end()) return it->second;
    order.push_back(id);
    ReceiptAccumulator a;
    a.occurrenceId = id;
    return byId.emplace(id, std::move(a)).first->second;
  };
  for (const EntryIndex* item : branchCustomEntries(session)) {
    kc::Json entry;
    try {
      entry = NativeSessionStore::readEntry(session, *item);
    } catch (const std::exception&) {
      continue;
    }
    const std::string* customType = stringOf(entry, "customType");
    const kc::Json* data = entry.find("data");
    if (!customType || !data || !data->is_object()) continue;
    const kc::Json& d = *data;
    if (*customType == "kestrum.gate.receipt") {
      const std::string* id = nonEmptyString(d, "occurrenceId");
      if (!id) continue;
      ReceiptAccumulator& a = ensure(*id);
      if (const auto* v = stringOf(d, "preview")) a.preview = *v;
      if (const auto* v = stringOf(d, "text")) a.text = *v;
      if (const auto* v = stringOf(d, "mode")) a.mode = *v;
    } else if (*customType == "kestrum.gate.decision") {
      const std::string* id = nonEmptyString(d, "occurrenceId");
      if (!id) continue;
      ReceiptAccumulator& a = ensure(*id);
      const kc::Json* outcome = d.find("outcome");
      const kc::Json* appliedValue = outcome && outcome->is_object() ? outcome->find("applied") : nullptr;
      const bool applied = appliedValue && appliedValue->is_bool() && appliedValue->is_true();
      const std::string* reasonValue = outcome && outcome->is_object() ? stringOf(*outcome, "reason") : nullptr;
      const std::string reason = reasonValue ? *reasonValue : "";
      const std::string* disposition = stringOf(d, "appliedDisposition");
      const std::string chosen = applied && disposition ? *disposition : "";
      if (chosen == "queue_todo") {
        a.state = "todo_queued";
        const std::string* item = stringOf(d, "workItemId");
        a.taskId = item ? *item : "todo-" + *id;
        a.detail = "Task committed to the todo backlog.";
      } else if (chosen == "edit_todo") {
        a.state = "todo_edited";
        const std::string* item = stringOf(d, "workItemId");
        a.taskId = item ? std::optional<std::string>(*item) : std::nullopt;
        a.detail = "Todo updated. Current work continues.";
      } else if (chosen == "show_work") {
        a.state = "snapshot";
      } else if (chosen == "answer_question") {
        a.state = reason == "side_answer_indeterminate" ? "failed" : "answering";
        a.detail = "Answering separately.";
      } else if (reason != "classified") {
        a.state = "sent";
        const std::string* detail = stringOf(d, "classifierDetail");
        a.detail = detail ? *detail : "Native delivery unchanged (" + reason + ").";
      }
    } else if (*customType == "kestrum.gate.snapshot") {
      const std::string* id = nonEmptyString(d, "occurrenceId");
      if (!id) continue;
      ensure(*id).state = "snapshot";
    } else if (*customType == "kestrum.gate.outcome") {
      const std::string* id = nonEmptyString(d, "occurrenceId");
      if (!id) continue;
      ReceiptAccumulator& a = ensure(*id);
      if (const auto* v = nonEmptyString(d, "state")) a.state = *v;
      if (const auto* v = stringOf(d, "detail")) a.detail = *v;
      if (const auto* v = stringOf(d, "taskId")) a.taskId = *v;
      if (const auto* v = stringOf(d, "taskTitle")) a.taskTitle = *v;
    } else if (*customType == "kestrum.side-answer.result.v1") {
      const std::string* id = nonEmptyString(d, "id");
      if (!id || !byId.count(*id)) continue;  // a result never starts a receipt
      ReceiptAccumulator& a = byId[*id];
      const std::string* statusValue = stringOf(d, "status");
      const std::string status = statusValue ? *statusValue : "failed";
      a.state = status == "done" ? "answered" : status == "cancelled" ? "answer_cancelled" : "failed";
      const std::string* error = stringOf(d, "error");
      a.detail = error ? *error : "Answered separately";
    }
  }

  std::vector<Receipt> receipts;
  const std::size_t first = order.size() > 12 ? order.size() - 12 : 0;
  for (std::size_t i = first; i < order.size(); ++i) {
    ReceiptAccumulator a = byId[order[i]];
    if (!isBusy && a.state == "choosing") {
      a.state = "changed";
      a.detail = "Classification interrupted; review the retained input before resending.";
    } else if (!isBusy && a.state == "answering") {
      a.state = "changed";
      a.detail = "Side answer interrupted; question retained.";
    }
    static const std::set<std::string> waiting = {"queued_steer", "queued_followup", "choosing", "answering",
                                                  "interrupt_stopping", "replacement_ready"};
    const std::string shown = isBusy && waiting.count(a.state) ? "queued" : a.state;
    auto [label, expectation] = receiptCopy(a);
    receipts.push_back({a.occurrenceId, shown, label, a.detail ? *a.detail : expectation, a.text.empty() ? a.preview : a.text});
  }
  return receipts;
}

kc::Json receiptsJson(const std::vector<Receipt>& receipts) {
  kc::Json list = kc::Json::array();
  for (const auto& r : receipts) {
    kc::Json o = kc::Json::object();
    o.put("id", kc::Json::string_value(r.id));
    o.put("state", kc::Json::string_value(r.state));
    o.put("label", kc::Json::string_value(r.label));
    o.put("detail", kc::Json::string_value(r.detail));
    o.put("text", kc::Json::string_value(r.text));
    list.push(std::move(o));
  }
  return list;
}

}  // namespace velinto::native::NativeInputGate
