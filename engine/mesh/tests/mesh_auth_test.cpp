#include "engine/mesh/mesh_auth.hpp"

#include <gtest/gtest.h>

namespace brisel::mesh {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

MeshAuthenticator make() { return MeshAuthenticator(*store::DeviceSigningKey::generate("P-256"), "test"); }

ChannelBinding binding(uint8_t fill) {
  ChannelBinding b{};
  b.fill(fill);
  return b;
}

// Each assertion the receiving node must refuse, and the one it accepts.
TEST(MeshAuth, ScopedAssertionsAreCheckedForNodeAudiencePurposeChannelAndReplay) {
  auto sender = make();
  auto receiver = make();
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  auto good = *sender.create_scoped_assertion(kA, kB, kMeshPurpose, binding(7));
  auto proof = receiver.verify(good, kA, kB, kMeshPurpose, binding(7), now);
  ASSERT_TRUE(proof) << proof.error().message;
  EXPECT_TRUE(proof->channel_bound);
  EXPECT_EQ(proof->thumbprint, sender.device_id());

  auto tampered = *sender.create_scoped_assertion(kA, kB, kMeshPurpose, binding(7));
  tampered.capabilities.push_back("extra");
  auto unbound = *sender.create_scoped_assertion(kA, kB, kMeshPurpose, std::nullopt);
  const struct {
    const char* name;
    store::DeviceAssertion assertion;
    std::string expected_peer;
    std::optional<ChannelBinding> local_binding;
    uint64_t at;
    std::string want;
  } kCases[] = {
      {"replayed", good, kA, binding(7), now, "was already used"},
      {"expired", *sender.create_scoped_assertion(kA, kB, kMeshPurpose, binding(7)), kA, binding(7), now + 301,
       "clock skew"},
      {"made for another node", *sender.create_scoped_assertion(kA, kC, kMeshPurpose, binding(7)), kA, binding(7), now,
       "made for"},
      {"sent by another node", *sender.create_scoped_assertion(kC, kB, kMeshPurpose, binding(7)), kA, binding(7), now,
       "bound to node"},
      {"another channel", *sender.create_scoped_assertion(kA, kB, kMeshPurpose, binding(8)), kA, binding(7), now,
       "another TLS channel"},
      {"no channel binding", unbound, kA, binding(7), now, "no channel binding"},
      {"badly signed", tampered, kA, binding(7), now, "verification failed"},
      {"other purpose", *sender.create_scoped_assertion(kA, kB, "brisel:skills", binding(7)), kA, binding(7), now,
       "lacks the capability"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = receiver.verify(c.assertion, c.expected_peer, kB, kMeshPurpose, c.local_binding, c.at);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace brisel::mesh
