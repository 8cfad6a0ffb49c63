// briseld's one-shot board operations, run as the real executable: the fixed order of
// the options, the owner's IPC against a real daemon's board service, the printed
// protocol contract and the source inspection.
#include "engine/daemon/tests/daemon_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace brisel::daemon {
namespace {

using testing::DaemonProcess;
using testing::Outcome;
using testing::run_program;

class BoardOperations : public ::testing::Test {
 protected:
  BoardOperations() : dir_("briseld-board") {
    std::filesystem::create_directories(home());
    env_ = {{"HOME", home().string()}, {"USER", "tester"}};
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path db() const { return dir_ / "data" / "brisel.db"; }
  Outcome briseld(const std::vector<std::string>& args) { return run_program("briseld", args, env_); }
  base::testing::ScopedTempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(BoardOperations, TheFirstNamedOperationRunsAndConflictsAreRefused) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_prefix, err;
  } kCases[] = {
      {{"--board-status", "--board-enable"}, 1, "", "[briseld] Choose one board IPC operation\n"},
      {{"--board-source-evidence", "s", "--board-source-handoff", "/r"}, 1, "", "Choose source evidence or handoff\n"},
      {{"--board-source-inspect", "rel.jsonl", "--board-status"},
       1,
       "",
       "[briseld] Source identity measurement failed: Session source must be absolute\n"},
      {{"--board-protocol", "--health"}, 0, "{\"adminActions\":[\"enable\",", ""},
      {{"--board-status", "--board-protocol"},
       1,
       "",
       "{\"schemaVersion\":1,\"type\":\"board_operation_error\",\"operation\":\"local_ipc\",\"code\":\"board_socket_"
       "unavailable\",\"class\":\"transport\",\"message\":\"No such file or directory\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = briseld(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // The contract needs no daemon, store or socket and prints the same line every time.
  EXPECT_EQ(briseld({"--board-protocol"}).out, briseld({"--board-protocol"}).out);
  EXPECT_FALSE(std::filesystem::exists(home() / ".pi"));
}

TEST_F(BoardOperations, OwnerRequestsReachTheRunningDaemonsBoard) {
  DaemonProcess d(home(), db(), {});
  const auto socket = home() / ".pi" / "agent" / "brisel" / "board" / "board.sock";
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto status = briseld({"--board-status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"type\":\"board_status\""), std::string::npos) << status.out;
  EXPECT_EQ(status.out.back(), '\n');
  // The owner refuses to steer a custody it never adopted; the operator gets its failure.
  auto enable = briseld({"--board-enable"});
  EXPECT_EQ(enable.status, 1);
  EXPECT_NE(enable.err.find("\"type\":\"board_operation_error\""), std::string::npos) << enable.err;
  EXPECT_TRUE(enable.out.empty());
}

TEST_F(BoardOperations, HandoffReceiptsMustBePrivateAndNameTheirSession) {
  const auto receipt = dir_ / "receipt.json";
  std::ofstream(receipt) << R"({"type":"x"})";
  ::chmod(receipt.c_str(), 0644);
  auto shared = briseld({"--board-source-handoff", receipt.string()});
  EXPECT_EQ(shared.status, 1);
  EXPECT_EQ(shared.err.rfind("[briseld] Exact source handoff failed: ", 0), 0u) << shared.err;
  ::chmod(receipt.c_str(), 0600);
  auto nameless = briseld({"--board-source-handoff", receipt.string()});
  EXPECT_EQ(nameless.status, 1);
  EXPECT_EQ(nameless.err, "[briseld] Exact source handoff failed: Receipt session ID absent\n");
}

TEST_F(BoardOperations, SourceInspectionPrintsOneSortedRecord) {
  const auto journal = dir_ / "s.jsonl";
  std::ofstream(journal) << R"({"type":"session","id":"sess-9"})" << "\n";
  ::chmod(journal.c_str(), 0600);
  auto r = briseld({"--board-source-inspect", journal.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"sessionId\":\"sess-9\",\"sourceDevice\":\"", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"sourceIdentity\":{\"birthNanoseconds\":\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sourcePath\":\"" + journal.string() + "\"}\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brisel::daemon
