#include "engine/records/skill_records.hpp"
#include "engine/store/identifiers.hpp"
#include "engine/store/private_fs.hpp"

#include "base/tests/temp_dir.hpp"

#include <sys/stat.h>

#include <fstream>

namespace brisel::store {
namespace {

TEST(StoreIdentifiers, UserAndProjectForms) {
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_user_id("usr_" + uuid)));
  EXPECT_EQ(std::get<SkillError>(parse_project_id("usr_" + uuid)).message, "invalid project identifier");
  for (const std::string& bad : std::vector<std::string>{"usr_123E4567-e89b-42d3-a456-426614174000", "usr_123e4567e89b42d3a456426614174000",
                                "usr_" + uuid + " ", "usr_{23e4567-e89b-42d3-a456-42661417400}"})
    EXPECT_EQ(std::get<SkillError>(parse_user_id(bad)).message, "invalid user identifier") << bad;
  for (int i = 0; i < 50; ++i) {
    const std::string id = generate_project_id();
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_project_id(id))) << id;
    EXPECT_EQ(id[18], '4');
    EXPECT_NE(std::string("89ab").find(id[23]), std::string::npos);
  }
}

// Typed, stored and received identifiers go through one checker: what try_from refuses,
// the JSON reading of a record refuses too, with the same message.
TEST(StoreIdentifiers, TryFromAndJsonReadingAgree) {
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  const struct {
    std::string text;
    bool user_ok, project_ok;
  } kCases[] = {
      {"usr_" + uuid, true, false},
      {"prj_" + uuid, false, true},
      {"usr_123E4567-e89b-42d3-a456-426614174000", false, false},
      {"prj_123e4567e89b42d3a456426614174000", false, false},
      {"usr_" + uuid + " ", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto user = UserId::try_from(c.text);
    auto project = ProjectId::try_from(c.text);
    ASSERT_EQ(std::holds_alternative<UserId>(user), c.user_ok);
    ASSERT_EQ(std::holds_alternative<ProjectId>(project), c.project_ok);
    if (c.user_ok) {
      EXPECT_EQ(std::get<UserId>(user).text, c.text);
    } else {
      const SkillError& e = std::get<SkillError>(user);
      EXPECT_EQ(e.code, SkillErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(e.message, "invalid user identifier");
    }
    if (!c.project_ok) {
      EXPECT_EQ(std::get<SkillError>(project).message, "invalid project identifier");
    }
    EXPECT_EQ(std::holds_alternative<UserId>(UserId::parse(c.text)), c.user_ok);

    auto personal = records::decode_text<records::scope::Personal>(R"({"user_id":")" + c.text + R"("})");
    ASSERT_EQ(personal.ok(), c.user_ok);
    if (!c.user_ok) {
      EXPECT_EQ(personal.error().message.rfind("INVALID_ARGUMENT: invalid user identifier at line 1", 0), 0u);
    }
    auto project_scope = records::decode_text<records::scope::Project>(R"({"project_id":")" + c.text + R"("})");
    EXPECT_EQ(project_scope.ok(), c.project_ok);
  }
  const ProjectId generated = ProjectId::generate();
  EXPECT_TRUE(std::holds_alternative<ProjectId>(ProjectId::try_from(generated.text)));
}

class StorePrivateFiles : public base::testing::TempDir {};

TEST_F(StorePrivateFiles, CreateNarrowAndLeaveAlone) {
  const auto db = dir_ / "x.db";
  ASSERT_TRUE(private_file(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(create_file(db, "other").ok());  // already exists: unchanged
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
  std::ofstream(db.string() + "-wal") << "w";
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((db.string() + "-wal").c_str(), 0664), 0);
  ASSERT_TRUE(private_file(db));
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((db.string() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-shm"));
}

}  // namespace
}  // namespace brisel::store
