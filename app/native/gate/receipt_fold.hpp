// The routing cards of the messages the input gate handled: derived on demand from the
// gate entries (and side-answer results) on the journal's active branch, one receipt per
// message with its text, a label (how it was delivered and what became of it, such as
// "Auto · Steer · queued") and what the user can expect next.
//
//   for (const auto& r : NativeInputGate::foldReceipts(session, /*isBusy=*/true)) show(r.label, r.detail);
//
// Reads the journal directly at the offsets of the given index; never throws, changes
// nothing; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeInputGate {

struct Receipt {
  std::string id, state, label, detail, text;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// What the fold knows of one message.
struct ReceiptAccumulator {
  std::string occurrenceId;
  std::string preview, text;
  std::string mode = "Auto";
  std::string state = "choosing";
  std::optional<std::string> detail, taskId, taskTitle;
};

// (label, expectation) of an accumulator's state.
std::pair<std::string, std::string> receiptCopy(const ReceiptAccumulator& a);

// At most the last 12 messages, oldest first.
std::vector<Receipt> foldReceipts(const IndexedSession& session, bool isBusy);
// The same list as the JSON objects the conversation's frames carry.
kc::Json receiptsJson(const std::vector<Receipt>& receipts);

}  // namespace velinto::native::NativeInputGate
