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

TEST(BoardFailures, PassedBuildersOwnACopyOfTheText) {
  for (auto build : {custody_ingest_failure, snapshot_bound_failure, collector_retention_failure, claim_failure,
                     handoff_evidence_failure, collector_contract_failure}) {
    std::string text(kSelectionMarkerNotProven);
    base::Error e = build(text);
    text.assign(text.size(), 'x');  // the caller's buffer changes; the failure does not
    EXPECT_EQ(e.message, "Retained registration selection marker not proven in current journal");
  }
}

}  // namespace
}  // namespace brisel::board
