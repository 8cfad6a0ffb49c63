// The Pi conversation socket client against a socket peer that writes chosen bytes:
// hello, framing, the 16 MiB limits both ways, failures, and the socket file rules.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include "app/conversation/conversation_transport.hpp"
#include "app/conversation/tests/socket_peer.hpp"
#include "base/tests/test_support.hpp"
#include "native-core/json/json.hpp"

namespace velinto::conversation {
namespace {

namespace fs = std::filesystem;
using testing::SocketPeer;
using Batch = std::optional<std::vector<std::string>>;

constexpr const char* kSurface = "0F6A2C3D-1B2E-4C5D-8E9F-A0B1C2D3E4F5";

void connectSync(ConversationTransport& t, ConversationTransport::ConnectRequest request) {
  std::promise<std::exception_ptr> done;
  t.connect(std::move(request), {}, [&](std::exception_ptr e) { done.set_value(e); });
  if (auto e = done.get_future().get()) std::rethrow_exception(e);
}

void sendSync(ConversationTransport& t, ConversationTransport::CommandFields fields,
              std::vector<EncodedImageAttachment> images = {}) {
  std::promise<std::exception_ptr> done;
  t.sendCommand(std::move(fields), std::move(images), [&](std::exception_ptr e) { done.set_value(e); });
  if (auto e = done.get_future().get()) std::rethrow_exception(e);
}

Batch batchSync(ConversationTransport& t, base::CancelToken cancel = {}) {
  std::promise<std::pair<Batch, std::exception_ptr>> done;
  t.nextBatch(cancel, [&](Batch b, std::exception_ptr e) { done.set_value({std::move(b), e}); });
  auto [batch, error] = done.get_future().get();
  if (error) std::rethrow_exception(error);
  return batch;
}

template <typename F>
std::string failureText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

kc::Json parse(const std::string& text) {
  kc::Json j;
  std::string error;
  EXPECT_TRUE(kc::parse_json(text, j, error)) << error << ": " << text;
  return j;
}

std::vector<std::string> keys(const kc::Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.members) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir dir{"conv-transport"};
  fs::path agent = dir.path() / "agent";
  std::shared_ptr<ConversationTransport> transport = ConversationTransport::create();

  ConversationTransport::ConnectRequest request() { return {.surface = kSurface, .agentDir = agent.string()}; }

