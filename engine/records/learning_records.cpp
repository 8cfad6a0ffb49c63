#include "engine/records/learning_records.hpp"

#include "engine/records/record_macros.hpp"

#include "base/digest.hpp"

namespace brisel::records {

BRISEL_RECORD(ArchiveToolCall, "struct ArchiveToolCall", Unknown::refuse, req<&ArchiveToolCall::call_id>("call_id"),
              req<&ArchiveToolCall::name>("name"), req<&ArchiveToolCall::arguments>("arguments"),
              omit<&ArchiveToolCall::truncated>("truncated"))

BRISEL_RECORD(ArchiveMessage, "struct ArchiveMessage", Unknown::refuse, req<&ArchiveMessage::id>("id"),
              req<&ArchiveMessage::role>("role"), req<&ArchiveMessage::content>("content"),
              omit<&ArchiveMessage::tool_call_id>("tool_call_id"),
              omit<&ArchiveMessage::parent_tool_call_id>("parent_tool_call_id"),
              omit<&ArchiveMessage::truncated>("truncated"), omit<&ArchiveMessage::original_chars>("original_chars"),
              omit<&ArchiveMessage::original_digest>("original_digest"),
              omit<&ArchiveMessage::timestamp>("timestamp"), omit<&ArchiveMessage::tool_name>("tool_name"),
              omit<&ArchiveMessage::tool_calls>("tool_calls"))

BRISEL_RECORD(ExecutionResult, "struct ExecutionResult", Unknown::refuse,
              opt<&ExecutionResult::exit_code>("exit_code"), opt<&ExecutionResult::load_id>("load_id"),
              opt<&ExecutionResult::uri>("uri"), opt<&ExecutionResult::revision>("revision"),
              opt<&ExecutionResult::path>("path"), opt<&ExecutionResult::args>("args"),
              req<&ExecutionResult::stdout_truncated>("stdout_truncated"),
              req<&ExecutionResult::stderr_truncated>("stderr_truncated"))

BRISEL_RECORD(ArchiveToolResult, "struct ArchiveToolResult", Unknown::refuse,
              req<&ArchiveToolResult::call_id>("call_id"), req<&ArchiveToolResult::status>("status"),
              omit<&ArchiveToolResult::execution>("execution"),
              omit<&ArchiveToolResult::result_reference>("result_reference"))

BRISEL_RECORD(ArchiveSkillRead, "struct ArchiveSkillRead", Unknown::refuse,
              field<&ArchiveSkillRead::canonical_uri>("canonical_uri", Presence::required, Write::always, "uri"),
              req<&ArchiveSkillRead::revision>("revision"), req<&ArchiveSkillRead::message_id>("message_id"))

BRISEL_RECORD(LoadedSkillRead, "struct LoadedSkillRead", Unknown::refuse, req<&LoadedSkillRead::name>("name"),
              req<&LoadedSkillRead::path>("path"), req<&LoadedSkillRead::sha256>("sha256"))

BRISEL_RECORD(ArchiveOmissions, "struct ArchiveOmissions", Unknown::refuse,
              req<&ArchiveOmissions::dropped_messages>("dropped_messages"),
              req<&ArchiveOmissions::truncated_tool_results>("truncated_tool_results"),
              omit<&ArchiveOmissions::note>("note"))

BRISEL_RECORD(CandidateContext, "struct CandidateContext", Unknown::refuse, req<&CandidateContext::id>("id"),
              req<&CandidateContext::summary>("summary"),
              req<&CandidateContext::source_entry_ids>("source_entry_ids"))

BRISEL_RECORD(LearningContext, "struct LearningContext", Unknown::refuse, req<&LearningContext::version>("version"),
              req<&LearningContext::summary>("summary"),
              req<&LearningContext::source_entry_ids>("source_entry_ids"),
              req<&LearningContext::candidates>("candidates"), req<&LearningContext::digest>("digest"))

BRISEL_RECORD(Archive, "struct Archive", Unknown::refuse, req<&Archive::archive_id>("archive_id"),
              req<&Archive::session_id>("session_id"), def<&Archive::branch_id>("branch_id"),
              req<&Archive::range_start_entry_id>("range_start_entry_id"),
              req<&Archive::range_end_entry_id>("range_end_entry_id"),
              req<&Archive::content_digest>("content_digest"), req<&Archive::user_id>("user_id"),
              omit<&Archive::team_context>("team_context"), omit<&Archive::project_id>("project_id"),
              def<&Archive::scope_policy_revision>("scope_policy_revision"),
              omit<&Archive::learning_context>("learning_context"), req<&Archive::messages>("messages"),
              field<&Archive::skill_reads>("skill_reads", Presence::defaulted),
              field<&Archive::loaded_skill_reads>("loaded_skill_reads", Presence::defaulted),
              field<&Archive::tool_results>("tool_results", Presence::defaulted),
              omit<&Archive::omissions>("omissions"), req<&Archive::captured_at>("captured_at"))

BRISEL_RECORD(ArchiveLineage, "struct ArchiveLineage", Unknown::skip, req<&ArchiveLineage::user_id>("user_id"),
              req<&ArchiveLineage::session_id>("session_id"), opt<&ArchiveLineage::project_id>("project_id"),
              req<&ArchiveLineage::branch_key>("branch_key"),
              req<&ArchiveLineage::scope_policy_revision>("scope_policy_revision"),
              req<&ArchiveLineage::captured_at>("captured_at"), req<&ArchiveLineage::entry_ids>("entry_ids"))

BRISEL_RECORD(Entry, "struct Entry", Unknown::skip, req<&Entry::id>("id"))

BRISEL_RECORD(Header, "struct Header", Unknown::skip, req<&Header::user_id>("user_id"),
              req<&Header::session_id>("session_id"), opt<&Header::project_id>("project_id"),
              opt<&Header::branch_id>("branch_id"), req<&Header::scope_policy_revision>("scope_policy_revision"),
              req<&Header::captured_at>("captured_at"), req<&Header::messages>("messages"))

// ---- proposals and outcomes ----

BRISEL_RECORD(Verification, "struct Verification", Unknown::refuse,
              opt<&Verification::failed_entry_id>("failed_entry_id"),
              req<&Verification::succeeded_entry_id>("succeeded_entry_id"), req<&Verification::operation>("operation"))

BRISEL_RECORD(LearningProposalOp, "struct LearningProposalOp", Unknown::skip, req<&LearningProposalOp::id>("id"),
              req<&LearningProposalOp::kind>("kind"), req<&LearningProposalOp::action>("action"),
              opt<&LearningProposalOp::verification>("verification"),
              req<&LearningProposalOp::target_uri>("target_uri"),
              omit<&LearningProposalOp::expected_revision>("expected_revision"),
              def<&LearningProposalOp::evidence_entry_ids>("evidence_entry_ids"),
              omit<&LearningProposalOp::skill_name>("skill_name"),
              omit<&LearningProposalOp::description>("description"), omit<&LearningProposalOp::content>("content"),
              omit<&LearningProposalOp::patch_blocks>("patch_blocks"), def<&LearningProposalOp::page_id>("page_id"),
              req<&LearningProposalOp::reason>("reason"))

BRISEL_RECORD(DeletionProposal, "struct DeletionProposal", Unknown::skip, req<&DeletionProposal::page_id>("page_id"),
              opt<&DeletionProposal::replacement_page_id>("replacement_page_id"),
              req<&DeletionProposal::reason>("reason"),
              def<&DeletionProposal::evidence_entry_ids>("evidence_entry_ids"))

BRISEL_RECORD(ExtractOutcome, "struct ExtractOutcome", Unknown::skip, req<&ExtractOutcome::outcome>("outcome"),
              def<&ExtractOutcome::proposals>("proposals"), def<&ExtractOutcome::deletions>("deletions"),
              def<&ExtractOutcome::reason>("reason"), def<&ExtractOutcome::question>("question"),
              def<&ExtractOutcome::evidence_ids>("evidence_ids"), def<&ExtractOutcome::returned_model>("returned_model"),
              def<&ExtractOutcome::questions>("questions"))

base::Result<ExtractOutcome> decode_stored_outcome(Value stored) {
  if (stored.is_object()) {
    if (const Value* inner = stored.find("outcome"); inner && inner->is_object()) return decode_value<ExtractOutcome>(*inner);
  }
  return decode_value<ExtractOutcome>(std::move(stored));
}

BRISEL_RECORD(ConsumedDefinition, "struct ConsumedDefinition", Unknown::skip, req<&ConsumedDefinition::uri>("uri"),
              req<&ConsumedDefinition::revision>("revision"), opt<&ConsumedDefinition::message_id>("message_id"),
              req<&ConsumedDefinition::skill_md>("skill_md"))

BRISEL_RECORD(CatalogEntry, "struct CatalogEntry", Unknown::skip, req<&CatalogEntry::page_id>("page_id"),
              req<&CatalogEntry::uri>("uri"), req<&CatalogEntry::revision>("revision"),
              req<&CatalogEntry::slug>("slug"), req<&CatalogEntry::description>("description"),
              req<&CatalogEntry::skill_md>("skill_md"), req<&CatalogEntry::package_id>("package_id"),
              opt<&CatalogEntry::filesystem>("filesystem"), req<&CatalogEntry::consumed>("consumed"),
              req<&CatalogEntry::current_heads>("current_heads"), req<&CatalogEntry::writable>("writable"))

BRISEL_RECORD(SkillPairInput, "struct SkillPairInput", Unknown::skip, def<&SkillPairInput::id>("id"),
              with_aliases(req<&SkillPairInput::left>("left"), {"a", "source", "left_uri"}),
              with_aliases(req<&SkillPairInput::right>("right"), {"b", "target", "right_uri"}))

// ---- learning profile ----

BRISEL_RECORD(Credential, "struct Credential", Unknown::refuse, req<&Credential::source>("source"),
              req<&Credential::provider>("provider"))
BRISEL_RECORD(Orn, "struct Orn", Unknown::refuse, req<&Orn::model>("model"), req<&Orn::endpoint>("endpoint"))

BRISEL_RECORD(LearningProfile, "struct LearningProfile", Unknown::refuse,
              req<&LearningProfile::schema_version>("schema_version"), req<&LearningProfile::enabled>("enabled"),
              opt<&LearningProfile::enabled_at>("enabled_at"),
              req<&LearningProfile::provider_base_url>("provider_base_url"),
              req<&LearningProfile::credential>("credential"), req<&LearningProfile::model>("model"),
              omit<&LearningProfile::flash_model>("flash_model"), req<&LearningProfile::orn>("orn"),
              req<&LearningProfile::targets>("targets"),
              omit<&LearningProfile::max_output_tokens>("max_output_tokens"),
              req<&LearningProfile::extract_iterations>("extract_iterations"),
              req<&LearningProfile::provider_request_timeout_seconds>("provider_request_timeout_seconds"))

std::string archive_input_digest(const Archive& archive) { return base::digest::blake3(encode_text(archive)); }

}  // namespace brisel::records
