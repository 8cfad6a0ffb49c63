#include "engine/board/failures.hpp"

#include "engine/board/private_files.hpp"

namespace brisel::board {

base::Error custody_ingest_failure(std::string_view text) { return board_failure(text); }
base::Error snapshot_bound_failure(std::string_view text) { return board_failure(text); }
base::Error collector_retention_failure(std::string_view text) { return board_failure(text); }
base::Error claim_failure(std::string_view text) { return board_failure(text); }
base::Error handoff_evidence_failure(std::string_view text) { return board_failure(text); }
base::Error collector_contract_failure(std::string_view text) { return board_failure(text); }

base::Error epoch_exhausted() { return board_failure("Epoch exhausted"); }
base::Error persisted_session_header_id_absent() { return board_failure("Persisted session header ID absent"); }
base::Error cloud_writer_epoch_absent() { return board_failure("Cloud writer epoch absent"); }
base::Error publication_cursor_exhausted() { return board_failure("Publication cursor exhausted"); }
base::Error installed_collector_receipt_source_missing() {
  return board_failure("Installed collector receipt source missing");
}

}  // namespace brisel::board
