// qx11-orn as a whole: the real executable on a tiny generated model, driven over
// loopback HTTP (raw sockets, curl and Node's fetch) and as a JSON-lines peer on stdio;
// start-up order, refusals and exit statuses; the parent watch.
#include <signal.h>

#include <fstream>
#include <random>

#include "model-server/tests/server_fixture.hpp"

namespace qx11::orn_test {
namespace {

namespace json = boost::json;

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<std::string> tiny() { return tinyArgs(OrnFiles::shared().model(), OrnFiles::shared().heads()); }

// ---------------------------------------------------------------- command line

struct CliCase {
  std::vector<std::string> args;
  std::string message;  // expected stderr line after "qx11-orn: "
};

TEST(OrnCommandLine, RefusalsExitOneWithTheirLine) {
  const CliCase cases[] = {
      {{}, "--head-dir is required for serving (or pass --capture-jsonl / --probe-json / --imagine)"},
      {{"--head-dir", "h", "--ctx"}, "--ctx requires a value"},
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"--head-dir", "h", "--lane", "q5"}, "--lane must be bf16, q8 or q4"},
      {{"--head-dir", "h", "--ctx", "0"}, "--ctx must be positive"},
      {{"--head-dir", "h", "--port", "0"}, "--port must be within 1 and 65535"},
      {{"--head-dir", "h", "--port", "65536"}, "--port must be within 1 and 65535"},
      {{"--head-dir", "h", "--port", "abc"}, "--port must be within 1 and 65535"},
      {{"--head-dir", "h", "--block-rows", "48"}, "--block-rows must be a multiple of 32 within ctx"},
      {{"--head-dir", "h", "--block-rows", "16"}, "--block-rows must be a multiple of 32 within ctx"},
      {{"--head-dir", "h", "--ctx", "4096", "--block-rows", "8192"}, "--block-rows must be a multiple of 32 within ctx"},
      {{"--seed", "-1"}, "--seed takes a non-negative integer"},
      {{"--seed", "1.5"}, "--seed takes a non-negative integer"},
      {{"--seed", ""}, "--seed takes a non-negative integer"},
      {{"--n", "0"}, "--n takes an integer in 1..4"},
      {{"--n", "5"}, "--n takes an integer in 1..4"},
      {{"--n", "2x"}, "--n takes an integer in 1..4"},
      {{"--temperature", "0"}, "--temperature takes a number in (0, 4]"},
      {{"--temperature", "4.5"}, "--temperature takes a number in (0, 4]"},
      {{"--temperature", "nan"}, "--temperature takes a number in (0, 4]"},
      {{"--parent-pid", "1"}, "--parent-pid takes PID > 1"},
      {{"--parent-pid", "12x"}, "--parent-pid takes PID > 1"},
      {{"--capture-jsonl", "in.jsonl"}, "--capture-jsonl requires --out-prefix"},
      {{"--imagine", "--out", "x.png"}, "--imagine requires --prompt"},
      {{"--imagine", "--prompt", "a cat"}, "--imagine requires --out (a .png path)"},
      // Values that pass: --seed 0, --n 4, --temperature 4 (the head-dir check fires next).
      {{"--seed", "0", "--n", "4", "--temperature", "4"},
       "--head-dir is required for serving (or pass --capture-jsonl / --probe-json / --imagine)"},
      // A value is taken whatever it looks like.
      {{"--model-dir", "--head-dir"}, "--head-dir is required for serving (or pass --capture-jsonl / --probe-json / --imagine)"},
  };
  for (const auto& c : cases) {
    const auto out = runOrn(c.args);
    EXPECT_EQ(out.status.code, 1) << c.message;
    EXPECT_EQ(out.err, "qx11-orn: " + c.message + "\n");
    EXPECT_EQ(out.out, "");
  }
}

