// The read verbs through the real brisel on a store whose skills the canonical writer
// made: definitions with their receipts, metadata and manifest views, byte windows of
// files, and the refusals a reader meets (another user's scope, deleted packages, bytes
// that no longer match their digest).
#include "base/process.hpp"
#include "engine/cli/tests/brisel_fixture.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/blob_store.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/skills/skill_writer.hpp"

#include <gtest/gtest.h>

namespace brisel::cli::testing {
namespace {

using records::Value;

Value reply_of(const Outcome& r) {
  auto v = records::parse_value(r.out);
  EXPECT_TRUE(v) << r.out << r.err;
  return v ? *v : Value();
}

// The BLAKE3 digest text of `bytes` as the b3sum tool computes it.
std::string b3sum(const std::string& bytes) {
  base::process::Options o;
  o.argv = {"b3sum", "--no-names"};
  o.stdin_mode = base::process::Stdio::pipe;
  auto r = base::process::run(o, std::chrono::seconds(30), bytes);
  EXPECT_TRUE(r && r->status.success()) << "b3sum is needed (scripts/bootstrap installs it)";
  return r ? "blake3:" + r->out.substr(0, 64) : "";
}

const std::string kSkillMd = "---\nname: review\ndescription: Review a change\n---\n# Review\nRead the diff.\n";
const std::string kNotes = "caf\xc3\xa9 notes\n";  // "café", a two-byte character at 3..4

class SkillsReads : public BriselTest {
 protected:
  SkillsReads() {
    env_["BRISEL_MESH_KEY"] = std::string(64, 'b');
    EXPECT_EQ(run({"identity", "init", "--local"}).status, 0);
    std::filesystem::create_directories(dir() / "work");
    handle_ = reply_of(run({"skills", "context", "--cwd", (dir() / "work").string()}))["context_handle"].as_string();
    auto s = open_store();
    auto identity = skills::load_local_identity(s.db());
    user_ = std::get<std::optional<skills::LocalIdentity>>(identity)->user_id;
    revision_ = write(s, records::mode::Create{scope(), "review", files()}, "create");
  }

  records::SkillScope scope() const { return records::scope::Personal{records::UserId{user_}}; }
  std::string uri() const { return "brisel://skills/personal/" + user_ + "/review"; }

  records::StagedSource files() {
    records::StagedSource s;
    auto add = [&](std::string path, const std::string& text, bool exec = false) {
      s.files.push_back(records::StagedFile{std::move(path), std::vector<uint8_t>(text.begin(), text.end()), exec});
    };
    add("SKILL.md", kSkillMd);
    add("docs/notes.md", kNotes);
    add("img/dot.png", std::string("\x89PNG\r\n\x1a\n", 8));
    add("scripts/run.sh", "#!/bin/sh\necho hi\n", true);
    s.source = records::source::Local{"test"};
    s.snapshot_digest = records::Blake3Digest{skills::Digest::from_raw("snapshot").text()};
    return s;
  }

  std::string write(store::BriselStore& s, records::WriteMode mode, const std::string& key) {
    auto blobs = skills::SkillBlobStore::open(db().parent_path());
    skills::Writer writer(s.db(), std::get<skills::SkillBlobStore>(blobs),
                          skills::WriterIdentity{skills::LocalIdentity{user_, device(s), ""}, {}});
    auto r = writer.write(records::WriteCall{std::move(mode), key, "test " + key});
    if (auto* e = std::get_if<skills::SkillError>(&r)) ADD_FAILURE() << e->message;
    return std::get<Value>(r)["revision"].as_string();
  }
  std::string device(store::BriselStore& s) {
    auto identity = skills::load_local_identity(s.db());
    return std::get<std::optional<skills::LocalIdentity>>(identity)->device_id;
  }

  Outcome request(const std::string& verb, const std::string& members) {
    return run({"skills", verb, "--request-json", "-", "--context-file", handle_},
               R"({"schema_version":1,"request_id":"req-7",)" + members + "}");
  }
  std::string selector(const std::string& uri) { return R"("selector":{"uri":")" + uri + R"("})"; }

