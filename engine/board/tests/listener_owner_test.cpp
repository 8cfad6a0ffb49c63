#include "engine/board/listener_owner.hpp"
#include "engine/board/owner_probes.hpp"
#include "engine/board/tests/board_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace brisel::board {
namespace {

using namespace testing;
using records::board::Identity;
using records::board::OwnerPhase;

class ListenerOwnerTest : public BoardDirTest {
 protected:
  std::optional<LockFile> custody_;

  // Points the fixture at another board folder (one per case of a table), with no
  // custody lock held yet.
  void use_board_dir(const fs::path& dir) {
    dir_ = dir;
    sock_ = dir_ / "board.sock";
    record_ = dir_ / "listener.owner.json";
    lock_ = dir_ / "listener.lock";
    custody_.reset();
  }

  base::Result<OwnedListener> claim() {
    if (!custody_) {
      auto c = open_custody_lock(dir_);
      if (!c) return c.error();
      custody_.emplace(std::move(*c));
    }
    return ListenerOwner::bind(dir_, *custody_);
  }

  // The board folder with an unheld "listener.lock" whose identity a record can name.
  FileIdentity make_lock_file(std::string_view content = "") {
    make_dir();
    write_with_mode(lock_, content, 0600);
    return lstat_identity(lock_);
  }

  // A record of an owner whose process has ended.
  Owner dead_owner(const FileIdentity& lock, std::optional<FileIdentity> socket) {
    Owner o;
    o.generation = base::Uuid::v4();
    o.pid = dead_pid();
    o.processStart = "Thu Dec 17 00:00:00 2026";
    o.uid = ::geteuid();
    o.socketPath.path = sock_.string();
    o.listenerLock = Identity{lock.device, lock.inode};
    o.phase = socket ? OwnerPhase::bound : OwnerPhase::prepared;
    if (socket) o.socket = Identity{socket->device, socket->inode};
    return o;
  }

  void write_record(const Owner& o) { write_with_mode(record_, *records::board::encode_owner_text(o), 0600); }

  // Checks a successful claim against what is on disk.
  void expect_owned(const OwnedListener& owned) {
    EXPECT_EQ(owned.record.phase, OwnerPhase::bound);
    EXPECT_EQ(owned.record.pid, static_cast<uint32_t>(::getpid()));
    const FileIdentity sock = lstat_identity(sock_);
    ASSERT_TRUE(owned.record.socket.has_value());
    EXPECT_EQ(owned.record.socket->inode, sock.inode);
    EXPECT_EQ(lstat_mode(sock_), 0600u);
    auto on_disk = verify_board_socket_ownership(record_, sock_, owned.listener_lock.identity);
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().message;
    EXPECT_EQ(*on_disk, owned.record);
    EXPECT_TRUE(accepts_connections(sock_));
  }
};

TEST_F(ListenerOwnerTest, FreshDirectoryIsBoundAndTheHeldLockRefusesASecondClaimFromThisProcess) {
  auto owned = claim();
  ASSERT_TRUE(owned.ok()) << owned.error().message;
  expect_owned(*owned);
  EXPECT_EQ(lstat_mode(dir_), 0700u);
  EXPECT_EQ(owned->record.generation.version(), 4);
  EXPECT_EQ(base::testing::read_file(record_).front(), '{');

  auto again = claim();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message.rfind("Board exclusive lock ", 0), 0u) << again.error().message;
  EXPECT_EQ(lstat_identity(sock_).inode, owned->record.socket->inode);
}

TEST_F(ListenerOwnerTest, SocketOfAnOwnerKilledWithSigkillIsTakenOver) {
  Claimant first("claim", dir_);
  first.go();
  const std::string line = first.line();
  ASSERT_EQ(line.rfind("bound ", 0), 0u) << line;
  auto before = records::decode_text<Owner>(base::testing::read_file(record_));
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->pid, static_cast<uint32_t>(first.pid()));
  first.kill_hard();
  ASSERT_TRUE(fs::exists(fs::symlink_status(sock_)));  // the stale socket stays behind

  auto owned = claim();
  ASSERT_TRUE(owned.ok()) << owned.error().message;
  expect_owned(*owned);
  EXPECT_NE(owned->record.generation, before->generation);
}

