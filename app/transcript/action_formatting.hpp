// Short texts of the transcript rows: durations ("1.5s", "2m 5s", "1h 07m") and their
// spoken form, token counts ("1.2k tok"), costs ("$0.0042") and the short key of a row
// (the first 6 bytes of SHA-256 in hex) that accessibility identifiers carry.
//
//   label->setText(duration(call.durationMs).value_or(""));
//   std::string id = "turn.tool." + shortKey(entry.id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::transcript {

std::optional<std::string> duration(std::optional<std::int64_t> ms);
std::string spokenDuration(std::optional<std::int64_t> ms);  // "Not reported" when absent
std::optional<std::string> tokens(std::optional<std::int64_t> count);
std::optional<std::string> cost(std::optional<double> amount, std::optional<std::string_view> currency);
std::string shortKey(std::string_view text);

// The label of a live elapsed badge at `nowMs` for a start at `startedAtMs`: whole seconds
// only, 0 ms for a start in the future. The subtraction saturates, so a garbage start
// near the ends of the 64-bit range gives a huge duration instead of overflowing.
std::string liveElapsedLabel(std::int64_t nowMs, std::int64_t startedAtMs);

}  // namespace velinto::transcript
