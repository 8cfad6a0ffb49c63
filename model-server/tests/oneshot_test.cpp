// The roads that do not serve: the capture run and the one-shot tower probe, through the
// real executable; the image mode's refusal while no instant pipeline is built.
#include <fstream>

#include "model-server/tests/server_fixture.hpp"

namespace qx11::orn_test {
namespace {

namespace json = boost::json;

TEST(OrnCapture, WritesVectorsAndASortedIndex) {
  testing_support::TempDir dir;
  auto& files = OrnFiles::shared();
  std::ofstream(dir / "in.jsonl")
      << "{\"id\":\"r1\",\"state\":\"the build is green\"}\r\n"
      << "\r\n"
      << "{\"id\":\"r2\",\"text\":\"the build is green\"}\n"
      << "{\"id\":\"r3\",\"state\":{\"a\":1},\"question\":{\"id\":\"done\",\"type\":\"bool\"}}\n"
      << "{\"id\":\"r4\",\"state\":\"x\",\"question\":{\"type\":\"bool\"}}\n"
      << "{\"id\":\"r5\",\"state\":\"y\",\"question\":\"not an object\"}\n";
  auto args = tinyArgs(files.model(), files.heads());
  args.erase(args.begin() + 4, args.begin() + 6);  // no --head-dir: a capture needs none
  args.insert(args.end(), {"--capture-jsonl", (dir / "in.jsonl").string(), "--out-prefix", (dir / "cap").string()});
  const auto out = runOrn(args);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.err.find("qx11-orn: captured 6 unique rows, 9 entries into " + (dir / "cap.taps.f32").string() + "\n"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(fs::file_size(dir / "cap.taps.f32"), 6u * 384 * 4);
  EXPECT_EQ(fs::status(dir / "cap.taps.f32").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = base::testing::read_file(dir / "cap.index.json");
  EXPECT_EQ(text.rfind("{\"dim\":384,\"entries\":9,\"hidden\":128,\"index\":[", 0), 0u) << text.substr(0, 80);
  const json::value index = json::parse(text);
  EXPECT_EQ(index.at("schema"), "corvantis.orn-taps.v1");
  EXPECT_EQ(index.at("taps"), (json::array{2, 4, 6}));
  const auto& e = index.at("index").as_array();
  ASSERT_EQ(e.size(), 9u);
  // r1 and r2 share one vector; the repeat keeps its own state text.
  EXPECT_EQ(e[0].at("row"), e[1].at("row"));
  EXPECT_NE(std::string(e[0].at("text").as_string()).find("<|im_start|>system"), std::string::npos);
  EXPECT_EQ(e[1].at("text"), "the build is green");
  EXPECT_EQ(e[2].at("id"), "r3#done");
  EXPECT_EQ(e[3].at("id"), "r3#done#false");
  EXPECT_EQ(e[3].at("role"), "descriptor");
  EXPECT_EQ(e[3].at("key"), "false");
  // r4's descriptors are the same prompts as r3's: shared vectors.
  EXPECT_EQ(e[6].at("id"), "r4#q#false");
  EXPECT_EQ(e[6].at("row"), e[3].at("row"));
  EXPECT_EQ(e[6].at("text"), "false");
  EXPECT_EQ(e[8].at("id"), "r5");
  EXPECT_FALSE(e[8].as_object().contains("question"));

  // The taps file is never overwritten.
  const auto again = runOrn(args);
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.err.substr(again.err.find("qx11-orn: capture failed")),
            "qx11-orn: capture failed: cannot create " + (dir / "cap.taps.f32").string() + ": File exists\n");
}

TEST(OrnCapture, RowRefusals) {
  auto& files = OrnFiles::shared();
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "capture row is not a JSON object: [1]"},
      {"{\"state\":\"x\"}", "capture row has no id"},
      {"{\"id\":\"a\"}", "capture row a needs state/text"},
      {"{\"id\":\"a\",\"state\":null}", "capture row a state/text must be a string, object or array"},
      {"{\"id\":\"a\",\"state\":\"x\",\"question\":{\"type\":\"choice\"}}",
       "question q (choice) needs a criteria object naming each choice"},
  };
  for (const auto& [line, message] : cases) {
    testing_support::TempDir dir;
    std::ofstream(dir / "in.jsonl") << line << "\n";
    const auto out = runOrn({"--geometry-profile", "tiny", "--model-dir", files.model().string(), "--ctx", "1024",
                             "--block-rows", "32", "--capture-jsonl", (dir / "in.jsonl").string(), "--out-prefix",
                             (dir / "cap").string()});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_NE(out.err.find("qx11-orn: capture failed: " + message + "\n"), std::string::npos) << out.err;
    EXPECT_FALSE(fs::exists(dir / "cap.index.json"));
  }
}

void writeFloats(const fs::path& path, size_t n, float seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(seed * static_cast<float>(i + 1));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * 4));
}

