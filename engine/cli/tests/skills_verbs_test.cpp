// `brisel skills <verb>` through the real executable: one JSON line and the exit status
// of the error's code; malformed requests, oversized input and refused context files
// change nothing on disk.
#include "engine/cli/tests/brisel_fixture.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::cli::testing {
namespace {

using records::Value;

Value parse_reply(const Outcome& r) {
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  auto v = records::parse_value(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : Value();
}

class SkillsVerbs : public BriselTest {
 protected:
  // `brisel skills <verb> --request-json -` with `args` after it.
  Outcome skills(const std::string& verb, std::string_view input, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"skills", verb, "--request-json", "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
  }
  void expect_error(const Outcome& r, int status, std::string_view code, std::string_view message) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    Value reply = parse_reply(r);
    EXPECT_EQ(reply["ok"], Value(false));
    EXPECT_TRUE(reply["request_id"].is_null());
    EXPECT_EQ(reply["schema_version"], Value(1));
    EXPECT_EQ(reply["error"]["code"], Value(code));
    EXPECT_EQ(reply["error"]["message"], Value(message));
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
};

const std::string kCatalog = R"({"schema_version":1,"request_id":"req-1"})";

TEST_F(SkillsVerbs, MalformedRequestsAreRefusedWithTheirStatusAndCreateNothing) {
  const struct {
    const char* name;
    std::string verb, input;
    std::vector<std::string> args;
    int status;
    const char* code;
    std::string message;
  } kCases[] = {
      {"unknown member", "get", R"({"schema_version":1,"request_id":"r","extra":1})", {}, 2, "INVALID_ARGUMENT",
       "unknown request key 'extra'"},
      {"wrong range", "catalog", R"({"schema_version":1,"request_id":"r","limit":500})", {}, 2, "INVALID_ARGUMENT",
       "'limit' is outside 1..100"},
      {"bad path", "patch",
       R"({"schema_version":1,"request_id":"r","operations":[{"op":"remove_file","path":"../etc/passwd"}]})", {}, 2,
       "PATH_INVALID", "dot segments are not allowed"},
      {"file segment with an encoded slash", "file",
       R"({"schema_version":1,"request_id":"r","selector":{"uri":"brisel://skills/team/core/a/files/x%2Fy"}})", {}, 2,
       "INVALID_URI", ""},
      {"empty stdin", "catalog", "", {}, 2, "INVALID_ARGUMENT", ""},
      {"unknown verb", "frobnicate", kCatalog, {}, 2, "INVALID_ARGUMENT", "unknown skills verb 'frobnicate'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = skills(c.verb, c.input, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    Value reply = parse_reply(r);
    EXPECT_EQ(reply["error"]["code"], Value(c.code));
    if (!c.message.empty()) {
      EXPECT_EQ(reply["error"]["message"], Value(c.message));
    }
    EXPECT_FALSE(std::filesystem::exists(db())) << "a refused request created the store";
  }
  auto r = run({"skills", "catalog", "--request-json", "request.json"}, kCatalog);
  expect_error(r, 2, "INVALID_ARGUMENT", "--request-json must read the request document from stdin ('-')");
}

TEST_F(SkillsVerbs, StandardInputIsLimitedTo32MiB) {
  // Exactly 32 MiB of valid JSON is read (and then needs a context); one byte more is refused.
  std::string exact = kCatalog;
  exact.insert(exact.size() - 1, std::string(33554432 - kCatalog.size(), ' '));
  ASSERT_EQ(exact.size(), 33554432u);
  expect_error(skills("catalog", exact), 3, "IDENTITY_REQUIRED", "--context-file is required for this request");
  expect_error(skills("catalog", exact + " "), 2, "LIMIT_EXCEEDED", "request exceeds 32 MiB");
}

TEST_F(SkillsVerbs, ContextFilesAreCheckedBeforeAnythingIsServed) {
  expect_error(skills("catalog", kCatalog), 3, "IDENTITY_REQUIRED", "--context-file is required for this request");
  expect_error(skills("deactivate", R"({"schema_version":1,"request_id":"r","load_id":"load_1"})"), 3,
               "IDENTITY_REQUIRED", "--context-file is required");

  const auto handle = dir() / "handle.json";
  const std::string text = R"({"context_id":"0f0e0d0c-0b0a-4908-8706-050403020100","cwd":"/"})";
  std::ofstream(handle) << text;
  ::chmod(handle.c_str(), 0644);
  expect_error(skills("catalog", kCatalog, {"--context-file", handle.string()}), 3, "AUTHORIZATION_REQUIRED",
               "context file must be an issued regular owner-only 0600 handle");

  ::chmod(handle.c_str(), 0600);
  const auto link = dir() / "link.json";
  std::filesystem::create_symlink(handle, link);
  auto linked = skills("catalog", kCatalog, {"--context-file", link.string()});
  EXPECT_EQ(linked.status, 3);
  EXPECT_EQ(parse_reply(linked)["error"]["message"].as_string().rfind("context file cannot be opened: ", 0), 0u);

  expect_error(skills("catalog", kCatalog, {"--context-file", handle.string()}), 3, "AUTHORIZATION_REQUIRED",
               "context handle was not issued by this store");

  if (::geteuid() == 0) {
    // Only root can hand a file to another user; the engine refuses to act on it.
    ASSERT_EQ(::chown(handle.c_str(), 65534, 65534), 0);
    expect_error(skills("catalog", kCatalog, {"--context-file", handle.string()}), 3, "AUTHORIZATION_REQUIRED",
                 "context file must be an issued regular owner-only 0600 handle");
  }
}

TEST_F(SkillsVerbs, SharingVerbsAnswerThatThisBuildHasNoSharing) {
  const std::string scope = R"("scope":{"kind":"team","team_id":"core"})";
  expect_error(skills("sync", R"({"schema_version":1,"request_id":"r","peer":"p",)" + scope + "}"), 3,
               "PROTOCOL_UNSUPPORTED", "skills sync needs skill sharing, which this build does not have");
  expect_error(skills("native-snapshot", R"({"schema_version":1,"request_id":"r"})"), 3, "PROTOCOL_UNSUPPORTED",
               "skills native-snapshot needs skill sharing, which this build does not have");
}

TEST_F(SkillsVerbs, HelpNamesTheVerbs) {
  auto r = run({"skills", "--help"}, {}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--request-json -"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brisel::cli::testing
