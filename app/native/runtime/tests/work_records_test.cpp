// Verification and rejection records of the work ledger.
#include <gtest/gtest.h>

#include "app/command/command_failure.hpp"
#include "work_records.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

std::string run(bool verification, const std::string& args) {
  kc::Json v;
  std::string e;
  const bool parsed = kc::parse_json(args, v, e);
  try {
    return kc::write_json(verification ? NSR::normalizeAgentVerification(parsed ? &v : nullptr, 1700)
                                       : NSR::normalizeRejection(parsed ? &v : nullptr));
  } catch (const command::CommandFailure& f) {
    return f.what();
  }
}

TEST(NativeWorkRecords, Verification) {
  const std::string refused =
      "Moving or updating a task to done requires verification with method (command, test, manual, or parity_audit).";
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"missing", "", refused},
      {"letter case", R"({"method":"Manual"})", refused},
      {"spaces", R"({"method":" test"})", refused},
      {"bare manual", R"({"method":"manual","extra":1})", R"({"method":"manual","verifiedAt":1700,"verifier":"agent"})"},
      {"trimmed and filtered",
       R"({"method":"command","command":"  make test \n","outputSnippet":"   ","filesChecked":[""],"integration":{"targetDirectory":"d","integrationSnippet":"s","mergedCommit":""}})",
       R"({"method":"command","verifiedAt":1700,"verifier":"agent","command":"make test","filesChecked":[""],"integration":{"targetDirectory":"d","integrationSnippet":"s"}})"},
      {"incomplete integration", R"({"method":"test","filesChecked":[],"integration":{"targetDirectory":"","integrationSnippet":"s"}})",
       R"({"method":"test","verifiedAt":1700,"verifier":"agent"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(true, c.args), c.want);
  }
}

TEST(NativeWorkRecords, Rejection) {
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"blank hypothesis", R"({"hypothesis":" ","failureReason":"r","evidence":["e"]})",
       "Rejection requires non-empty hypothesis and failureReason."},
      {"blank evidence", R"({"hypothesis":"h","failureReason":"r","evidence":[" ","\n"]})",
       "Rejection requires at least one evidence entry."},
      {"defaults", R"({"hypothesis":" h ","failureReason":"r","evidence":[" ","real",""],"challengeCount":0,"x":1})",
       R"({"hypothesis":"h","failureReason":"r","evidence":["real"],"challengeCount":1,"challenger":"agent","finalAbandonment":false})"},
      {"given", R"({"hypothesis":"h","failureReason":"r","evidence":["e"],"challengeCount":3.7,"challenger":"","finalAbandonment":true})",
       R"({"hypothesis":"h","failureReason":"r","evidence":["e"],"challengeCount":3,"challenger":"","finalAbandonment":true})"},
      {"negative count", R"({"hypothesis":"h","failureReason":"r","evidence":["e"],"challengeCount":-2})",
       R"({"hypothesis":"h","failureReason":"r","evidence":["e"],"challengeCount":1,"challenger":"agent","finalAbandonment":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(false, c.args), c.want);
  }
}

}  // namespace
}  // namespace velinto::native