TEST(OrnProbe, ScoresTapFilesWithoutTheReader) {
  testing_support::TempDir dir;
  auto& files = OrnFiles::shared();
  writeFloats(dir / "state.f32", 384, 0.3f);
  writeFloats(dir / "a.f32", 384, 0.7f);
  writeFloats(dir / "b.f32", 384, 1.1f);
  writeFloats(dir / "short.f32", 383, 1.1f);
  auto probe = [&](const std::string& request) {
    std::ofstream(dir / "probe.json", std::ios::trunc) << request;
    // No --model-dir: the probe never touches the reader.
    return runOrn({"--head-dir", files.heads().string(), "--probe-json", (dir / "probe.json").string()});
  };
  const std::string s = (dir / "state.f32").string(), a = (dir / "a.f32").string(), b = (dir / "b.f32").string();
  const auto ok = probe("{\"state_tap\":\"" + s + "\",\"fast_heads\":1,\"candidates\":[{\"key\":\"a\",\"tap\":\"" + a +
                        "\"},{\"key\":\"b\",\"tap\":\"" + b + "\"}]}");
  ASSERT_EQ(ok.status.code, 0) << ok.err;
  const json::value answer = json::parse(ok.out);
  EXPECT_EQ(answer.at("phi").as_array().size(), 16u);
  const double pa = answer.at("probabilities").at("a").to_number<double>();
  const double pb = answer.at("probabilities").at("b").to_number<double>();
  EXPECT_NEAR(pa + pb, 1.0, 1e-12);
  const double la = answer.at("logits").at("a").to_number<double>(), lb = answer.at("logits").at("b").to_number<double>();
  EXPECT_NEAR(pa / pb, std::exp(la - lb), 1e-6);
  EXPECT_EQ(answer.at("fast_heads").as_object().size(), 8u);

  const auto dup = probe("{\"state_tap\":\"" + s + "\",\"candidates\":[{\"key\":\"a\",\"tap\":\"" + a +
                         "\"},{\"key\":\"a\",\"tap\":\"" + b + "\"},{\"key\":\"c\",\"tap\":\"" + b + "\"}]}");
  const json::value d = json::parse(dup.out);
  EXPECT_EQ(d.at("probabilities").as_object().size(), 2u);
  EXPECT_EQ(d.at("probabilities").at("a"), d.at("probabilities").at("c"));
  EXPECT_FALSE(d.as_object().contains("fast_heads"));

  const std::pair<std::string, std::string> refusals[] = {
      {"[]", "probe failed: probe request is not an object"},
      {"{}", "probe failed: probe request needs state_tap"},
      {"{\"state_tap\":\"" + s + "\",\"candidates\":[]}", "probe failed: probe request needs candidates"},
      {"{\"state_tap\":\"" + s + "\"}", "probe failed: probe request needs candidates"},
      {"{\"state_tap\":\"" + s + "\",\"candidates\":[\"a\"]}", "probe failed: probe candidate is not an object"},
      {"{\"state_tap\":\"" + s + "\",\"candidates\":[{\"tap\":\"" + a + "\"}]}", "probe failed: probe candidate needs key"},
      {"{\"state_tap\":\"" + s + "\",\"candidates\":[{\"key\":\"a\",\"tap\":\"\"}]}", "probe failed: probe candidate needs tap"},
      {"{\"state_tap\":\"" + (dir / "short.f32").string() + "\",\"candidates\":[]}",
       (dir / "short.f32").string() + ": file size 1532 != declared 1536"},
      {"{", "probe failed: invalid JSON in " + (dir / "probe.json").string()},
  };
  for (const auto& [request, message] : refusals) {
    const auto out = probe(request);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, "qx11-orn: " + message + "\n");
    EXPECT_EQ(out.out, "");
  }
  const auto noHead = runOrn({"--probe-json", (dir / "probe.json").string()});
  EXPECT_EQ(noHead.err, "qx11-orn: --probe-json requires --head-dir\n");
}

TEST(OrnImagine, ReportsThatNoInstantPipelineIsInstalled) {
  auto& files = OrnFiles::shared();
  testing_support::TempDir dir;
  const auto out = runOrn({"--geometry-profile", "tiny", "--model-dir", files.model().string(), "--ctx", "1024",
                           "--block-rows", "32", "--imagine", "--prompt", "a cat", "--out", (dir / "a.png").string()});
  EXPECT_EQ(out.status.code, 1);
  // The image mode reads the q4 lane even without --lane.
  EXPECT_NE(out.err.find("lane q4"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("qx11-orn: instant visual is not installed: "), std::string::npos);
  EXPECT_EQ(out.out, "");

  // Pack folders given on the command line: the message names the first thing missing.
  std::filesystem::create_directory(dir / "codec");
  const auto named = runOrn({"--geometry-profile", "tiny", "--model-dir", files.model().string(), "--ctx", "1024",
                             "--block-rows", "32", "--imagine", "--prompt", "a cat", "--out", (dir / "a.png").string(),
                             "--instant-codec-dir", (dir / "codec").string(), "--instant-pack-dir",
                             (dir / "pack").string()});
  EXPECT_EQ(named.status.code, 1);
  const std::string codec = (dir / "codec").string();
  EXPECT_TRUE(named.err.ends_with("qx11-orn: instant visual is not installed: kestrum-instant-codec holds no "
                                  "codebook.safetensors (reference " + codec + "). Install both packs at those "
                                  "references, or point --instant-codec-dir / --instant-pack-dir "
                                  "(KESTRUM_INSTANT_CODEC_DIR / KESTRUM_INSTANT_PACK_DIR) at them.\n"))
      << named.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "a.png"));
}

}  // namespace
}  // namespace qx11::orn_test
