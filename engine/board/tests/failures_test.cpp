#include "engine/board/failures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisel::board {
namespace {

TEST(BoardFailures, FixedBuildersCarryTheirTexts) {
  const struct {
    base::Error (*build)();
    const char* text;
  } kCases[] = {
      {epoch_exhausted, "Epoch exhausted"},
      {persisted_session_header_id_absent, "Persisted session header ID absent"},
      {cloud_writer_epoch_absent, "Cloud writer epoch absent"},
      {publication_cursor_exhausted, "Publication cursor exhausted"},
      {installed_collector_receipt_source_missing, "Installed collector receipt source missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.build().message, c.text);
    EXPECT_EQ(c.build().code, "BOARD_FAILURE");
  }
}

TEST(BoardFailures, PassedBuildersCarryTheCallersText) {
  const struct {
    const char* name;
    base::Error (*build)(std::string_view);
    std::string_view text;
    const char* want;
  } kCases[] = {
      {"custody ingest", custody_ingest_failure, kCommandSequenceAbsent, "Command sequence absent"},
      {"snapshot bound", snapshot_bound_failure, kSnapshotContentDigestAbsent, "Snapshot content digest absent"},
      {"collector retention", collector_retention_failure, kCollectorObservationAbsent, "Collector observation absent"},
      {"claims", claim_failure, kClaimOutcomeMissing, "Claim outcome missing"},
      {"handoff evidence", handoff_evidence_failure, kAcknowledgedSourceAncestryAbsent,
       "Acknowledged source ancestry absent from journal"},
      {"collector contract", collector_contract_failure, kSelectionMarkerNotProven,
       "Retained registration selection marker not proven in current journal"},
      {"a text of the caller's own", claim_failure, "Claim lease expired", "Claim lease expired"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error e = c.build(c.text);
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.code, "BOARD_FAILURE");
  }
}

}  // namespace
}  // namespace brisel::board