TEST_F(ListenerOwnerTest, SocketWithALiveListenerIsRefusedAndLeftAsItWas) {
  for (bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "dead owner recorded" : "no record");
    base::testing::ScopedTempDir root("board-live");
    use_board_dir(root / "board");
    const FileIdentity lock = make_lock_file();
    Claimant listener("listen", sock_);
    listener.go();
    ASSERT_EQ(listener.line(), "listening");
    const FileIdentity live = lstat_identity(sock_);
    if (with_record) write_record(dead_owner(lock, live));
    const std::string record_before = base::testing::read_file(record_);

    auto owned = claim();
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error().message, "Board socket has a live kernel listener; cleanup refused");
    EXPECT_EQ(lstat_identity(sock_), live);
    EXPECT_TRUE(accepts_connections(sock_));
    EXPECT_EQ(base::testing::read_file(record_), record_before);
  }
}

TEST_F(ListenerOwnerTest, FourRacingProcessesLeaveExactlyOneOwner) {
  std::vector<std::unique_ptr<Claimant>> racers;
  for (int i = 0; i < 4; ++i) racers.push_back(std::make_unique<Claimant>("claim", dir_));
  for (auto& r : racers) r->go();
  int winners = 0;
  pid_t winner = 0;
  for (auto& r : racers) {
    const std::string line = r->line();
    if (line.rfind("bound ", 0) == 0) {
      ++winners;
      winner = r->pid();
    } else {
      EXPECT_EQ(line.rfind("error Board exclusive lock ", 0), 0u) << line;
    }
  }
  ASSERT_EQ(winners, 1);
  auto record = records::decode_text<Owner>(base::testing::read_file(record_));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->pid, static_cast<uint32_t>(winner));
  EXPECT_EQ(record->phase, OwnerPhase::bound);
  EXPECT_TRUE(accepts_connections(sock_));
}