  // Connects to a fresh peer and takes the hello off the wire.
  std::unique_ptr<SocketPeer> open(const std::string& token = "secret-token\n") {
    auto peer = std::make_unique<SocketPeer>(agent, kSurface, token);
    std::thread accept([&] { peer->accept(); });
    connectSync(*transport, request());
    accept.join();
    peer->readLine();
    return peer;
  }
};

TEST_F(TransportTest, HelloCarriesTheWindowAndTheCursorOnlyWithItsSession) {
  const struct {
    const char* name;
    std::optional<std::string> before, session;
    std::vector<std::string> want;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, {"historyLimit", "op", "pageLimit", "token"}},
      {"cursor only", "e9", std::nullopt, {"historyLimit", "op", "pageLimit", "token"}},
      {"session only", std::nullopt, "s1", {"historyLimit", "op", "pageLimit", "token"}},
      {"both", "e9", "s1", {"historyBefore", "historyLimit", "historySessionId", "op", "pageLimit", "token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPeer peer(agent, kSurface, "  tok-1 \n");
    std::thread accept([&] { peer.accept(); });
    auto r = request();
    r.historyBefore = c.before;
    r.sessionId = c.session;
    connectSync(*transport, r);
    accept.join();
    kc::Json hello = parse(peer.readLine());
    EXPECT_EQ(keys(hello), c.want);
    EXPECT_EQ(hello.find("op")->text, "snapshot");
    EXPECT_EQ(hello.find("token")->text, "tok-1");
    EXPECT_EQ(hello.find("historyLimit")->number, 1000);
    EXPECT_EQ(hello.find("pageLimit")->number, 120);
    if (c.want.size() == 6) {
      EXPECT_EQ(hello.find("historyBefore")->text, "e9");
      EXPECT_EQ(hello.find("historySessionId")->text, "s1");
    }
  }
}

TEST_F(TransportTest, RecordsAreFramedAcrossChunksAndKeepTheirLineFeeds) {
  auto peer = open();
  peer->write("{\"type\":\"a\"}\n{\"type\":\"b\"}\n");
  EXPECT_EQ(batchSync(*transport), (std::vector<std::string>{"{\"type\":\"a\"}\n", "{\"type\":\"b\"}\n"}));

  // One record split across three writes comes back once, whole.
  std::promise<std::pair<Batch, std::exception_ptr>> done;
  transport->nextBatch({}, [&](Batch b, std::exception_ptr e) { done.set_value({std::move(b), e}); });
  peer->write("{\"type\":");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer->write("\"split\",\"x\":");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer->write("1}\n\n");
  auto [batch, error] = done.get_future().get();
  ASSERT_FALSE(error);
  std::vector<std::string> got = *batch;
  if (got.size() == 1) got.push_back((*batchSync(*transport))[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"split\",\"x\":1}\n", "\n"}));
}

TEST_F(TransportTest, StreamEndAfterWholeRecordsThenInsideARecord) {
  {
    auto peer = open();
    peer->write("{\"a\":1}\n");
    peer->endStream();
    Batch first = batchSync(*transport);
    if (first && first->size() == 1) {
      EXPECT_EQ((*first)[0], "{\"a\":1}\n");
    }
    EXPECT_EQ(batchSync(*transport), std::nullopt);
    // The peer ended the stream: the connection object is still there, but sending fails.
    EXPECT_EQ(failureText([&] { sendSync(*transport, {{"op", std::string("cancel")}}); }),
              "The Pi conversation socket failed: The Pi conversation socket is not connected.");
  }
  {
    auto peer = open();
    peer->write("{\"b\":2}\n{\"c\":");
    peer->endStream();
    std::string text = "<no failure>";
    for (int i = 0; i < 3 && text == "<no failure>"; ++i) text = failureText([&] { batchSync(*transport); });
    EXPECT_EQ(text, "Pi closed the conversation socket inside a record; 5 trailing bytes were not a complete line.");
  }
}

TEST_F(TransportTest, IncomingRecordLimitIsSixteenMebibytes) {
  const std::size_t limit = ConversationTransport::kRecordLimit;
  {
    auto peer = open();
    std::string record(limit, 'x');
    std::thread writer([&] { peer->write(record + "\n"); });
    std::size_t got = 0;
    while (got == 0) {
      auto batch = batchSync(*transport);
      ASSERT_TRUE(batch);
      for (const auto& r : *batch) got = r.size();
    }
    writer.join();
    EXPECT_EQ(got, limit + 1);
  }
  {
    auto peer = open();
    std::thread writer([&] {
      try {
        peer->write(std::string(limit + 1, 'y') + "\n");
      } catch (...) {
      }
    });
    std::string text = "<no failure>";
    while (text == "<no failure>") text = failureText([&] { batchSync(*transport); });
    writer.join();
    EXPECT_EQ(text, "Pi sent a conversation record larger than 16 MiB.");
    // The transport closed itself: nothing more to read, and nothing can be sent.
    EXPECT_EQ(batchSync(*transport), std::nullopt);
    EXPECT_NE(failureText([&] { sendSync(*transport, {{"op", std::string("x")}}); }).find("not connected"),
              std::string::npos);
  }
}

TEST_F(TransportTest, OutgoingLimitCountsBytesAndRefusesWithoutClosing) {
  auto peer = open();
  // The record's fixed part: {"op":"prompt","text":"<fill>","token":"secret-token"}
  const std::string frame = ConversationTransport::commandRecord({{"op", std::string("prompt")}, {"text", std::string()}},
                                                                 "secret-token", {});
  const std::size_t fill = ConversationTransport::kRecordLimit - frame.size();
  std::thread reader([&] { EXPECT_EQ(peer->readLine().size(), ConversationTransport::kRecordLimit); });
  sendSync(*transport, {{"op", std::string("prompt")}, {"text", std::string(fill, 'a')}});
  reader.join();

  const std::string tooLarge =
      "The Pi conversation socket failed: The combined message and attachments exceed Pi's 16 MiB socket limit. "
      "Your draft is retained.";
  EXPECT_EQ(failureText([&] { sendSync(*transport, {{"op", std::string("prompt")}, {"text", std::string(fill + 1, 'a')}}); }),
            tooLarge);
  // Non-ASCII text counted in bytes: fewer UTF-16 units than the limit, more bytes.
  std::string wide;
  while (wide.size() <= fill) wide += "\xC3\xA9";  // é: 2 bytes, 1 UTF-16 unit
  EXPECT_EQ(failureText([&] { sendSync(*transport, {{"op", std::string("prompt")}, {"text", wide}}); }), tooLarge);

  // Still open: the next command goes out, with the transport's token over the caller's.
  sendSync(*transport, {{"op", std::string("cancel")}, {"token", std::string("forged")}, {"flag", true}});
  kc::Json sent = parse(peer->readLine());
  EXPECT_EQ(sent.find("token")->text, "secret-token");
  EXPECT_TRUE(sent.find("flag")->is_true());
}

TEST_F(TransportTest, ImagesRideAlongInListOrder) {
  auto peer = open();
  sendSync(*transport, {{"op", std::string("prompt")}},
           {EncodedImageAttachment::inlineBytes("image/png", "iVBOR"),
            EncodedImageAttachment::retainedAsset("b1", "a1", "s1")});
  kc::Json sent = parse(peer->readLine());
  const kc::Json* images = sent.find("images");
  ASSERT_TRUE(images && images->is_array());
  ASSERT_EQ(images->items.size(), 2u);
  EXPECT_EQ(images->items[0].find("mimeType")->text, "image/png");
  EXPECT_EQ(images->items[0].find("data")->text, "iVBOR");
  EXPECT_EQ(images->items[1].find("type")->text, "media_reference");
  EXPECT_EQ(keys(images->items[1]), (std::vector<std::string>{"assetId", "blockId", "storeId", "type"}));
  sendSync(*transport, {{"op", std::string("cancel")}});
  EXPECT_EQ(parse(peer->readLine()).find("images"), nullptr);
}

TEST_F(TransportTest, ConnectFailures) {
  const std::string socketPath = (agent / "nw" / (std::string(kSurface) + ".sock")).string();
  EXPECT_EQ(failureText([&] { connectSync(*transport, request()); }), "No Pi conversation socket at " + socketPath + ".");
  EXPECT_EQ(failureText([&] { sendSync(*transport, {{"op", std::string("x")}}); }),
            "The Pi conversation socket failed: The Pi conversation socket is not connected.");
  {
    // A token of white space only: missing, naming the path that would have been dialled.
    SocketPeer peer(agent, kSurface, " \n\t");
    EXPECT_EQ(failureText([&] { connectSync(*transport, request()); }), "No Pi conversation socket at " + socketPath + ".");
  }
  {
    // The socket file exists but nobody listens.
    SocketPeer peer(agent, kSurface, "tok");
  }
  EXPECT_NE(failureText([&] { connectSync(*transport, request()); }).find("The Pi conversation socket failed: "),
            std::string::npos);
  {
    // A token file that is a link is refused, even when it points at a good token.
    SocketPeer peer(agent, kSurface, "tok");
    base::testing::write_file(dir.path() / "elsewhere", "tok");
    fs::remove(peer.nw() / (std::string(kSurface) + ".token"));
    fs::create_symlink(dir.path() / "elsewhere", peer.nw() / (std::string(kSurface) + ".token"));
    EXPECT_NE(failureText([&] { connectSync(*transport, request()); }).find("token file"), std::string::npos);
  }
  EXPECT_EQ(batchSync(*transport), std::nullopt);  // no connection: nothing to read
}

TEST_F(TransportTest, ATokenFileOrAPeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  {
    SocketPeer peer(agent, kSurface, "tok");
    ASSERT_EQ(::chown((peer.nw() / (std::string(kSurface) + ".token")).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_NE(failureText([&] { connectSync(*transport, request()); }).find("not a private file of this user"),
              std::string::npos);
  }
  // A socket served by a process of another user never hears the token.
  fs::create_directories(agent / "nw");
  fs::remove(agent / "nw" / (std::string(kSurface) + ".token"));
  base::testing::write_file(agent / "nw" / (std::string(kSurface) + ".token"), "tok");
  ::chmod(agent.c_str(), 0755);
  ::chmod((agent / "nw").c_str(), 0777);
  ::chmod(dir.path().c_str(), 0755);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(2);
    SocketPeer peer(agent, kSurface + std::string(), "tok", agent / "nw" / (std::string(kSurface) + ".sock"));
    (void)!::write(ready[1], "r", 1);
    try {
      peer.accept();
      std::string line = peer.readLine();
      _exit(line.find("tok") == std::string::npos ? 0 : 3);
    } catch (...) {
      _exit(0);
    }
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string refused = failureText([&] { connectSync(*transport, request()); });
  EXPECT_NE(refused.find("served by another user"), std::string::npos) << "[" << refused << "]";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's peer read the token";
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(TransportTest, CancellingAReadClosesTheTransport) {
  auto peer = open();
  base::CancelToken cancel;
  std::promise<std::pair<Batch, std::exception_ptr>> done;
  transport->nextBatch(cancel, [&](Batch b, std::exception_ptr e) { done.set_value({std::move(b), e}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.cancel();
  auto [batch, error] = done.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), TransportCancelled);
  EXPECT_NE(failureText([&] { sendSync(*transport, {{"op", std::string("x")}}); }).find("not connected"),
            std::string::npos);
}

// Random garbage in random chunks: every line comes back byte for byte, in order.
TEST_F(TransportTest, RandomChunksOfGarbageFrameExactly) {
  auto peer = open();
  std::mt19937 rng(20);
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string line;
    const std::size_t n = rng() % 300;
    for (std::size_t k = 0; k < n; ++k) {
      char ch = static_cast<char>(rng() % 256);
      if (ch == '\n') ch = ' ';
      line.push_back(ch);
    }
    line.push_back('\n');
    want.push_back(line);
    stream += line;
  }
  std::thread writer([&] {
    std::size_t at = 0;
    std::mt19937 r2(7);
    while (at < stream.size()) {
      std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + r2() % 700);
      peer->write(stream.substr(at, n));
      at += n;
    }
  });
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto batch = batchSync(*transport);
    ASSERT_TRUE(batch);
    got.insert(got.end(), batch->begin(), batch->end());
  }
  writer.join();
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------- socket files and paths

class SocketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short base of our own, so the permission tests never touch the shared one.
    base_ = "/tmp/vt-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    ConversationTransport::setPrivateSocketBaseForTesting(base_);
  }
  void TearDown() override {
    ConversationTransport::setPrivateSocketBaseForTesting("");
    std::error_code ec;
    ::chmod(base_.c_str(), 0700);
    fs::remove_all(base_, ec);
  }
  // An agent directory whose socket path is exactly `length` bytes.
  fs::path agentWithSocketLength(std::size_t length) {
    const std::size_t tail = std::string("/nw/").size() + 36 + std::string(".sock").size();
    std::string agentPath = dir.path().string() + "/";
    agentPath += std::string(length - tail - agentPath.size(), 'a');
    fs::create_directories(fs::path(agentPath) / "nw");
    return agentPath;
  }
  base::testing::ScopedTempDir dir{"conv-paths"};
  std::string base_;
  static inline int counter_ = 0;
};

TEST_F(SocketPathTest, AgentDirectoryChoice) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(ConversationTransport::nwDirectory(std::nullopt, {{"PI_CODING_AGENT_DIR", "~/pi-here"}}),
            home + "/pi-here/nw");
  EXPECT_EQ(ConversationTransport::nwDirectory(std::nullopt, {{"PI_CODING_AGENT_DIR", ""}}), home + "/.pi/agent/nw");
  EXPECT_EQ(ConversationTransport::nwDirectory(std::string(""), {{"PI_CODING_AGENT_DIR", "/x"}}), "/x/nw");
  EXPECT_EQ(ConversationTransport::nwDirectory(std::string("/given"), {{"PI_CODING_AGENT_DIR", "/x"}}), "/given/nw");
  // Neither folder has the socket: the agent directory's folder.
  EXPECT_EQ(ConversationTransport::resolvedNWDirectory(kSurface, std::string("/given"), {}), "/given/nw");
}

