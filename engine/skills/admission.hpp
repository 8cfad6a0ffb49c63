// Admission of skill events received from a peer: every event of an ordered batch is
// checked against its own signed envelope, the local store and the sharing authority,
// and the accepted ones are written into the skill tables (package, slot, revision,
// files, heads, event, public metadata, search row, catalog generation), all in one
// BEGIN IMMEDIATE transaction. The first refusal rolls the whole batch back and is
// returned. Events already stored with an identical envelope are skipped, so a batch
// may be sent again. Parents must come before their children (earlier batch or earlier
// in the same batch).
//
//   auto report = admit_remote_endorsed(db, identity, events, endorsements);
//   // {"admitted_events":2,"committed":true,"content":"not_requested"}
#pragma once

#include "engine/records/skill_records.hpp"
#include "engine/skills/endorsement.hpp"
#include "engine/skills/scope_authorization.hpp"

#include <map>
#include <string>
#include <vector>

namespace brisel::skills {

// One received event: its revision, its file manifest (content revisions only) and its
// signed envelope.
using RemoteSkillEvent = records::Event;
// Event id -> the write endorsement of the answer that carried the event.
using Endorsements = std::map<std::string, WriteEndorsement>;

// The report object: {"admitted_events": n, "committed": n > 0, "content": "not_requested"}.
SkillResult<records::Value> admit_remote_endorsed(base::sqlite::Database& db, const LocalIdentity& identity,
                                                  const std::vector<RemoteSkillEvent>& events,
                                                  const Endorsements& endorsements);
// The same with the clock given (Unix seconds).
SkillResult<records::Value> admit_remote_endorsed_at(base::sqlite::Database& db, const LocalIdentity& identity,
                                                     const std::vector<RemoteSkillEvent>& events,
                                                     const Endorsements& endorsements, int64_t now);

}  // namespace brisel::skills
