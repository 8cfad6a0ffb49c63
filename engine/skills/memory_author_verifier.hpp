// The author check of replicated memory events: the event's author key signed
// "brisel-memory-event-v1", NUL, the scope, NUL, the event id, and the grant it carries,
// issued by the sharing authority this device is bound to and bound to that key, lets
// its user replicate or publish to the team at the event's time.
//
//   auto verifier = skills::open_memory_author_verifier(store.db());   // null: no binding
//   store::receive_memory_batch(store, peer, "team:core", batch, verifier->get());
#pragma once

#include "engine/skills/shared_authority.hpp"
#include "engine/store/memory_apply.hpp"

#include <memory>

namespace brisel::skills {

class SharedAuthorityVerifier : public store::MemoryAuthorVerifier {
 public:
  SharedAuthorityVerifier(std::string issuer, records::Value keys) : issuer_(std::move(issuer)), keys_(std::move(keys)) {}
  std::variant<store::VerifiedAuthor, std::string> verify(std::string_view scope, const records::EventRecord& event,
                                                          int64_t now_seconds) override;

 private:
  std::string issuer_;
  records::Value keys_;  // the authority's public keys, each with its "kid"
};

// Null when this device has no shared binding; the authority's failure otherwise
// ("memory event authors cannot be checked: {code}: {message}" as the caller words it).
SkillResult<std::unique_ptr<SharedAuthorityVerifier>> open_memory_author_verifier(base::sqlite::Database& db);

}  // namespace brisel::skills