TEST(OrnCommandLine, HelpAnswersWithUsage) {
  const auto out = runOrn({"--help"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_NE(out.out.find("usage: qx11-orn"), std::string::npos);
}

TEST(OrnCommandLine, ProductionProfileRefusesTheTinyModel) {
  auto args = tiny();
  args.erase(args.begin(), args.begin() + 2);  // no --geometry-profile: production
  args.push_back("--stdio");
  const auto out = runOrn(args);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("qx11-"), std::string::npos);
  EXPECT_EQ(out.err.find("ready"), std::string::npos);
}

TEST(OrnCommandLine, VocabularyMismatchIsFatal) {
  testing_support::TempDir dir;
  auto& files = OrnFiles::shared();
  fs::create_directories(dir / "model");
  for (const auto& e : fs::directory_iterator(files.model())) fs::copy(e.path(), dir / "model" / e.path().filename());
  // A tokenizer for a vocabulary smaller than the reader's.
  std::ofstream(dir / "model" / "tokenizer.json", std::ios::trunc) << testgen::tokenizerJson(400);
  auto args = tinyArgs(dir / "model", files.heads());
  args.push_back("--stdio");
  const auto out = runOrn(args);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.err.find("qx11-tokenizer:"), std::string::npos) << out.err;
}

TEST(OrnCommandLine, RelativeHeadDirIsResolvedAgainstTheStartDirectory) {
  auto& files = OrnFiles::shared();
  base::process::Options o;
  o.argv = {ornBinary(), "--geometry-profile", "tiny", "--model-dir", "model", "--head-dir", "heads", "--ctx", "1024",
            "--block-rows", "32", "--stdio"};
  o.cwd = files.dir.path();
  o.stdin_mode = base::process::Stdio::pipe;
  auto r = base::process::run(o, std::chrono::seconds(60), "{\"op\":\"health\"}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_NE(r->out.find("\"head_dir\":\"" + fs::canonical(files.heads()).string() + "\""), std::string::npos) << r->out;
}

// ---------------------------------------------------------------- guard

TEST(OrnStartup, BackboneGuardBindsThePackToTheReader) {
  auto& files = OrnFiles::shared();
  const std::string q8 = files.spec.digests.at("text-q8.bin");
  const std::string other = "blake3:" + std::string(64, 'a');
  struct Case {
    std::string lane;
    std::function<void(testgen::HeadPackSpec&, const fs::path& model)> mutate;
    std::string message;  // empty: serves
  };
  const Case cases[] = {
      {"q8", [&](auto& s, auto&) { s.digests["text-q8.bin"] = other; },
       "backbone blake3 mismatch for lane q8: head.json reader.text_q8_blake3=" + other + " != model " + q8},
      {"q8", [&](auto& s, auto&) { s.digests.erase("text-q8.bin"); },
       "head.json is missing required reader.text_q8_blake3 backbone hash guard for lane q8"},
      // MANIFEST.json without the component: receipt.json answers.
      {"q8",
       [&](auto&, const fs::path& model) {
         std::ofstream(model / "MANIFEST.json", std::ios::trunc) << "{\"components\":{}}";
         std::ofstream(model / "receipt.json") << "{\"text-q8.bin\":{\"blake3\":\"" << q8 << "\"}}";
       },
       ""},
      {"q8",
       [&](auto&, const fs::path& model) { std::ofstream(model / "MANIFEST.json", std::ios::trunc) << "[]"; },
       "cannot resolve text-q8.bin blake3 in MODEL/MANIFEST.json or receipt.json"},
      // The manifest and the pack agree, but the file itself was swapped.
      {"bf16",
       [&](auto&, const fs::path& model) {
         fs::remove(model / "text.bin");
         fs::copy_file(model / "text-q8.bin", model / "text.bin");
       },
       "backbone blake3 mismatch for lane bf16: MODEL/text.bin hashes to " + q8 + " != model " +
           files.spec.digests.at("text.bin")},
      {"q4", [&](auto& s, auto&) { s.taps = {2, 4, 5}; }, "head pack taps differ from the reader taps this binary uses"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "model");
    for (const auto& e : fs::directory_iterator(files.model())) fs::copy(e.path(), dir / "model" / e.path().filename());
    auto spec = files.spec;
    c.mutate(spec, dir / "model");
    testgen::writeHeadPack(dir / "heads", spec);
    auto args = with(tinyArgs(dir / "model", dir / "heads"), {"--lane", c.lane, "--stdio"});
    const auto out = runOrn(args, "{\"op\":\"health\"}\n", {{"XDG_CACHE_HOME", (dir / "cache").string()}});
    if (c.message.empty()) {
      EXPECT_EQ(out.status.code, 0) << out.err;
      EXPECT_NE(out.out.find("\"ok\":true"), std::string::npos);
    } else {
      std::string expected = c.message;
      for (size_t at; (at = expected.find("MODEL")) != std::string::npos;) {
        expected.replace(at, 5, fs::canonical(dir / "model").string());
      }
      EXPECT_EQ(out.status.code, 1);
      EXPECT_NE(out.err.find("qx11-orn: " + expected + "\n"), std::string::npos) << out.err;
      EXPECT_EQ(out.out, "");
    }
  }
}

