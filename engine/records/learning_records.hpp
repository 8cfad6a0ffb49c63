// The learning archive: the captured evidence of one range of an agent session (its
// messages, tool calls and results, skill reads and omissions), its lineage summary,
// and the Header/Entry views that read an archive's identity and message ids.
//
//   auto archive = records::decode_value<Archive>(std::move(submitted));
//   std::string digest = records::archive_input_digest(*archive);   // "blake3:..."
#pragma once

#include "engine/records/codec.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::records {

struct ArchiveToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  std::optional<bool> truncated;
  friend bool operator==(const ArchiveToolCall&, const ArchiveToolCall&) = default;
};

struct ArchiveMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> parent_tool_call_id;
  std::optional<bool> truncated;
  std::optional<uint64_t> original_chars;
  std::optional<std::string> original_digest;
  std::optional<std::string> timestamp;
  std::optional<std::string> tool_name;
  std::optional<std::vector<ArchiveToolCall>> tool_calls;
  friend bool operator==(const ArchiveMessage&, const ArchiveMessage&) = default;
};

struct ExecutionResult {
  std::optional<int64_t> exit_code;
  std::optional<std::string> load_id;
  std::optional<std::string> uri;
  std::optional<std::string> revision;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> args;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

struct ArchiveToolResult {
  std::string call_id;
  std::string status;
  std::optional<ExecutionResult> execution;
  std::optional<std::string> result_reference;
  friend bool operator==(const ArchiveToolResult&, const ArchiveToolResult&) = default;
};

struct ArchiveSkillRead {
  std::string canonical_uri;  // also read as "uri"
  std::string revision;
  std::string message_id;
  friend bool operator==(const ArchiveSkillRead&, const ArchiveSkillRead&) = default;
};

struct LoadedSkillRead {
  std::string name;
  std::string path;
  std::string sha256;
  friend bool operator==(const LoadedSkillRead&, const LoadedSkillRead&) = default;
};

struct ArchiveOmissions {
  uint64_t dropped_messages = 0;
  uint64_t truncated_tool_results = 0;
  std::optional<std::string> note;
  friend bool operator==(const ArchiveOmissions&, const ArchiveOmissions&) = default;
};

struct CandidateContext {
  std::string id;
  std::string summary;
  std::vector<std::string> source_entry_ids;
  friend bool operator==(const CandidateContext&, const CandidateContext&) = default;
};

struct LearningContext {
  std::string version;
  std::string summary;
  std::vector<std::string> source_entry_ids;
  std::vector<CandidateContext> candidates;
  std::string digest;
  friend bool operator==(const LearningContext&, const LearningContext&) = default;
};

struct Archive {
  std::string archive_id;
  std::string session_id;
  std::optional<std::string> branch_id;
  std::string range_start_entry_id;
  std::string range_end_entry_id;
  std::string content_digest;
  std::string user_id;
  std::optional<Value> team_context;
  std::optional<std::string> project_id;
  uint32_t scope_policy_revision = 0;
  std::optional<LearningContext> learning_context;
  std::vector<ArchiveMessage> messages;
  std::vector<ArchiveSkillRead> skill_reads;
  std::vector<LoadedSkillRead> loaded_skill_reads;
  std::vector<ArchiveToolResult> tool_results;
  std::optional<ArchiveOmissions> omissions;
  std::string captured_at;
  friend bool operator==(const Archive&, const Archive&) = default;
};

struct ArchiveLineage {
  std::string user_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::string branch_key;
  uint32_t scope_policy_revision = 0;
  std::string captured_at;
  std::vector<std::string> entry_ids;
  friend bool operator==(const ArchiveLineage&, const ArchiveLineage&) = default;
};

// Reading views of a stored archive (decode only; unknown members skipped).
struct Entry {
  std::string id;
};
struct Header {
  std::string user_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> branch_id;
  uint32_t scope_policy_revision = 0;
  std::string captured_at;
  std::vector<Entry> messages;
};

const RecordSpec& record_spec(const ArchiveToolCall*);
const RecordSpec& record_spec(const ArchiveMessage*);
const RecordSpec& record_spec(const ExecutionResult*);
const RecordSpec& record_spec(const ArchiveToolResult*);
const RecordSpec& record_spec(const ArchiveSkillRead*);
const RecordSpec& record_spec(const LoadedSkillRead*);
const RecordSpec& record_spec(const ArchiveOmissions*);
const RecordSpec& record_spec(const CandidateContext*);
const RecordSpec& record_spec(const LearningContext*);
const RecordSpec& record_spec(const Archive*);
const RecordSpec& record_spec(const ArchiveLineage*);
const RecordSpec& record_spec(const Entry*);
const RecordSpec& record_spec(const Header*);

// ---- proposals and outcomes ----

struct Verification {
  std::optional<std::string> failed_entry_id;
  std::string succeeded_entry_id;
  std::string operation;
};
struct LearningProposalOp {
  std::string id;
  std::string kind;
  std::string action;
  std::optional<Verification> verification;
  std::string target_uri;
  std::optional<std::string> expected_revision;
  std::vector<std::string> evidence_entry_ids;
  std::optional<std::string> skill_name;
  std::optional<std::string> description;
  std::optional<std::string> content;
  std::optional<Value> patch_blocks;
  std::optional<int64_t> page_id;
  std::string reason;
};
struct DeletionProposal {
  int64_t page_id = 0;
  std::optional<int64_t> replacement_page_id;
  std::string reason;
  std::vector<std::string> evidence_entry_ids;
};
// The result of one extraction run (decoded only).
struct ExtractOutcome {
  std::string outcome;
  std::vector<LearningProposalOp> proposals;
  std::vector<DeletionProposal> deletions;
  std::optional<std::string> reason;
  std::optional<std::string> question;
  std::vector<std::string> evidence_ids;
  std::optional<std::string> returned_model;
  std::vector<Value> questions;
};
// A stored outcome is the outcome itself or an object holding it as "outcome".
base::Result<ExtractOutcome> decode_stored_outcome(Value stored);

struct ConsumedDefinition {
  std::string uri;
  std::string revision;
  std::optional<std::string> message_id;
  std::string skill_md;
};
struct CatalogEntry {
  int64_t page_id = 0;
  std::string uri;
  std::string revision;
  std::string slug;
  std::string description;
  std::string skill_md;
  std::string package_id;
  std::optional<LoadedSkillRead> filesystem;
  std::vector<ConsumedDefinition> consumed;
  std::vector<std::string> current_heads;
  bool writable = false;
};
struct SkillPairInput {
  std::optional<std::string> id;
  std::string left;   // also "a", "source", "left_uri"
  std::string right;  // also "b", "target", "right_uri"
};

// ---- learning profile (skills/learning-profile.json) ----

struct Credential {
  std::string source;
  std::string provider;
};
struct Orn {
  std::string model;
  std::string endpoint;
};
struct LearningProfile {
  uint32_t schema_version = 3;
  bool enabled = false;
  std::optional<std::string> enabled_at;
  std::string provider_base_url;
  Credential credential;
  std::string model;
  std::optional<std::string> flash_model;
  Orn orn;
  std::map<std::string, std::string> targets;
  std::optional<uint32_t> max_output_tokens;
  uint32_t extract_iterations = 0;
  uint64_t provider_request_timeout_seconds = 0;
};

const RecordSpec& record_spec(const Verification*);
const RecordSpec& record_spec(const LearningProposalOp*);
const RecordSpec& record_spec(const DeletionProposal*);
const RecordSpec& record_spec(const ExtractOutcome*);
const RecordSpec& record_spec(const ConsumedDefinition*);
const RecordSpec& record_spec(const CatalogEntry*);
const RecordSpec& record_spec(const SkillPairInput*);
const RecordSpec& record_spec(const Credential*);
const RecordSpec& record_spec(const Orn*);
const RecordSpec& record_spec(const LearningProfile*);

// "blake3:" and the hex BLAKE3 of the archive's compact text: the job's input digest.
std::string archive_input_digest(const Archive& archive);

}  // namespace brisel::records