TEST_F(ListenerOwnerTest, OlderOwnerRecordInTheLockFileIsMigratedWithItsEvidence) {
  const std::string older = R"({"schemaVersion":2,"pid":)" + std::to_string(dead_pid()) +
                            R"(,"processStart":"Wed Dec 16 09:00:00 2026"})";
  const struct {
    const char* name;
    std::string lock_content;
    bool stale_socket;
    const char* cause;  // nullptr: no evidence is written
  } kCases[] = {
      {"older record and stale socket", older, true, "LegacyOwnerMigration"},
      {"older record, no socket", older, false, "LegacyOwnerMigration"},
      {"empty lock file and stale socket", "", true, "LegacyEmptyOwnerRecord"},
      {"empty lock file, no socket", "", false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedTempDir root("board-legacy");
    use_board_dir(root / "board");
    const FileIdentity lock = make_lock_file(c.lock_content);
    std::optional<FileIdentity> stale;
    if (c.stale_socket) stale = make_stale_socket(sock_);

    auto owned = claim();
    ASSERT_TRUE(owned.ok()) << owned.error().message;
    expect_owned(*owned);
    const fs::path evidence_path = dir_ / "listener.legacy-failure.json";
    if (!c.cause) {
      EXPECT_FALSE(fs::exists(evidence_path));
      continue;
    }
    EXPECT_EQ(lstat_mode(evidence_path), 0600u);
    auto evidence = boost::json::parse(base::testing::read_file(evidence_path)).as_object();
    EXPECT_EQ(evidence.at("schemaVersion"), 1);
    EXPECT_EQ(evidence.at("cause"), c.cause);
    std::string bytes;
    for (const auto& b : evidence.at("originalBytes").as_array()) bytes.push_back(static_cast<char>(b.as_int64()));
    EXPECT_EQ(bytes, c.lock_content);
    if (c.lock_content.empty()) {
      EXPECT_EQ(evidence.at("originalError"),
                "Socket ownership record unresolved: EOF while parsing a value at line 1 column 0");
    } else {
      EXPECT_TRUE(evidence.at("originalError").is_null());
    }
    EXPECT_EQ(evidence.at("listenerLock").at("inode").to_number<uint64_t>(), lock.inode);
    if (stale) {
      EXPECT_EQ(evidence.at("socket").at("inode").to_number<uint64_t>(), stale->inode);
    } else {
      EXPECT_TRUE(evidence.at("socket").is_null());
    }
    for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(ListenerOwnerTest, OlderOwnerRecordsThatCannotBeTakenOverAreRefused) {
  const std::string self_start = *read_process_start_time(static_cast<uint32_t>(::getpid()));
  const std::string current_form =
      R"({"schemaVersion":3,"generation":"6f1c8d3e-8a4b-4c2d-9e1f-0a1b2c3d4e5f","pid":7,"processStart":"x",)"
      R"("uid":1,"socketPath":"/b","listenerLock":{"device":1,"inode":2},"phase":"prepared","socket":null})";
  const struct {
    const char* name;
    std::string lock_content;
    std::string want;  // a prefix of the error
  } kCases[] = {
      {"owner still running",
       R"({"schemaVersion":2,"pid":)" + std::to_string(::getpid()) + R"(,"processStart":")" + self_start + "\"}",
       "Prior board socket PID/start still alive"},
      {"current record kind", current_form, "Board socket ownership schema mismatch"},
      {"older form, other version", R"({"schemaVersion":1,"pid":7,"processStart":"x"})",
       "Board socket ownership schema mismatch"},
      {"not JSON", "{\"schemaVersion\":", "Socket ownership record unresolved: "},
      {"unknown member", R"({"schemaVersion":2,"pid":7,"processStart":"x","host":"h"})",
       "Socket ownership record unresolved: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedTempDir root("board-legacy-refused");
    use_board_dir(root / "board");
    make_lock_file(c.lock_content);
    const FileIdentity stale = make_stale_socket(sock_);
    auto owned = claim();
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error().message.rfind(c.want, 0), 0u) << owned.error().message;
    EXPECT_EQ(lstat_identity(sock_), stale);
    EXPECT_FALSE(fs::exists(dir_ / "listener.owner.json"));
    EXPECT_FALSE(fs::exists(dir_ / "listener.legacy-failure.json"));
  }
}

TEST_F(ListenerOwnerTest, EvidenceOfAnInterruptedMigrationMustMatch) {
  const std::string older = R"({"schemaVersion":2,"pid":)" + std::to_string(dead_pid()) + R"(,"processStart":"x"})";
  const FileIdentity lock = make_lock_file(older);
  make_stale_socket(sock_);
  // The same evidence (as an interrupted attempt leaves it) completes the migration.
  ASSERT_TRUE(publish_legacy_evidence(dir_, older, lock, std::nullopt).ok());
  const std::string kept = base::testing::read_file(dir_ / "listener.legacy-failure.json");
  ASSERT_TRUE(publish_legacy_evidence(dir_, older, lock, lstat_identity(sock_)).ok());
  EXPECT_EQ(base::testing::read_file(dir_ / "listener.legacy-failure.json"), kept);

  auto other = publish_legacy_evidence(dir_, "{}", lock, std::nullopt);
  EXPECT_EQ(other.error().message, "Legacy evidence differs from interrupted record");
  auto owned = claim();
  ASSERT_TRUE(owned.ok()) << owned.error().message;
}

// Ownership records altered in one member: each is refused before the socket is touched.
TEST_F(ListenerOwnerTest, AlteredOwnershipRecordsAreRefusedAndTheSocketKept) {
  using Alter = void (*)(Owner&, const fs::path& record);
  const struct {
    const char* name;
    bool bound;  // the record names the stale socket
    Alter alter;
    const char* want;  // nullptr: the takeover succeeds
  } kCases[] = {
      {"prepared record", false, [](Owner&, const fs::path&) {}, nullptr},
      {"bound record", true, [](Owner&, const fs::path&) {}, nullptr},
      {"other socket inode", true, [](Owner& o, const fs::path&) { o.socket->inode += 1; },
       "Retained socket differs from published owner"},
      {"schema 2", true, [](Owner& o, const fs::path&) { o.schemaVersion = 2; },
       "Board socket ownership schema/identity mismatch"},
      {"nil generation", true, [](Owner& o, const fs::path&) { o.generation = base::Uuid{}; },
       "Board socket ownership schema/identity mismatch"},
      {"other uid", true, [](Owner& o, const fs::path&) { o.uid += 1; },
       "Board socket ownership schema/identity mismatch"},
      {"other socket path", true, [](Owner& o, const fs::path&) { o.socketPath.path += "x"; },
       "Board socket ownership schema/identity mismatch"},
      {"other lock inode", true, [](Owner& o, const fs::path&) { o.listenerLock.inode += 1; },
       "Board socket ownership schema/identity mismatch"},
      {"bound without socket", true, [](Owner& o, const fs::path&) { o.socket.reset(); },
       "Board socket ownership schema/identity mismatch"},
      {"prepared with socket", true, [](Owner& o, const fs::path&) { o.phase = OwnerPhase::prepared; },
       "Board socket ownership schema/identity mismatch"},
      {"pid 0", true, [](Owner& o, const fs::path&) { o.pid = 0; }, "Board owner PID/start invalid"},
      {"padded start", true, [](Owner& o, const fs::path&) { o.processStart = " x"; }, "Board owner PID/start invalid"},
      {"owner alive", true,
       [](Owner& o, const fs::path&) {
         o.pid = static_cast<uint32_t>(::getpid());
         o.processStart = *read_process_start_time(o.pid);
       },
       "Prior board socket PID/start still alive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedTempDir root("board-altered");
    use_board_dir(root / "board");
    const FileIdentity lock = make_lock_file();
    const FileIdentity stale = make_stale_socket(sock_);
    Owner o = dead_owner(lock, c.bound ? std::optional(stale) : std::nullopt);
    c.alter(o, record_);
    write_record(o);
    const std::string before = base::testing::read_file(record_);
    auto owned = claim();
    if (!c.want) {
      ASSERT_TRUE(owned.ok()) << owned.error().message;
      expect_owned(*owned);
      continue;
    }
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error().message, c.want);
    EXPECT_EQ(lstat_identity(sock_), stale);
    EXPECT_EQ(base::testing::read_file(record_), before);
  }
}

TEST_F(ListenerOwnerTest, RecordFileOfWrongKindIsRefused) {
  const FileIdentity lock = make_lock_file();
  const FileIdentity stale = make_stale_socket(sock_);
  write_record(dead_owner(lock, stale));
  ASSERT_EQ(::chmod(record_.c_str(), 0644), 0);
  EXPECT_EQ(claim().error().message, "Opened private file changed identity");
  ASSERT_EQ(::chmod(record_.c_str(), 0600), 0);
  ASSERT_EQ(::link(record_.c_str(), (dir_ / "second-link").c_str()), 0);
  EXPECT_EQ(claim().error().message, "Owner mode/link count differs");
  EXPECT_EQ(lstat_identity(sock_), stale);
}

// Cut records (every prefix), random bytes and single-byte changes: never a crash, and a
// refusal always leaves the socket and the record as they were.
TEST_F(ListenerOwnerTest, CutAndRandomOwnershipRecordsAreRefused) {
  const FileIdentity lock = make_lock_file();
  const FileIdentity stale = make_stale_socket(sock_);
  const std::string valid = *records::board::encode_owner_text(dead_owner(lock, stale));
  std::mt19937 rng(20261217);
  auto refused_untouched = [&](const std::string& text, bool must_refuse) {
    write_with_mode(record_, text, 0600);
    custody_.reset();
    auto owned = claim();
    if (owned.ok()) {
      EXPECT_FALSE(must_refuse) << text;
      return false;
    }
    EXPECT_EQ(lstat_identity(sock_), stale) << text;
    EXPECT_EQ(base::testing::read_file(record_), text);
    return true;
  };
  for (size_t cut = 0; cut < valid.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string text = valid.substr(0, cut);
    ASSERT_TRUE(refused_untouched(text, true));
    custody_.reset();
    EXPECT_EQ(claim().error().message.rfind("Socket ownership record unresolved: ", 0), 0u);
  }
  for (int i = 0; i < 100; ++i) {
    std::string text(rng() % 200, '\0');
    for (char& ch : text) ch = static_cast<char>(rng());
    ASSERT_TRUE(refused_untouched(text, true));
  }
  for (int i = 0; i < 100; ++i) {
    std::string text = valid;
    text[rng() % text.size()] = static_cast<char>(rng());
    if (!refused_untouched(text, false)) break;  // a change the checks do not see (e.g. the device number)
  }
}

TEST_F(ListenerOwnerTest, SocketPathsOver103BytesAreRefusedBeforeBind) {
  // "/board.sock" is 11 bytes: pad the folder so the socket path has exactly `length`.
  for (size_t length : {103u, 104u, 107u}) {
    SCOPED_TRACE(length);
    base::testing::ScopedTempDir root("b");
    const size_t base_len = root.path().native().size() + 1;
    ASSERT_LT(base_len + 11, length);
    use_board_dir(root / std::string(length - 11 - base_len, 'd'));
    ASSERT_EQ(sock_.native().size(), length);
    auto owned = claim();
    if (length <= kMaxSocketPathBytes) {
      ASSERT_TRUE(owned.ok()) << owned.error().message;
      EXPECT_TRUE(accepts_connections(sock_));
    } else {
      ASSERT_FALSE(owned.ok());
      EXPECT_EQ(owned.error().message, "Socket path invalid/too long");
      EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
    }
  }
}

TEST_F(ListenerOwnerTest, FilesOfWrongKindAtTheSocketPathAreRefused) {
  const struct {
    const char* name;
    void (*plant)(const fs::path& sock);
  } kCases[] = {
      {"regular file", [](const fs::path& s) { write_with_mode(s, "", 0600); }},
      {"socket of mode 0644",
       [](const fs::path& s) {
         make_stale_socket(s);
         ::chmod(s.c_str(), 0644);
       }},
      {"socket with two links",
       [](const fs::path& s) {
         make_stale_socket(s);
         ASSERT_EQ(::link(s.c_str(), (s.string() + ".2").c_str()), 0);
       }},
      {"symbolic link to a socket",
       [](const fs::path& s) {
         make_stale_socket(s.string() + ".real");
         fs::create_symlink(s.string() + ".real", s);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedTempDir root("board-kind");
    use_board_dir(root / "board");
    make_dir();
    c.plant(sock_);
    auto owned = claim();
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error().message, "Existing board socket owner/type/mode differs");
    EXPECT_TRUE(fs::exists(fs::symlink_status(sock_)));
  }
}

TEST_F(ListenerOwnerTest, DirectoryAndCustodyAreCheckedFirst) {
  auto custody = open_custody_lock(dir_);
  ASSERT_TRUE(custody.ok());
  EXPECT_EQ(ListenerOwner::bind("relative/board", *custody).error().message, "Board directory must be absolute");
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(ListenerOwner::bind(root_ / "other", *custody).error().message, "Custody lock directory differs");
  EXPECT_FALSE(fs::exists(root_ / "other" / "listener.lock"));
}

TEST_F(ListenerOwnerTest, FifoAtTheLockPathCannotHangTheClaim) {
  make_dir();
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0);
  Claimant claimant("claim", dir_);  // in its own process, so a hang shows as a timeout
  claimant.go();
  EXPECT_EQ(claimant.line(std::chrono::seconds(10)), "error Opened private file changed identity");
}

}  // namespace
}  // namespace brisel::board
