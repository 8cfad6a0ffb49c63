// Pinning the model a native turn was admitted with: before a turn on a journal that
// records no model yet, the admitted hosted model is written into it, after checking that
// the journal still matches what the user saw when the message was admitted (branch,
// recorded model, readiness and destination).
//
//   session = pinAdmittedModel(session, admission, agentDir);   // blocking; off main
#pragma once

#include <optional>
#include <string>

#include "app/conversation/native_delivery.hpp"
#include "app/native/runtime/ready_model.hpp"

namespace velinto::conversation {

// Runs as one mutation of the turn coordinator. Throws CommandFailure "The available model
// changed. Review your draft and send again." on any mismatch (the journal untouched);
// errors of reading or appending pass on unchanged.
native::IndexedSession pinAdmittedModel(const native::IndexedSession& session, const NativeTurnAdmission& admission,
                                        const std::optional<std::string>& agentDir);

// The loop's form of an admission.
native::TurnAdmission turnAdmission(const NativeTurnAdmission& admission);

// Whether a launch pins: a hosted admission on a journal whose shown model is unknown.
bool pinsAdmittedModel(const std::optional<NativeTurnAdmission>& admission, bool journalRecordsModel);

}  // namespace velinto::conversation
