// Identity, projects and skills contexts through the real brisel: the identity is made
// once, a repository becomes one project for all its worktrees, and a context handle is
// accepted exactly while its file, identity and project binding are the issued ones.
#include "base/process.hpp"
#include "engine/cli/tests/brisel_fixture.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace brisel::cli::testing {
namespace {

using records::Value;

Value reply_of(const Outcome& r) {
  auto v = records::parse_value(r.out);
  EXPECT_TRUE(v) << r.out << r.err;
  return v ? *v : Value();
}

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  base::process::Options o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.com"},
               {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  auto r = base::process::run(o);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
}

const std::string kCatalog = R"({"schema_version":1,"request_id":"r"})";

class SkillsContext : public BriselTest {
 protected:
  SkillsContext() { env_["BRISEL_MESH_KEY"] = std::string(64, 'a'); }
  Value init_identity() {
    auto r = run({"identity", "init", "--local"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return reply_of(r);
  }
  Value issue(const std::filesystem::path& cwd) {
    auto r = run({"skills", "context", "--cwd", cwd.string(), "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return reply_of(r);
  }
  Outcome catalog(const std::string& handle) {
    return run({"skills", "catalog", "--request-json", "-", "--context-file", handle}, kCatalog);
  }
  std::string error_message(const Outcome& r) { return reply_of(r)["error"]["message"].as_string(); }
};

TEST_F(SkillsContext, TheIdentityIsMadeOnceFromTheMeshNodeKey) {
  Value first = init_identity();
  EXPECT_EQ(first["created"], Value(true));
  EXPECT_EQ(first["display_name"], Value("tester"));
  EXPECT_EQ(first["user_id"].as_string().size(), 40u);
  EXPECT_EQ(first["user_id"].as_string().rfind("usr_", 0), 0u);
  EXPECT_EQ(first["device_id"].as_string().size(), 69u);
  auto again = run({"identity", "init", "--local", "--display-name", "other"});
  Value second = reply_of(again);
  EXPECT_EQ(second["created"], Value(false));
  EXPECT_EQ(second["user_id"], first["user_id"]);
  EXPECT_EQ(second["display_name"], Value("tester"));

  // Without a node key nothing is made.
  std::filesystem::remove(db());
  env_.erase("BRISEL_MESH_KEY");
  env_["BRISEL_QUENCHET_DIR"] = (dir() / "no-enrollment").string();
  auto none = run({"identity", "init", "--local"});
  EXPECT_EQ(none.status, 6) << none.out;
  EXPECT_EQ(reply_of(none)["error"]["code"], Value("IO_ERROR"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_local_identity"), 0);
}

TEST_F(SkillsContext, IdentityRepliesCarryTheirExitStatuses) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string code;
  } kCases[] = {
      {{"identity", "show"}, 3, "IDENTITY_REQUIRED"},
      {{"identity", "init"}, 3, "POLICY_UNSUPPORTED"},
      {{"identity", "name"}, 2, "INVALID_ARGUMENT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(reply_of(r)["error"]["code"], Value(c.code));
  }
  EXPECT_EQ(reply_of(run({"identity", "show"}))["error"]["message"], Value("no local identity initialized"));
  // USER unset and no display name: "local-owner".
  env_.erase("USER");
  auto made = run({"identity", "init", "--local"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  auto shown = run({"identity", "show"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(reply_of(shown)["display_name"], Value("local-owner"));
  EXPECT_EQ(reply_of(shown)["user_id"], reply_of(made)["user_id"]);
}

TEST_F(SkillsContext, ProjectCommands) {
  auto empty = run({"project", "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "{\"identity\":null,\"projects\":[]}\n");

  const std::string user = init_identity()["user_id"].as_string();
  const auto repo = dir() / "repo";
  std::filesystem::create_directories(repo);
  auto both = run({"project", "init", "--owner-user", user, "--owner-team", "core", "--cwd", repo.string()});
  EXPECT_EQ(both.status, 2) << both.out;
  auto team = run({"project", "init", "--owner-team", "not a team id", "--cwd", repo.string()});
  EXPECT_EQ(team.status, 3) << team.out;
  EXPECT_EQ(error_message(team),
            "team-owned projects require the verified team authority; not creatable from a local identity");

  auto made = run({"project", "init", "--owner-user", user, "--cwd", repo.string()});
  ASSERT_EQ(made.status, 0) << made.out;
  Value project = reply_of(made);
  EXPECT_EQ(project["display_name"], Value("repo"));
  const std::string id = project["project_id"].as_string();
  auto twice = run({"project", "init", "--owner-user", user, "--cwd", repo.string()});
  EXPECT_EQ(twice.status, 3);
  EXPECT_EQ(error_message(twice), "path already resolves to project " + id);
  EXPECT_EQ(reply_of(twice)["error"]["details"]["existing_project_id"], Value(id));

  auto other = run({"project", "init", "--owner-user", user, "--cwd", dir().string(), "--display-name", "aaa"});
  ASSERT_EQ(other.status, 0) << other.out;
  const std::string other_id = reply_of(other)["project_id"].as_string();
  auto bound = run({"project", "bind", "--project-id", other_id, "--cwd", repo.string()});
  EXPECT_EQ(bound.out, "{\"bound\":true,\"project_id\":\"" + other_id + "\"}\n");
  auto unknown = run({"project", "bind", "--project-id", "prj_00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.status, 4);
  auto list = reply_of(run({"project", "list"}));
  EXPECT_EQ(list["identity"], Value(user));
  ASSERT_EQ(list["projects"].as_array().size(), 2u);
  EXPECT_EQ(list["projects"].as_array()[0]["display_name"], Value("aaa"));
  EXPECT_EQ(list["projects"].as_array()[0]["bindings"], Value(2));
  EXPECT_EQ(list["projects"].as_array()[1]["bindings"], Value(0));
}

TEST_F(SkillsContext, ARepositoryIsOneProjectForAllItsWorktrees) {
  init_identity();
  const auto clone = dir() / "clone";
  std::filesystem::create_directories(clone);
  git(clone, {"init", "-q"});
  git(clone, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(clone, {"worktree", "add", "-q", (dir() / "second").string()});
  std::filesystem::create_directories(clone / "src");
  Value a = issue(clone / "src");
  Value b = issue(dir() / "second");
  ASSERT_TRUE(a["project_id"].is_string());
  EXPECT_EQ(a["project_id"], b["project_id"]);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_projects WHERE display_name='clone'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_project_repositories"), 1);

  // An inherited GIT_DIR does not change what is discovered.
  auto other = run({"skills", "context", "--cwd", (clone / "src").string()}, {}, true,
                   {{"GIT_DIR", (dir() / "nowhere").string()}});
  EXPECT_EQ(reply_of(other)["project_id"], a["project_id"]);
}

TEST_F(SkillsContext, AHandleIsAcceptedOnlyAsIssued) {
  init_identity();
  const auto work = dir() / "plain";
  std::filesystem::create_directories(work);
  Value issued = issue(work);
  EXPECT_TRUE(issued["project_id"].is_null());
  EXPECT_EQ(issued.as_object().size(), 4u);
  const std::string handle = issued["context_handle"].as_string();
  struct stat st {};
  ASSERT_EQ(::stat(handle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat contexts {};
  ASSERT_EQ(::stat((dir() / "store" / "contexts").c_str(), &contexts), 0);
  EXPECT_EQ(contexts.st_mode & 07777, 0700u);

  // Accepted: the request gets past the context to the (not yet served) catalog.
  auto accepted = catalog(handle);
  EXPECT_NE(reply_of(accepted)["error"]["code"], Value("AUTHORIZATION_REQUIRED")) << accepted.out;

  const std::string text = base::testing::read_file(handle);
  Value doc = *records::parse_value(text);
  // Members in another order with white space: the same value, still accepted.
  std::string reordered = "{ ";
  const auto& members = doc.as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    reordered += (it == members.rbegin() ? "" : ", ") + records::to_text(Value(it->first)) + ": " + records::to_text(it->second);
  reordered += " }";
  base::testing::write_file(handle, reordered);
  EXPECT_NE(reply_of(catalog(handle))["error"]["code"], Value("AUTHORIZATION_REQUIRED"));

  Value edited = doc;
  edited.set("cwd", "/");
  base::testing::write_file(handle, records::to_text(edited));
  EXPECT_EQ(error_message(catalog(handle)), "context handle differs from its issued binding");
  base::testing::write_file(handle, text);

  // Binding the directory to a project makes the older handle stale.
  const std::string user = doc["user_id"].as_string();
  ASSERT_EQ(run({"project", "init", "--owner-user", user, "--cwd", work.string()}).status, 0);
  EXPECT_EQ(error_message(catalog(handle)),
            "issued context identity or project binding is stale; issue a new skills context");
  Value fresh = issue(work);
  EXPECT_NE(fresh["context_handle"], issued["context_handle"]);
  EXPECT_TRUE(fresh["project_id"].is_string());
}

TEST_F(SkillsContext, ALinkedContextsFolderIsRefused) {
  init_identity();
  std::filesystem::create_directories(dir() / "elsewhere");
  std::filesystem::create_directory_symlink(dir() / "elsewhere", dir() / "store" / "contexts");
  auto r = run({"skills", "context", "--cwd", dir().string()});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(error_message(r), "contexts directory must be a regular directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir() / "elsewhere"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_context_handles"), 0);
}

TEST_F(SkillsContext, ContextsNeedAnIdentity) {
  auto r = run({"skills", "context", "--cwd", dir().string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(error_message(r), "no local identity; run 'brisel identity init --local' first");
}

}  // namespace
}  // namespace brisel::cli::testing
