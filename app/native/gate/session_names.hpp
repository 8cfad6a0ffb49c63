// A short tab title and slug for a conversation, proposed by a small, fast model: a
// discovered local "velinto" model, else the hosted gateway's fast model, else the
// maker's cloud when paid-cloud requests are allowed. Writes nothing.
//
//   SessionNameProposal p = NativeInputGate::proposeSessionName(topic, sessionId, agentDir);
//   tab.setTitle(p.title);
#pragma once

#include <optional>
#include <string>

#include "background_completion.hpp"

namespace velinto::native {

struct SessionNameProposal {
  std::string title;
  std::string slug;  // two to four groups of a-z and 0-9 joined by "-"
  friend bool operator==(const SessionNameProposal&, const SessionNameProposal&) = default;

  // Reads a model's answer (a JSON object, possibly in a code fence). Throws "The naming
  // model returned an invalid title or short ID." or the JSON reader's error.
  static SessionNameProposal parse(const std::string& answer);
};

namespace NativeInputGate {

// Throws "No conversation naming model is available." (nothing is sent), the background
// completion's failures, or the parser's.
SessionNameProposal proposeSessionName(const std::string& topic, const std::string& sessionId,
                                       const std::optional<std::string>& agentDir);

// The naming model that proposeSessionName would ask, or none.
std::optional<BackgroundModel> namingModel(const std::optional<std::string>& agentDir);

}  // namespace NativeInputGate
}  // namespace velinto::native
