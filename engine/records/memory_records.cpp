#include "engine/records/memory_records.hpp"

#include "engine/records/record_macros.hpp"

namespace brisel::records {

BRISEL_RECORD(Mutation, "struct Mutation", Unknown::refuse,
              req<&Mutation::replication_version>("replication_version"), req<&Mutation::entity>("entity"),
              opt<&Mutation::content>("content"), req<&Mutation::tags>("tags"), omit<&Mutation::title>("title"),
              omit<&Mutation::frontmatter>("frontmatter"))

namespace memory_op {
BRISEL_RECORD(Replace, "struct variant MemoryOperation::Replace", Unknown::refuse,
              field<&Replace::target>("target", Presence::required, Write::always, "uri"), req<&Replace::id>("id"),
              req<&Replace::content>("content"))
BRISEL_RECORD(Remove, "struct variant MemoryOperation::Remove", Unknown::refuse,
              field<&Remove::target>("target", Presence::required, Write::always, "uri"), req<&Remove::id>("id"))
}  // namespace memory_op

const EnumSpec& enum_spec(const MemoryOperation*) {
  using V = MemoryOperationVariant;
  static const EnumSpec spec("MemoryOperation", EnumForm::tagged, "op", "",
                             {variant<V, 0>("replace"), variant<V, 1>("remove")}, variant_index<V>);
  return spec;
}

BRISEL_RECORD(MemoryBatch, "struct MemoryBatch", Unknown::refuse, req<&MemoryBatch::events>("events"),
              req<&MemoryBatch::next_cursor>("next_cursor"), req<&MemoryBatch::floor>("floor"),
              req<&MemoryBatch::has_more>("has_more"))

BRISEL_RECORD(Operation, "struct Operation", Unknown::refuse, req<&Operation::op>("op"), req<&Operation::ids>("ids"),
              omit<&Operation::content>("content"), omit<&Operation::contents>("contents"),
              omit<&Operation::reason>("reason"), omit<&Operation::by>("by"))

BRISEL_RECORD(Original, "struct Original", Unknown::skip, req<&Original::id>("id"), req<&Original::content>("content"),
              req<&Original::updated_at>("updated_at"), omit<&Original::topic>("topic"), omit<&Original::uri>("uri"))

BRISEL_RECORD(Plan, "struct Plan", Unknown::skip, req<&Plan::kind>("kind"), req<&Plan::name>("name"),
              req<&Plan::originals>("originals"), req<&Plan::operations>("operations"))

namespace memory {
BRISEL_RECORD(Entry, "struct Entry", Unknown::skip, req<&Entry::id>("id"), req<&Entry::uri>("uri"),
              req<&Entry::content>("content"), req<&Entry::tags>("tags"), req<&Entry::updated_at>("updated_at"))
}  // namespace memory

BRISEL_RECORD(BandSummary, "struct BandSummary", Unknown::skip, req<&BandSummary::min_cos>("min_cos"),
              req<&BandSummary::max_cos>("max_cos"), req<&BandSummary::total>("total"),
              req<&BandSummary::actionable>("actionable"), req<&BandSummary::duplicates>("duplicates"),
              req<&BandSummary::supersedes>("supersedes"), req<&BandSummary::partial_overlaps>("partial_overlaps"))

BRISEL_RECORD(CalibrationReport, "struct CalibrationReport", Unknown::skip,
              req<&CalibrationReport::space_id>("space_id"), req<&CalibrationReport::sampled_pairs>("sampled_pairs"),
              req<&CalibrationReport::classified_pairs>("classified_pairs"),
              req<&CalibrationReport::tier_used>("tier_used"),
              req<&CalibrationReport::recommended_cosine_floor>("recommended_cosine_floor"),
              req<&CalibrationReport::bands>("bands"), req<&CalibrationReport::calibrated_at>("calibrated_at"))

BRISEL_RECORD(DreamReport, "struct DreamReport", Unknown::skip, req<&DreamReport::dry_run>("dry_run"),
              req<&DreamReport::space_id>("space_id"), req<&DreamReport::cosine_floor>("cosine_floor"),
              req<&DreamReport::buckets_scanned>("buckets_scanned"),
              req<&DreamReport::pairs_evaluated>("pairs_evaluated"),
              req<&DreamReport::duplicates_removed>("duplicates_removed"),
              req<&DreamReport::superseded_replaced>("superseded_replaced"),
              req<&DreamReport::superseded_removed>("superseded_removed"),
              req<&DreamReport::agents_md_pruned>("agents_md_pruned"), req<&DreamReport::trivia_pruned>("trivia_pruned"),
              req<&DreamReport::blobs_split>("blobs_split"),
              req<&DreamReport::split_rejected_token_check>("split_rejected_token_check"),
              req<&DreamReport::total_mutations_applied>("total_mutations_applied"),
              req<&DreamReport::before_rows>("before_rows"), req<&DreamReport::after_rows>("after_rows"))

BRISEL_RECORD(Footprint, "struct Footprint", Unknown::skip, req<&Footprint::database_bytes>("database_bytes"),
              req<&Footprint::sqlite_bytes>("sqlite_bytes"), req<&Footprint::archive_bytes>("archive_bytes"),
              req<&Footprint::total_bytes>("total_bytes"), req<&Footprint::over_budget>("over_budget"))

BRISEL_RECORD(Collected, "struct Collected", Unknown::skip, req<&Collected::jobs>("jobs"),
              req<&Collected::receipts>("receipts"), req<&Collected::call_bodies>("call_bodies"),
              req<&Collected::archive_files>("archive_files"))

BRISEL_RECORD(LintFinding, "struct LintFinding", Unknown::skip, req<&LintFinding::severity>("severity"),
              req<&LintFinding::rule>("rule"), req<&LintFinding::message>("message"))

// ---- recall views ----

BRISEL_RECORD(UserMemory, "struct UserMemory", Unknown::skip, req<&UserMemory::id>("id"),
              req<&UserMemory::user_id>("user_id"), req<&UserMemory::content>("content"),
              req<&UserMemory::tags>("tags"), req<&UserMemory::updated_at>("updated_at"))
BRISEL_RECORD(GlobalMemory, "struct GlobalMemory", Unknown::skip, req<&GlobalMemory::id>("id"),
              req<&GlobalMemory::topic>("topic"), req<&GlobalMemory::content>("content"),
              req<&GlobalMemory::tags>("tags"), req<&GlobalMemory::updated_at>("updated_at"))
BRISEL_RECORD(ProjectMemory, "struct ProjectMemory", Unknown::skip, req<&ProjectMemory::id>("id"),
              req<&ProjectMemory::repo>("repo"), req<&ProjectMemory::content>("content"),
              req<&ProjectMemory::tags>("tags"), req<&ProjectMemory::updated_at>("updated_at"))
BRISEL_RECORD(SkillRecord, "struct SkillRecord", Unknown::skip, req<&SkillRecord::id>("id"),
              req<&SkillRecord::name>("name"), req<&SkillRecord::description>("description"),
              req<&SkillRecord::scope>("scope"), req<&SkillRecord::project>("project"),
              req<&SkillRecord::when_to_use>("when_to_use"),
              req<&SkillRecord::required_capabilities>("required_capabilities"),
              req<&SkillRecord::procedure_steps>("procedure_steps"), req<&SkillRecord::pitfalls>("pitfalls"),
              req<&SkillRecord::verification_steps>("verification_steps"),
              req<&SkillRecord::updated_at>("updated_at"))
BRISEL_RECORD(VaultNote, "struct VaultNote", Unknown::skip, req<&VaultNote::id>("id"),
              req<&VaultNote::category>("category"), req<&VaultNote::slug>("slug"), req<&VaultNote::title>("title"),
              req<&VaultNote::content_md>("content_md"), req<&VaultNote::frontmatter_json>("frontmatter_json"),
              req<&VaultNote::updated_at>("updated_at"))
BRISEL_RECORD(SearchHit, "struct SearchHit", Unknown::skip, omit<&SearchHit::id>("id"), req<&SearchHit::uri>("uri"),
              req<&SearchHit::title>("title"), req<&SearchHit::snippet>("snippet"),
              req<&SearchHit::timestamp>("timestamp"))
BRISEL_RECORD(SessionSearchHit, "struct SessionSearchHit", Unknown::skip,
              req<&SessionSearchHit::session_id>("session_id"),
              req<&SessionSearchHit::session_file>("session_file"), req<&SessionSearchHit::project>("project"),
              req<&SessionSearchHit::role>("role"), req<&SessionSearchHit::snippet>("snippet"),
              req<&SessionSearchHit::timestamp>("timestamp"))

namespace recall {
BRISEL_RECORD(User, "struct variant RecallResult::User", Unknown::skip, req<&User::id>("id"),
              req<&User::memories>("memories"))
BRISEL_RECORD(Memory, "struct variant RecallResult::Memory", Unknown::skip, req<&Memory::topic>("topic"),
              req<&Memory::memories>("memories"))
BRISEL_RECORD(Project, "struct variant RecallResult::Project", Unknown::skip, req<&Project::repo>("repo"),
              req<&Project::memories>("memories"))
BRISEL_RECORD(Skill, "struct variant RecallResult::Skill", Unknown::skip, req<&Skill::skill>("skill"))
BRISEL_RECORD(Vault, "struct variant RecallResult::Vault", Unknown::skip, req<&Vault::note>("note"))
BRISEL_RECORD(Team, "struct variant RecallResult::Team", Unknown::skip, req<&Team::channel>("channel"),
              req<&Team::messages>("messages"))
}  // namespace recall

const EnumSpec& enum_spec(const RecallResult*) {
  using V = RecallResultVariant;
  static const EnumSpec spec("RecallResult", EnumForm::tagged, "entity", "",
                             {variant<V, 0>("user"), variant<V, 1>("memory"), variant<V, 2>("project"),
                              variant<V, 3>("skill"), variant<V, 4>("vault"), variant<V, 5>("team")},
                             variant_index<V>);
  return spec;
}

// ---- replication requests ----

namespace request {
BRISEL_RECORD(MemorySync, "struct variant Request::MemorySync", Unknown::refuse, req<&MemorySync::scope>("scope"),
              req<&MemorySync::since_cursor>("since_cursor"))
BRISEL_RECORD(MemoryPush, "struct variant Request::MemoryPush", Unknown::refuse, req<&MemoryPush::scope>("scope"),
              req<&MemoryPush::events>("events"))
BRISEL_RECORD(Frontier, "struct variant Request::Frontier", Unknown::refuse, req<&Frontier::scope>("scope"))
BRISEL_RECORD(Event, "struct variant Request::Event", Unknown::refuse, req<&Event::scope>("scope"),
              req<&Event::event_id>("event_id"))
BRISEL_RECORD(Events, "struct variant Request::Events", Unknown::refuse, req<&Events::scope>("scope"),
              req<&Events::event_ids>("event_ids"))
BRISEL_RECORD(File, "struct variant Request::File", Unknown::refuse, req<&File::scope>("scope"),
              req<&File::package_id>("package_id"), req<&File::revision>("revision"), req<&File::path>("path"),
              req<&File::digest>("digest"), req<&File::offset>("offset"))
}  // namespace request

const EnumSpec& enum_spec(const Request*) {
  using V = RequestVariant;
  static const EnumSpec spec("Request", EnumForm::tagged, "op", "",
                             {variant<V, 0>("memory_sync"), variant<V, 1>("memory_push"), variant<V, 2>("frontier"),
                              variant<V, 3>("event"), variant<V, 4>("events"), variant<V, 5>("file")},
                             variant_index<V>);
  return spec;
}

// ---- grounding ----

BRISEL_RECORD(GroundingRequest, "struct GroundingRequest", Unknown::skip, def<&GroundingRequest::cwd>("cwd"),
              def<&GroundingRequest::repo>("repo"), def<&GroundingRequest::user>("user"),
              def<&GroundingRequest::task>("task"), def<&GroundingRequest::budget_chars>("budget_chars"),
              def<&GroundingRequest::local_only>("local_only"))

BRISEL_RECORD(GroundingResponse, "struct GroundingResponse", Unknown::skip, opt<&GroundingResponse::text>("text"),
              req<&GroundingResponse::repo>("repo"), req<&GroundingResponse::user>("user"),
              opt<&GroundingResponse::space_id>("space_id"),
              req<&GroundingResponse::project_admitted>("project_admitted"),
              req<&GroundingResponse::project_total>("project_total"),
              req<&GroundingResponse::user_admitted>("user_admitted"),
              req<&GroundingResponse::user_total>("user_total"),
              req<&GroundingResponse::global_admitted>("global_admitted"),
              req<&GroundingResponse::global_total>("global_total"),
              req<&GroundingResponse::topics_shown>("topics_shown"))

BRISEL_RECORD(Policy, "struct Policy", Unknown::refuse, req<&Policy::id>("id"),
              req<&Policy::owner_user_id>("owner_user_id"),
              req<&Policy::scope_grant_reference>("scope_grant_reference"),
              req<&Policy::source_scopes>("source_scopes"), req<&Policy::target_scope>("target_scope"),
              req<&Policy::allowed_slugs>("allowed_slugs"), req<&Policy::mode>("mode"),
              req<&Policy::expires_at>("expires_at"), req<&Policy::include_provenance>("include_provenance"),
              req<&Policy::allow_private_source>("allow_private_source"),
              req<&Policy::policy_revision>("policy_revision"))

}  // namespace brisel::records