TEST_F(SocketPathTest, DirectPathUpTo95BytesElseTheAlias) {
  for (std::size_t length : {95u, 96u}) {
    SCOPED_TRACE(length);
    fs::path agent = agentWithSocketLength(length);
    const std::string direct = (agent / "nw" / (std::string(kSurface) + ".sock")).string();
    ASSERT_EQ(direct.size(), length);
    const std::string url = ConversationTransport::socketURL(kSurface, agent.string(), {});
    if (length == 95) {
      EXPECT_EQ(url, direct);
      EXPECT_EQ(ConversationTransport::connectSocketPath(direct), direct);
    } else {
      const std::string alias = ConversationTransport::shortAliasAgentDirectory(agent.string());
      EXPECT_EQ(alias.size(), base_.size() + 1 + 24);
      EXPECT_EQ(url, alias + "/nw/" + kSurface + ".sock");
      EXPECT_EQ(fs::read_symlink(alias), fs::canonical(agent));
      // Twice: same path, one link.
      EXPECT_EQ(ConversationTransport::shortAliasAgentDirectory(agent.string()), alias);
      EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
      EXPECT_EQ(ConversationTransport::connectSocketPath(direct), url);
    }
  }
}

TEST_F(SocketPathTest, AliasTakenByAnotherTargetFallsBackToAPerSocketLink) {
  fs::path agent = agentWithSocketLength(120);
  const std::string alias = ConversationTransport::shortAliasAgentDirectory(agent.string());
  fs::remove(alias);
  fs::create_symlink("/somewhere/else", alias);
  EXPECT_EQ(failureText([&] { ConversationTransport::shortAliasAgentDirectory(agent.string()); }),
            "The Pi conversation socket failed: Cannot establish the short Pi socket path: File exists.");
  const std::string socket = (agent / "nw" / (std::string(kSurface) + ".sock")).string();
  const std::string link = ConversationTransport::connectSocketPath(socket);
  EXPECT_EQ(fs::path(link).parent_path(), base_);
  EXPECT_EQ(fs::path(link).filename().string().substr(0, 3), "vo-");
  EXPECT_EQ(fs::read_symlink(link), socket);
  // A stale regular file at the link's place is replaced by the link.
  fs::remove(link);
  base::testing::write_file(link, "stale");
  EXPECT_EQ(ConversationTransport::connectSocketPath(socket), link);
  EXPECT_EQ(fs::read_symlink(link), socket);
}

