// The canonical skill writer: the only code that inserts skill revisions, moves heads or
// allocates skill slots. Every change (create, full replacement, the two patch forms,
// delete, and the three resolutions) is one WriteCall that runs the same steps: scope
// authorization, the name rule, the request digest and idempotent replay, assembly of the
// new revision outside the lock (files staged as blobs), then one BEGIN IMMEDIATE
// transaction that checks the store again and commits the revision, its single head, its
// event and the stored result document together.
//
//   skills::Writer writer(db, blobs, identity);
//   auto result = writer.write(call);              // {"package_id","uri","revision",...}
//   auto again = writer.write(call);               // the same document, "replayed": true
#pragma once

#include "engine/records/skill_records.hpp"
#include "engine/skills/blob_store.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/skills/shared_authority.hpp"
#include "engine/skills/skill_uri.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::sqlite {
class Database;
}

namespace brisel::skills {

// A caller's condition on another package: it must still have exactly this one content head.
struct WriteGuard {
  SkillUri uri;
  Digest revision;
};
struct WriteGuardText {
  std::string uri;
  std::string revision;
};
// The pairs parsed in order; the first that does not parse decides the error.
SkillResult<std::vector<WriteGuard>> parse_guards(const std::vector<WriteGuardText>& pairs);

// The caller of a write: the local user and device, and the session context the call came
// from when there is one (read receipts bind to it).
struct WriterIdentity {
  LocalIdentity local;
  std::optional<std::string> context_id;
};

class Writer {
 public:
  Writer(base::sqlite::Database& db, SkillBlobStore blobs, WriterIdentity identity)
      : db_(db), blobs_(std::move(blobs)), identity_(std::move(identity)) {}

  // A write without guards.
  SkillResult<records::Value> write(const records::WriteCall& call);
  // Every guard must hold inside the write's transaction.
  SkillResult<records::Value> write_guarded(const records::WriteCall& call, const std::vector<WriteGuardText>& guards);
  // A Delete that refuses while anything but the given learning job still uses the skill.
  SkillResult<records::Value> retire_guarded(const records::WriteCall& call, const std::vector<WriteGuardText>& guards,
                                             std::string_view consumer_job);

  base::sqlite::Database& db() { return db_; }
  const SkillBlobStore& blobs() const { return blobs_; }
  const WriterIdentity& identity() const { return identity_; }

 private:
  base::sqlite::Database& db_;
  SkillBlobStore blobs_;
  WriterIdentity identity_;
};

// The shared body of the three entry points.
SkillResult<records::Value> apply_skill_write_request(Writer& writer, const records::WriteCall& call,
                                                      const std::optional<std::vector<WriteGuard>>& guards,
                                                      std::optional<std::string_view> consumer_job);

// BLAKE3 under "brisel.skill.request.v1" over the canonical JSON of the call.
SkillResult<Digest> write_request_digest(const records::WriteCall& call);

// REVISION_CONFLICT "expected_heads do not match current heads" (details: the current
// heads in the order read) unless both lists hold the same digests; repeats count.
SkillCheck expect_heads(const std::vector<std::string>& current, const std::vector<records::Blake3Digest>& expected);

// The current time as RFC 3339 with the offset written "+00:00".
std::string writer_timestamp();

}  // namespace brisel::skills