  std::string handle_, user_, revision_;
};

TEST_F(SkillsReads, GetAnswersTheDefinitionAndRecordsOneReceipt) {
  auto r = request("get", selector(uri()));
  ASSERT_EQ(r.status, 0) << r.out;
  Value reply = reply_of(r);
  EXPECT_EQ(reply["request_id"], Value("req-7"));
  EXPECT_EQ(reply["ok"], Value(true));
  const Value& result = reply["result"];
  EXPECT_EQ(result["content"]["text"], Value(kSkillMd));
  EXPECT_EQ(result["content"]["digest"], Value(b3sum(kSkillMd)));
  EXPECT_EQ(result["revision"], Value(revision_));
  EXPECT_EQ(result["uri"], Value(uri()));
  EXPECT_EQ(result["authorization_state"], Value("valid"));
  EXPECT_EQ(result["read_receipt_id"].as_string().size(), 44u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_read_receipts"), 1);

  auto metadata = reply_of(request("get", selector(uri()) + R"(,"view":"metadata")"))["result"]["summary"];
  EXPECT_EQ(metadata["state"], Value("active"));
  EXPECT_EQ(metadata["slug"], Value("review"));
  EXPECT_EQ(metadata["description"], Value("Review a change"));
  EXPECT_EQ(metadata["derivation_state"], Value("queued"));
  auto manifest = reply_of(request("get", selector(uri()) + R"(,"view":"manifest")"))["result"]["manifest"];
  ASSERT_EQ(manifest["files"].as_array().size(), 4u);
  EXPECT_EQ(manifest["files"].as_array()[0]["path"], Value("SKILL.md"));
  EXPECT_EQ(manifest["files"].as_array()[3]["executable"], Value(true));
  EXPECT_EQ(manifest["total_bytes"], Value(kSkillMd.size() + kNotes.size() + 8 + 18));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM skill_read_receipts"), 1) << "only definitions leave receipts";

  auto overview = request("get", selector(uri()) + R"(,"view":"overview")");
  EXPECT_EQ(overview.status, 8);
  EXPECT_EQ(reply_of(overview)["error"]["code"], Value("INDEX_NOT_READY"));
}

TEST_F(SkillsReads, CatalogListsTheReadableSkills) {
  auto r = request("catalog", R"("limit":5)");
  ASSERT_EQ(r.status, 0) << r.out;
  const Value result = reply_of(r)["result"];
  ASSERT_EQ(result["items"].as_array().size(), 1u);
  EXPECT_EQ(result["items"].as_array()[0]["uri"], Value(uri()));
  EXPECT_EQ(result["items"].as_array()[0]["shadowed"], Value::array());
  EXPECT_TRUE(result["next_cursor"].is_null());
  EXPECT_EQ(result["total"], Value(1));
  auto stale = request("catalog", R"("cursor":"eyJmaW5nZXJwcmludCI6IngiLCJvZmZzZXQiOjF9")");
  EXPECT_EQ(stale.status, 5);
  EXPECT_EQ(reply_of(stale)["error"]["message"], Value("cursor no longer matches query, context or catalog generation"));
}

TEST_F(SkillsReads, StatusOfAPackageAndOfAJob) {
  auto r = request("status", selector(uri()));
  ASSERT_EQ(r.status, 0) << r.out;
  const Value result = reply_of(r)["result"];
  EXPECT_EQ(result["state"], Value("active"));
  EXPECT_EQ(result["heads"], Value(Value::Array{Value(revision_)}));
  EXPECT_EQ(result["uri"], Value(uri()));
  EXPECT_EQ(static_cast<int64_t>(result["derivatives"].as_array().size()),
            query_int("SELECT COUNT(*) FROM skill_derivatives"));

  auto none = request("status", R"("job_id":"job_missing")");
  EXPECT_EQ(none.status, 4);
  EXPECT_EQ(reply_of(none)["error"]["message"], Value("job not found"));
  {
    auto s = open_store();
    ASSERT_TRUE(s.db().exec("INSERT INTO skill_outbox(job_id,package_id,revision_digest,kind,state,attempts,error_json,"
                            "created_at,updated_at) SELECT 'job_t',package_id,?1,'derivatives','failed',3,"
                            "'{\"code\":\"X\"}','t','t' FROM skill_packages LIMIT 1",
                            revision_));
  }
  auto job = reply_of(request("status", R"("job_id":"job_t")"))["result"];
  EXPECT_EQ(job["state"], Value("failed"));
  EXPECT_EQ(job["attempts"], Value(3));
  EXPECT_EQ(job["error"], Value(R"({"code":"X"})")) << "the stored error stays text";
}

TEST_F(SkillsReads, FileWindows) {
  const struct {
    const char* name;
    std::string members;
    std::string data, encoding;
    bool truncated;
  } kCases[] = {
      {"whole text", R"("path":"docs/notes.md")", kNotes, "utf8", false},
      {"window cutting a character", R"("path":"docs/notes.md","length_bytes":4)", "Y2Fmww==", "base64", true},
      {"empty window at the end", R"("path":"docs/notes.md","offset_bytes":)" + std::to_string(kNotes.size()), "",
       "utf8", false},
      {"image", R"("path":"img/dot.png")", "iVBORw0KGgo=", "base64", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = request("file", selector(uri()) + "," + c.members);
    ASSERT_EQ(r.status, 0) << r.out;
    const Value result = reply_of(r)["result"];
    EXPECT_EQ(result["data"], Value(c.data));
    EXPECT_EQ(result["encoding"], Value(c.encoding));
    EXPECT_EQ(result["truncated"], Value(c.truncated));
  }
  auto past = request("file", selector(uri()) + R"(,"path":"docs/notes.md","offset_bytes":99)");
  EXPECT_EQ(reply_of(past)["error"]["message"], Value("offset beyond file end"));
  auto missing = request("file", selector(uri()) + R"(,"path":"docs/other.md")");
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(reply_of(missing)["error"]["message"], Value("path is not in this revision's manifest"));
}

TEST_F(SkillsReads, Refusals) {
  const std::string stranger = "brisel://skills/personal/usr_00000000-0000-4000-8000-00000000beef/review";
  auto foreign = request("get", selector(stranger));
  EXPECT_EQ(foreign.status, 3);
  EXPECT_EQ(reply_of(foreign)["error"]["message"], Value("scope not authorized for this identity"));
  auto absent = request("get", selector("brisel://skills/personal/" + user_ + "/absent"));
  EXPECT_EQ(absent.status, 4);
  EXPECT_EQ(reply_of(absent)["error"]["message"], Value("skill package not found"));

  // A blob whose bytes changed on disk is refused, not served.
  const auto blob = db().parent_path() / "skills" / "blobs" / b3sum(kNotes).substr(7, 2) / b3sum(kNotes).substr(7);
  ASSERT_TRUE(std::filesystem::exists(blob)) << blob;
  std::filesystem::permissions(blob, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  base::testing::write_file(blob, "tampered");
  auto tampered = request("file", selector(uri()) + R"(,"path":"docs/notes.md")");
  EXPECT_EQ(tampered.status, 5) << tampered.out;
  EXPECT_EQ(reply_of(tampered)["error"]["code"], Value("MATERIALIZATION_TAMPERED"));

  auto s = open_store();
  const std::string tombstone =
      write(s, records::mode::Delete{scope(), "review", {records::Blake3Digest{revision_}}}, "delete");
  auto deleted = request("get", selector(uri()));
  EXPECT_EQ(deleted.status, 4);
  EXPECT_EQ(reply_of(deleted)["error"]["message"], Value("package is deleted"));
  auto explicit_tombstone = request("get", selector(uri() + "/revisions/" + tombstone));
  EXPECT_EQ(reply_of(explicit_tombstone)["error"]["message"], Value("revision is a tombstone"));
  auto old = request("get", selector(uri() + "/revisions/" + revision_) + R"(,"view":"manifest")");
  EXPECT_EQ(old.status, 0) << "an explicit content revision stays readable";
}

}  // namespace
}  // namespace brisel::cli::testing