// ---------------------------------------------------------------- parent watch

TEST(OrnStartup, ParentThatDoesNotExistEndsSilentlyBeforeOtherChecks) {
  // A pid that is free: a child that has been reaped.
  pid_t pid = 0;
  {
    auto child = base::process::spawn({.argv = {"true"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    ASSERT_TRUE(child->wait());
  }
  const auto out = runOrn({"--parent-pid", std::to_string(pid), "--lane", "nope"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, "");
}

TEST(OrnStartup, ServerEndsWhenItsParentExits) {
  auto parent = base::process::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(parent);
  auto server = HttpServer(with(tiny(), {"--parent-pid", std::to_string(parent->pid())}));
  ASSERT_NE(server.readyLine().find("\"ready\":true"), std::string::npos) << server.log();
  ASSERT_TRUE(parent->kill(SIGKILL));
  ASSERT_TRUE(parent->wait());
  std::string err;
  auto status = server.child().communicate(
      [&](base::process::Stream s, std::string_view d) {
        if (s == base::process::Stream::err) err.append(d);
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(err.find("qx11-orn: parent " + std::to_string(parent->pid()) + " exited; terminating\n"),
            std::string::npos);
}

// ---------------------------------------------------------------- HTTP

class OrnHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new HttpServer(tiny()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpServer* server_;
};
HttpServer* OrnHttp::server_ = nullptr;

TEST_F(OrnHttp, ReadyLineNamesTheUrl) {
  EXPECT_EQ(server_->readyLine(),
            "{\"ready\":true,\"service\":\"qx11_orn\",\"url\":\"http://127.0.0.1:" + std::to_string(server_->port()) +
                "\"}\n");
  EXPECT_NE(server_->log().find("qx11-orn: reader qx11-test-tiny, 6 layers, hidden 128, taps 2 4 6, width 384, lane bf16\n"),
            std::string::npos)
      << server_->log();
  EXPECT_NE(server_->log().find("loaded, 8 heads, 1 banks\n"), std::string::npos);
}

TEST_F(OrnHttp, FramingAndRoutes) {
  struct Case {
    std::string request;
    int status;
    std::string error;  // empty: not an error body
  };
  const std::string big = "POST /v1/orn/embed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"GET /health?verbose=1 HTTP/1.1\r\n\r\n", 200, ""},
      {"HEAD /health HTTP/1.1\r\n\r\n", 405, "GET /health only"},
      {"GET /v1/orn/multi HTTP/1.1\r\n\r\n", 405, "POST /v1/orn/multi only"},
      {post("/v1/other", "{}"), 404, "unknown path /v1/other"},
      {"GET /health\r\n\r\n", 400, "malformed request line"},
      {big + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400,
       "requests must carry content-length; chunked bodies are not served"},
      {big + "Content-Length: -2\r\n\r\n{}", 400, "invalid content-length"},
      {big + "Content-Length: 67108865\r\n\r\n", 413, "request body exceeds the 64 MiB limit"},
      {big + "\r\n", 400, "request body is not a JSON object"},
      {post("/v1/orn/embed", "[1,2]"), 400, "request body is not a JSON object"},
      {post("/v1/orn/embed", "{\"texts\":\"x\"}"), 400, "texts must be a non-empty array"},
      // "12abc" reads as 12.
      {big + "Content-Length: 12abc\r\n\r\n{\"texts\":[]}", 400, "texts must be a non-empty array"},
      {big + "Content-Length: 30\r\n\r\n{\"texts\":[]}", 400, "connection closed inside the body"},
      {"POST /v1/orn/embed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415,
       "requests must carry Content-Type: application/json"},
      {"POST /v1/orn/embed HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       403, "requests must name a loopback Host"},
      {"GET /health HTTP/1.1\r\nX: y", 400, "connection closed before headers"},
  };
  for (const auto& c : cases) {
    const HttpReply r = server_->send(c.request, true);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 80);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << c.request.substr(0, 80);
    }
  }
  // A client that sends nothing gets nothing, and the server goes on.
  EXPECT_EQ(server_->send("", true).status, 0);
  EXPECT_EQ(server_->send("GET /health HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(OrnHttp, LargeBodyAtTheLimitIsRead) {
  std::string body = "{\"texts\":[],\"pad\":\"" + std::string(67108864 - 21, 'x') + "\"}";
  ASSERT_EQ(body.size(), 67108864u);
  const HttpReply r = server_->send(post("/v1/orn/embed", body));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"texts must be a non-empty array\"}");
}

TEST_F(OrnHttp, IdleClientIsDroppedSoOthersAreServed) {
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server_->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::send(idle, "GET /hea", 8, MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->send("GET /health HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::close(idle);
}

TEST_F(OrnHttp, CurlServesHealthMultiAndEmbed) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  auto curl = [&](const std::vector<std::string>& args) {
    base::process::Options o;
    o.argv = {"curl", "-sS", "-w", "\n%{http_code}"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = base::process::run(o, std::chrono::seconds(60));
    EXPECT_TRUE(r);
    const size_t nl = r->out.rfind('\n');
    return std::pair<int, json::value>{std::stoi(r->out.substr(nl + 1)), json::parse(r->out.substr(0, nl))};
  };
  auto [hs, health] = curl({base + "/health"});
  EXPECT_EQ(hs, 200);
  EXPECT_EQ(health.at("ok"), true);
  EXPECT_EQ(health.as_object().size(), 19u);
  EXPECT_EQ(health.at("reader").at("width"), 384);
  EXPECT_EQ(health.at("heads").as_array().size(), 8u);
  EXPECT_EQ(health.at("banks"), json::array{"todos"});

  const std::string jsonType = "Content-Type: application/json";
  auto [ms, multi] = curl({"-H", jsonType, "-d",
                           R"({"state_text":"fix the failing build","todo_candidates":["write tests","ship"],)"
                           R"("shortlist_bank":"todos","top_k":50})",
                           base + "/v1/orn/multi"});
  ASSERT_EQ(ms, 200) << json::serialize(multi);
  EXPECT_EQ(multi.at("object"), "orn.multi");
  EXPECT_EQ(multi.at("model"), "corvantis-test-orn");
  EXPECT_EQ(multi.at("fast_heads").as_object().size(), 8u);
  double sum = 0;
  for (const auto& kv : multi.at("fast_heads").at("todo_timing").at("probabilities").as_object()) {
    sum += kv.value().to_number<double>();
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  const auto& ranking = multi.at("todo_ranking").as_array();
  ASSERT_EQ(ranking.size(), 2u);
  EXPECT_GE(ranking[0].at("score").to_number<double>(), ranking[1].at("score").to_number<double>());
  EXPECT_NEAR(ranking[0].at("probability").to_number<double>() + ranking[1].at("probability").to_number<double>(), 1.0,
              1e-12);
  EXPECT_EQ(multi.at("shortlist").at("top_k"), 10);
  EXPECT_EQ(multi.at("shortlist").at("rows").as_array().size(), 10u);
  const auto& usage = multi.at("usage");
  EXPECT_EQ(usage.at("output_tokens"), 0);
  EXPECT_EQ(usage.at("completion_tokens"), 0);
  EXPECT_EQ(usage.at("prompt_tokens"), usage.at("input_tokens"));
  EXPECT_EQ(usage.at("total_tokens"), usage.at("input_tokens"));

  auto [es, embed] = curl({"-H", jsonType, "-d", R"({"texts":["write tests","ship"],"tower":"psi"})",
                           base + "/v1/orn/embed"});
  ASSERT_EQ(es, 200);
  EXPECT_EQ(embed.at("dim"), 16);
  // The candidates of the multi request were cached: no new prefill.
  EXPECT_EQ(embed.at("usage").at("cached_candidates"), 2);
  EXPECT_EQ(embed.at("usage").at("prefilled_tokens"), 0);
  for (const auto& e : embed.at("embeddings").as_array()) {
    double norm = 0;
    for (const auto& x : e.as_array()) norm += x.to_number<double>() * x.to_number<double>();
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
}

TEST_F(OrnHttp, NodeFetchIsAPeer) {
  const std::string script =
      "const r = await fetch('http://127.0.0.1:" + std::to_string(server_->port()) +
      "/v1/orn/embed', {method: 'POST', headers: {'content-type': 'application/json'},"
      " body: JSON.stringify({texts: ['hello'], tower: 'phi'})});"
      "const j = await r.json(); console.log(r.status, j.object, j.embeddings[0].length);";
  auto r = base::process::run({.argv = {"node", "--input-type=module", "-e", script}}, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "200 orn.embedding 16\n") << r->err;
}

TEST_F(OrnHttp, RandomBytesNeverStopTheServer) {
  std::mt19937_64 rng(44);
  const std::string valid = post("/v1/orn/multi", R"({"state_text":"x","todo_candidates":["a"]})");
  for (int i = 0; i < 60; ++i) {
    std::string bytes;
    switch (i % 3) {
      case 0: bytes = valid.substr(0, rng() % valid.size()); break;  // truncated
      case 1:
        bytes = valid;
        for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      default:
        bytes.resize(rng() % 300);
        for (char& c : bytes) c = static_cast<char>(rng());
    }
    const HttpReply r = server_->send(bytes, true);
    EXPECT_TRUE(r.status == 0 || r.status == 200 || r.status >= 400) << i;
    if (r.status >= 400) {
      EXPECT_TRUE(r.json().as_object().contains("error"));
    }
  }
  EXPECT_EQ(server_->send("GET /health HTTP/1.1\r\n\r\n").status, 200);
}

// ---------------------------------------------------------------- stdio

TEST(OrnStdio, LinesAnswerInOrder) {
  const std::string input =
      "{\"op\":\"health\"}\n"
      "\n"
      "[1,2]\n"
      "{\"id\":7,\"texts\":[\"hello\"],\"tower\":\"phi\"}\n"
      "{\"op\":\"\"}\n"
      "{\"op\":\"Health\"}\n"
      "{\"op\":\"embed\",\"texts\":[\"a\",\"\"],\"tower\":\"phi\"}\n"
      "{\"op\":\"embed\",\"texts\":[\"a\"],\"tower\":\"PHI\"}\n"
      "{\"state_text\":\"\"}\n"
      "{\"state_text\":\"s\",\"shortlist_bank\":null}\n"
      "{\"state_text\":\"s\",\"shortlist_bank\":\"nope\"}\n"
      "{\"state_text\":\"s\",\"shortlist_bank\":\"todos\",\"top_k\":2.5}\n"
      "{\"state_text\":\"s\",\"shortlist_bank\":\"todos\",\"top_k\":true}\n"
      "{\"state_text\":\"s\",\"todo_candidates\":\"not a list\"}\n"
      "{\"state_text\":\"s\",\"todo_candidates\":[1]}\n"
      "{\"state_text\":\"\\ud800\"}\n"
      "{\"state_text\":\"a\\u0000b\"}\n"
      "{\"op\":\"primovane\"}\r\n";
  const auto out = runOrn(with(tiny(), {"--stdio"}), input);
  EXPECT_EQ(out.status.code, 0) << out.err;
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 18u) << out.out;
  EXPECT_EQ(lines[0], "{\"ready\":true,\"service\":\"qx11_orn\",\"mode\":\"stdio\",\"model\":\"corvantis-1.1-orn\"}");
  EXPECT_EQ(json::parse(lines[1]).at("ok"), true);
  EXPECT_EQ(lines[2], "{\"error\":\"line is not a JSON object\"}");
  EXPECT_EQ(json::parse(lines[3]).at("object"), "orn.embedding");
  const std::string expected[] = {
      "unknown op ",
      "unknown op Health",
      "texts entries must be non-empty strings",
      "tower must be phi or psi",
      "state_text must not be empty",
      "shortlist_bank must be a string",
      "no psi bank named nope in this head pack",
      "top_k must be a positive integer",
      "top_k must be a positive integer",
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(lines[4 + i], "{\"error\":\"" + expected[i] + "\"}");
  }
  const json::value noRanking = json::parse(lines[13]);
  EXPECT_FALSE(noRanking.as_object().contains("todo_ranking"));
  EXPECT_FALSE(noRanking.as_object().contains("shortlist"));
  EXPECT_EQ(lines[14], "{\"error\":\"todo_candidates entries must be non-empty strings\"}");
  // Boost.JSON refuses an escaped lone surrogate: the line does not parse.
  EXPECT_EQ(lines[15], "{\"error\":\"line is not a JSON object\"}");
  EXPECT_EQ(lines[16], "{\"error\":\"text holds a NUL byte\"}");
  EXPECT_NE(lines[17].find("\"error\""), std::string::npos);
}

TEST(OrnStdio, CandidateLimitAndCacheCounters) {
  json::array many;
  for (int i = 0; i < 257; ++i) many.emplace_back("c" + std::to_string(i));
  const std::string over = json::serialize(json::object{{"state_text", "s"}, {"todo_candidates", many}});
  const std::string input = over + "\n" + R"({"texts":["same text"],"tower":"phi"})" + "\n" +
                            R"({"texts":["same text"],"tower":"psi"})" + "\n" + R"({"op":"health"})" + "\n";
  const auto out = runOrn(with(tiny(), {"--stdio", "--cache-entries", "0"}), input);
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << out.out << out.err;
  EXPECT_EQ(lines[1], "{\"error\":\"todo_candidates holds over 256 entries\"}");
  // Capacity 0: nothing is stored, both lookups miss; the second prefill reuses the
  // whole prefix but its last token.
  EXPECT_EQ(json::parse(lines[3]).at("usage").at("prefilled_tokens"), 1);
  const json::value health = json::parse(lines[4]);
  EXPECT_EQ(health.at("cache_entries"), 0);
  EXPECT_EQ(health.at("cache_capacity"), 0);
  EXPECT_EQ(health.at("cache_misses"), 3);  // the multi state, then the two texts
}

}  // namespace
}  // namespace qx11::orn_test
