// Checks of a skill event received from a peer that stand before admission: whether its
// revision may be shared at all, and whether its envelope was signed by a device that
// held a grant for the event's scope when the event was made.
//
// The shared members of an envelope: "author_key" (the author's public JWK),
// "signature_scheme" ("ES256"/"ES384" by the key's curve), "signature" (base64url of the
// device signature over the event id text), "grant" (the author's grant token),
// "grant_id" (its jti), "acl_epoch", "author_user_id" ("usr_" + the grant's subject) and
// "author_device_id" (the key's thumbprint). The event id is the digest of the envelope
// with "event_id" and "signature" set to null.
//
//   auto author = verify_remote_skill_event(event.envelope, event, authority, now);
#pragma once

#include "engine/skills/canonical_json.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/revision_digest.hpp"

namespace brisel::skills {

// AUTHORIZATION_REQUIRED "shared revision contains private provenance" unless the
// revision is a shared local update or deletion, or a learned update without a session.
SkillCheck check_shared_revision_provenance(const records::PackageRevision& revision);

struct VerifiedAuthor {
  std::string user_id;     // "usr_" + the grant's subject
  std::string device_jkt;  // thumbprint of the author key
  SkillGrantClaims grant;  // verified at the event's time
  int64_t event_time = 0;  // observed_at in Unix seconds
};

// Events dated more than this many seconds after now are refused.
inline constexpr int64_t kEventFutureSkewSeconds = 300;

SkillResult<VerifiedAuthor> verify_remote_skill_event(const records::Value& envelope, const records::Event& event,
                                                      const SharedAuthority& authority, int64_t now);

}  // namespace brisel::skills
