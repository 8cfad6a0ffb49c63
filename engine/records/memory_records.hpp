// Records of the engine's memory: mutations (event payloads), batch edits, consolidation
// plans and operations, calibration and maintenance reports, recall views and search
// hits, replication requests and pages, grounding, and skill sharing policies.
//
//   std::string payload = records::encode_text(mutation);     // the event's payload
//   auto ops = records::decode_text<std::vector<MemoryOperation>>(batch_json);
#pragma once

#include "engine/records/codec.hpp"
#include "engine/records/mesh_records.hpp"
#include "engine/records/skill_records.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::records {

struct Mutation {
  uint8_t replication_version = 1;
  std::string entity;
  std::optional<std::string> content;
  std::vector<std::string> tags;
  std::optional<std::string> title;
  std::optional<std::string> frontmatter;
  friend bool operator==(const Mutation&, const Mutation&) = default;
};
const RecordSpec& record_spec(const Mutation*);

namespace memory_op {
struct Replace {
  std::string target;  // also read as "uri"
  int64_t id = 0;
  std::string content;
};
struct Remove {
  std::string target;
  int64_t id = 0;
};
const RecordSpec& record_spec(const Replace*);
const RecordSpec& record_spec(const Remove*);
}  // namespace memory_op
using MemoryOperationVariant = std::variant<memory_op::Replace, memory_op::Remove>;
struct MemoryOperation : MemoryOperationVariant {
  using MemoryOperationVariant::MemoryOperationVariant;
  MemoryOperation() = default;
};
const EnumSpec& enum_spec(const MemoryOperation*);

struct MemoryBatch {
  std::vector<EventRecord> events;
  int64_t next_cursor = 0;
  int64_t floor = 0;
  bool has_more = false;
};
const RecordSpec& record_spec(const MemoryBatch*);

// One consolidation step.
struct Operation {
  std::string op;
  std::vector<int64_t> ids;
  std::optional<std::string> content;
  std::vector<std::string> contents;
  std::optional<std::string> reason;
  std::vector<int64_t> by;
  friend bool operator==(const Operation&, const Operation&) = default;
};
const RecordSpec& record_spec(const Operation*);

struct Original {
  int64_t id = 0;
  std::string content;
  int64_t updated_at = 0;
  std::optional<std::string> topic;
  std::optional<std::string> uri;
};
const RecordSpec& record_spec(const Original*);

struct Plan {
  std::string kind;
  std::string name;
  std::vector<Original> originals;
  std::vector<Operation> operations;
};
const RecordSpec& record_spec(const Plan*);

namespace memory {
// One memory entry as consolidation handles it (written only).
struct Entry {
  int64_t id = 0;
  std::string uri;
  std::string content;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
};
const RecordSpec& record_spec(const Entry*);
}  // namespace memory

// ---- calibration and maintenance reports ----

struct BandSummary {
  float min_cos = 0;
  float max_cos = 0;
  Usize total;
  Usize actionable;
  Usize duplicates;
  Usize supersedes;
  Usize partial_overlaps;
};
struct CalibrationReport {
  std::string space_id;
  Usize sampled_pairs;
  Usize classified_pairs;
  std::string tier_used;
  float recommended_cosine_floor = 0;
  std::vector<BandSummary> bands;
  int64_t calibrated_at = 0;
};
struct DreamReport {
  bool dry_run = false;
  std::string space_id;
  float cosine_floor = 0;
  uint64_t buckets_scanned = 0, pairs_evaluated = 0, duplicates_removed = 0, superseded_replaced = 0,
           superseded_removed = 0, agents_md_pruned = 0, trivia_pruned = 0, blobs_split = 0,
           split_rejected_token_check = 0, total_mutations_applied = 0, before_rows = 0, after_rows = 0;
};
struct Footprint {
  uint64_t database_bytes = 0, sqlite_bytes = 0, archive_bytes = 0, total_bytes = 0;
  bool over_budget = false;
};
struct Collected {
  uint64_t jobs = 0, receipts = 0, call_bodies = 0, archive_files = 0;
};
struct LintFinding {
  std::string severity;
  std::string rule;
  std::string message;
};
const RecordSpec& record_spec(const BandSummary*);
const RecordSpec& record_spec(const CalibrationReport*);
const RecordSpec& record_spec(const DreamReport*);
const RecordSpec& record_spec(const Footprint*);
const RecordSpec& record_spec(const Collected*);
const RecordSpec& record_spec(const LintFinding*);

// ---- recall views and search hits (written only) ----

