// Short display texts the projection makes from feed and journal values: error
// sentences, clock labels, byte excerpts, goal-continuation envelopes and the titles of
// prompts the agent harness wrote itself.
//
//   auto label = clockLabel(entry.find("timestamp"));      // "03/01 14:05"
//   auto env = parseGoalContinuationEnvelope(text);        // objective and lane counts
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kc {
class Json;
}

namespace velinto::conversation {

std::string describeError(std::string_view code);
// "dd/MM HH:mm" of an instant in the local time zone.
std::string formatCompactStamp(double secondsSinceEpoch);
std::optional<std::string> clockLabel(const kc::Json* value);
// First 160 bytes as UTF-8 (invalid sequences replaced), line feeds shown as "\n",
// followed by the byte count.
std::string excerpt(std::string_view bytes);

struct ParsedContinuationEnvelope {
  std::optional<std::string> objective;
  std::optional<int> doneCount, totalCount, inProgressCount;
};
std::optional<ParsedContinuationEnvelope> parseGoalContinuationEnvelope(std::string_view text);
std::optional<std::string> harnessContinuationTitle(std::string_view text, bool hasMedia);
std::optional<std::string> childIDFromFile(const std::optional<std::string>& path);

}  // namespace velinto::conversation
