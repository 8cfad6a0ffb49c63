// The verification and rejection records the work ledger stores with a todo, normalised
// from the model's free-form work-tool arguments: required fields checked, text trimmed,
// defaults filled, every other key dropped.
//
//   kc::Json v = NativeSessionRuntime::normalizeAgentVerification(args.find("verification"), nowMs);
//   kc::Json r = NativeSessionRuntime::normalizeRejection(args.find("rejection"));
#pragma once

#include <cstdint>

#include "json/json.hpp"

namespace velinto::native::NativeSessionRuntime {

// Throws CommandFailure "Moving or updating a task to done requires verification with
// method (command, test, manual, or parity_audit).".
kc::Json normalizeAgentVerification(const kc::Json* verification, std::int64_t nowMs);

// Throws CommandFailure "Rejection requires non-empty hypothesis and failureReason." or
// "Rejection requires at least one evidence entry.".
kc::Json normalizeRejection(const kc::Json* rejection);

}  // namespace velinto::native::NativeSessionRuntime
