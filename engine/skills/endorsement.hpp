// The write endorsement of a peer answer: the scope's current writer vouches for the
// events it handed over, standing in for their authors' current write authority.
// The answer must carry the writer's signature over its envelope, made with the key of
// the writer's device assertion, and the writer's grant must cover read, replicate and
// write on the event's scope now.
//
//   WriteEndorsement e{scope, signed_result, {"blake3:..."}};
//   if (auto refused = verify_write_endorsement(e, db, event, now)) return *refused;
#pragma once

#include "engine/skills/canonical_json.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/revision_digest.hpp"

#include <string>
#include <vector>

namespace brisel::skills {

struct WriteEndorsement {
  records::SkillScope scope;           // the scope of the request that was answered
  records::Value signed_result;        // the answer as signed: {"envelope": {...}, "signature": "..."}
  std::vector<std::string> event_ids;  // the endorsed ids of a batch answer, in batch order
};

SkillCheck verify_write_endorsement(const WriteEndorsement& endorsement, base::sqlite::Database& db,
                                    const records::Event& event, int64_t now);

}  // namespace brisel::skills