TEST_F(SocketPathTest, UnsafeBaseFolderIsRefusedByBothSteps) {
  ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
  ::chmod(base_.c_str(), 0755);
  fs::path agent = agentWithSocketLength(120);
  EXPECT_EQ(failureText([&] { ConversationTransport::shortAliasAgentDirectory(agent.string()); }),
            "The Pi conversation socket failed: Unsafe socket directory permissions at " + base_ + ".");
  const std::string socket = (agent / "nw" / (std::string(kSurface) + ".sock")).string();
  EXPECT_EQ(failureText([&] { ConversationTransport::connectSocketPath(socket); }),
            "The Pi conversation socket failed: The private Pi socket directory is not secure.");
  // A base that is a link to a private folder is not opened through the link.
  fs::remove(base_);
  fs::create_directory(dir.path() / "private");
  ::chmod((dir.path() / "private").c_str(), 0700);
  fs::create_symlink(dir.path() / "private", base_);
  EXPECT_EQ(failureText([&] { ConversationTransport::shortAliasAgentDirectory(agent.string()); }),
            "The Pi conversation socket failed: Cannot open private socket directory at " + base_ + ".");
  EXPECT_EQ(failureText([&] { ConversationTransport::connectSocketPath(socket); }),
            "The Pi conversation socket failed: The private Pi socket directory is not secure.");
  fs::remove(base_);
}

