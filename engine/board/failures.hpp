// Failure values of the work board's custody, claims, collector, source identity,
// activation and publication code. Each builder returns a failure owning a fresh copy of
// its text: the fixed ones carry their own text, the others the text their caller passes
// (one of the texts named below).
//
//   if (!page.sequence) return custody_ingest_failure(kCommandSequenceAbsent);
//   if (epoch == kMaxEpoch) return epoch_exhausted();
#pragma once

#include "base/result.hpp"

#include <string_view>

namespace brisel::board {

// Texts that callers pass to the builders below.
inline constexpr std::string_view kMissingPendingCommandViews = "Missing pending command views";
inline constexpr std::string_view kCommandSequenceAbsent = "Command sequence absent";
inline constexpr std::string_view kCanonicalRequestAbsent = "Canonical request absent";
inline constexpr std::string_view kCommandIdAbsent = "Command ID absent";
inline constexpr std::string_view kSessionIdAbsent = "Session ID absent";
inline constexpr std::string_view kSnapshotOperationsAbsent = "Snapshot operations absent";
inline constexpr std::string_view kSnapshotContentDigestAbsent = "Snapshot content digest absent";
inline constexpr std::string_view kCollectorSessionIdAbsent = "Collector session ID absent";
inline constexpr std::string_view kCollectorObservationAbsent = "Collector observation absent";
inline constexpr std::string_view kMissingPayloadDigest = "Missing payload digest";
inline constexpr std::string_view kClaimIdAbsent = "Claim ID absent";
inline constexpr std::string_view kClaimOutcomeMissing = "Claim outcome missing";
inline constexpr std::string_view kClaimSessionAbsent = "Claim session absent";
inline constexpr std::string_view kClaimPayloadMissing = "Claim payload missing";
inline constexpr std::string_view kJournalPrefixLengthOverflow = "Journal prefix length overflow";
inline constexpr std::string_view kJournalEntryIdAbsent = "Journal entry ID absent";
inline constexpr std::string_view kSelectionMarkerNotProven =
    "Retained registration selection marker not proven in current journal";
inline constexpr std::string_view kAcknowledgedSourceLeafAbsent = "Acknowledged source leaf absent";
inline constexpr std::string_view kAcknowledgedSourceAncestryAbsent = "Acknowledged source ancestry absent from journal";

// Passed texts.
base::Error custody_ingest_failure(std::string_view text);       // ingest of a command page
base::Error snapshot_bound_failure(std::string_view text);       // snapshot bound
base::Error collector_retention_failure(std::string_view text);  // collector retention
base::Error claim_failure(std::string_view text);                // claims
base::Error handoff_evidence_failure(std::string_view text);     // source handoff evidence
base::Error collector_contract_failure(std::string_view text);   // collector contract

// Fixed texts.
base::Error epoch_exhausted();                      // "Epoch exhausted"
base::Error persisted_session_header_id_absent();  // "Persisted session header ID absent"
base::Error cloud_writer_epoch_absent();           // "Cloud writer epoch absent"
base::Error publication_cursor_exhausted();        // "Publication cursor exhausted"
base::Error installed_collector_receipt_source_missing();  // "Installed collector receipt source missing"

}  // namespace brisel::board
