// `brisel mesh allow|deny` on a real store, and what `mesh --help` lists.
#include "engine/cli/tests/brisel_fixture.hpp"

#include <gtest/gtest.h>

namespace brisel::cli::testing {
namespace {

class MeshColleagueVerbs : public BriselTest {};

TEST_F(MeshColleagueVerbs, AllowDenyAndRefusals) {
  auto r = run({"mesh", "allow", "  Ann@Example.COM "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ann@example.com may now list and deliver to this device's peer sessions.\n");
  r = run({"--json", "mesh", "deny", "ann@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"email\": \"ann@example.com\",\n  \"state\": \"denied\",\n  \"updated_at\": ", 0), 0u)
      << r.out;
  r = run({"mesh", "deny", "ann@example.com"});
  EXPECT_EQ(r.out, "ann@example.com can no longer reach this device's peer sessions.\n");

  r = run({"mesh", "allow", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not an email address: nobody\n");
  r = run({"mesh", "allow"});
  EXPECT_EQ(r.status, 2);
  r = run({"mesh"});
  EXPECT_NE(r.err.find("  trust-id   Show this enrolled Quenchet device thumbprint\n"), std::string::npos) << r.err;

  // Without an enrolled key, trust-id says where it looked.
  env_["BRISEL_QUENCHET_DIR"] = (dir() / "nowhere").string();
  r = run({"mesh", "trust-id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: No Quenchet device key: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace brisel::cli::testing