TEST_F(SocketPathTest, ConnectsThroughAShortPathToALongSocket) {
  fs::path agent = agentWithSocketLength(140);
  SocketPeer peer(agent, kSurface, "tok", dir.path() / "short.sock");
  // The long socket path itself cannot be bound: bind short and link the long name to it.
  fs::create_symlink(dir.path() / "short.sock", agent / "nw" / (std::string(kSurface) + ".sock"));
  auto transport = ConversationTransport::create();
  std::thread accept([&] { peer.accept(); });
  connectSync(*transport, {.surface = kSurface, .agentDir = agent.string()});
  accept.join();
  EXPECT_EQ(parse(peer.readLine()).find("token")->text, "tok");
}

TEST_F(SocketPathTest, StatusReasonOnlyFromALiveBridge) {
  fs::path agent = dir.path() / "agent";
  fs::create_directories(agent / "nw");
  const fs::path status = agent / "nw" / (std::string(kSurface) + ".status.json");
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string live = std::to_string(::getpid());
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"dead pid", "{\"pid\":" + std::to_string(dead) + ",\"reason\":\"crashed\"}", std::nullopt},
      {"live reason", "{\"pid\":" + live + ",\"reason\":\"Pi is updating\",\"code\":\"x\"}", "Pi is updating"},
      {"live code", "{\"pid\":" + live + ",\"code\":\"auth_expired\"}", "Pi bridge status: auth_expired"},
      {"empty texts", "{\"pid\":" + live + ",\"reason\":\"\",\"code\":\"\"}", std::nullopt},
      {"pid as text", "{\"pid\":\"" + live + "\",\"reason\":\"r\"}", std::nullopt},
      {"fractional pid", "{\"pid\":1.5,\"reason\":\"r\"}", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"not JSON", "{\"pid\":", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::write_file(status, c.body);
    EXPECT_EQ(ConversationTransport::statusFailureReason(kSurface, agent.string(), {}), c.want);
  }
  fs::remove(status);
  EXPECT_EQ(ConversationTransport::statusFailureReason(kSurface, agent.string(), {}), std::nullopt);
}

}  // namespace
}  // namespace velinto::conversation