struct UserMemory {
  int64_t id = 0;
  std::string user_id, content;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
};
struct GlobalMemory {
  int64_t id = 0;
  std::string topic, content;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
};
struct ProjectMemory {
  int64_t id = 0;
  std::string repo, content;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
};
struct SkillRecord {
  int64_t id = 0;
  std::string name, description, scope, project, when_to_use;
  std::vector<std::string> required_capabilities, procedure_steps, pitfalls, verification_steps;
  int64_t updated_at = 0;
};
struct VaultNote {
  int64_t id = 0;
  std::string category, slug, title, content_md, frontmatter_json;
  int64_t updated_at = 0;
};
namespace recall {
struct User {
  std::string id;
  std::vector<UserMemory> memories;
};
struct Memory {
  std::string topic;
  std::vector<GlobalMemory> memories;
};
struct Project {
  std::string repo;
  std::vector<ProjectMemory> memories;
};
struct Skill {
  SkillRecord skill;
};
struct Vault {
  VaultNote note;
};
struct Team {
  std::string channel;
  std::vector<TeamMessage> messages;
};
const RecordSpec& record_spec(const User*);
const RecordSpec& record_spec(const Memory*);
const RecordSpec& record_spec(const Project*);
const RecordSpec& record_spec(const Skill*);
const RecordSpec& record_spec(const Vault*);
const RecordSpec& record_spec(const Team*);
}  // namespace recall
using RecallResultVariant =
    std::variant<recall::User, recall::Memory, recall::Project, recall::Skill, recall::Vault, recall::Team>;
struct RecallResult : RecallResultVariant {
  using RecallResultVariant::RecallResultVariant;
  RecallResult() = default;
};
const EnumSpec& enum_spec(const RecallResult*);

struct SearchHit {
  std::optional<int64_t> id;
  std::string uri, title, snippet;
  int64_t timestamp = 0;
};
struct SessionSearchHit {
  std::string session_id, session_file, project, role, snippet;
  int64_t timestamp = 0;
};
const RecordSpec& record_spec(const UserMemory*);
const RecordSpec& record_spec(const GlobalMemory*);
const RecordSpec& record_spec(const ProjectMemory*);
const RecordSpec& record_spec(const SkillRecord*);
const RecordSpec& record_spec(const VaultNote*);
const RecordSpec& record_spec(const SearchHit*);
const RecordSpec& record_spec(const SessionSearchHit*);

// ---- replication requests ----

namespace request {
struct MemorySync {
  SkillScope scope;
  uint64_t since_cursor = 0;
};
struct MemoryPush {
  SkillScope scope;
  std::vector<EventRecord> events;
};
struct Frontier {
  SkillScope scope;
};
struct Event {
  SkillScope scope;
  std::string event_id;
};
struct Events {
  SkillScope scope;
  std::vector<std::string> event_ids;
};
struct File {
  SkillScope scope;
  std::string package_id, revision, path, digest;
  uint64_t offset = 0;
};
const RecordSpec& record_spec(const MemorySync*);
const RecordSpec& record_spec(const MemoryPush*);
const RecordSpec& record_spec(const Frontier*);
const RecordSpec& record_spec(const Event*);
const RecordSpec& record_spec(const Events*);
const RecordSpec& record_spec(const File*);
}  // namespace request
using RequestVariant = std::variant<request::MemorySync, request::MemoryPush, request::Frontier, request::Event,
                                    request::Events, request::File>;
// A memory replication request between team peers, tagged by "op".
struct Request : RequestVariant {
  using RequestVariant::RequestVariant;
  Request() = default;
};
const EnumSpec& enum_spec(const Request*);

// ---- grounding ----

struct GroundingRequest {
  std::optional<std::string> cwd, repo, user, task;
  uint64_t budget_chars = 4000;
  bool local_only = false;
};
struct GroundingResponse {
  std::optional<std::string> text;
  std::string repo, user;
  std::optional<std::string> space_id;
  uint64_t project_admitted = 0, project_total = 0, user_admitted = 0, user_total = 0, global_admitted = 0,
           global_total = 0, topics_shown = 0;
};
const RecordSpec& record_spec(const GroundingRequest*);
const RecordSpec& record_spec(const GroundingResponse*);

// ---- skill sharing policy ----

struct Policy {
  std::string id;
  std::string owner_user_id;
  std::string scope_grant_reference;
  std::vector<SkillScope> source_scopes;
  SkillScope target_scope;
  std::vector<std::string> allowed_slugs;
  std::string mode;
  int64_t expires_at = 0;
  bool include_provenance = false;
  bool allow_private_source = false;
  uint64_t policy_revision = 0;
};
const RecordSpec& record_spec(const Policy*);

}  // namespace brisel::records
