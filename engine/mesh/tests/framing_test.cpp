#include "engine/mesh/framing.hpp"
#include "engine/mesh/loopback_secret.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::mesh {
namespace {

// Feeds `input` in pieces of `piece` bytes and collects frames and the final outcome.
std::vector<std::string> read_all(std::string_view input, size_t piece, std::string* outcome) {
  FrameReader reader;
  std::vector<std::string> frames;
  for (size_t off = 0; off < input.size(); off += piece) {
    reader.feed(input.substr(off, piece));
    while (true) {
      auto r = reader.next();
      if (r.kind == FrameResult::Kind::frame) {
        frames.push_back(r.frame);
        continue;
      }
      if (r.kind == FrameResult::Kind::error) {
        *outcome = r.error->text();
        return frames;
      }
      break;
    }
  }
  auto end = reader.finish();
  *outcome = end ? end->text() : "end";
  return frames;
}

TEST(FrameReader, CutsFramesAndTellsACleanEndFromAnEndInsideAFrame) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> frames;
    std::string outcome;
  } kCases[] = {
      {"two frames", "a\nb\n", {"a", "b"}, "end"},
      {"empty stream", "", {}, "end"},
      {"empty line", "\n", {""}, "end"},
      {"carriage return kept", "a\r\n", {"a\r"}, "end"},
      {"byte after last newline", "a\nb", {"a"}, "EOF within newline-terminated frame; closing connection"},
      {"bad UTF-8", "\xC3\x28\n", {}, "Invalid UTF-8 frame: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ceiling exactly", std::string(kFrameCeiling, 'x') + "\n", {std::string(kFrameCeiling, 'x')}, "end"},
      {"ceiling plus one", std::string(kFrameCeiling + 1, 'x') + "\n", {},
       "Frame exceeds 4194304 byte ceiling; closing connection"},
      {"ceiling plus one without newline", std::string(kFrameCeiling + 1, 'x'), {},
       "Frame exceeds 4194304 byte ceiling; closing connection"},
  };
  for (const auto& c : kCases) {
    for (size_t piece : {size_t(1) << 30, size_t(8192), size_t(7)}) {
      if (piece == 7 && c.input.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      std::string outcome;
      EXPECT_EQ(read_all(c.input, piece, &outcome), c.frames);
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

TEST(FrameReader, SplitFrameIsReturnedWhole) {
  std::string outcome;
  auto frames = read_all("{\"type\":\"Ping\"}\n{\"type\":\"Pong\",\"data\":{}}\n", 1, &outcome);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "{\"type\":\"Pong\",\"data\":{}}");
  EXPECT_EQ(outcome, "end");
}

// Random and truncated input never crashes the reader or the packet decoder, never yields
// a frame holding a newline, and every frame it yields is valid UTF-8.
TEST(FrameReader, RandomAndTruncatedInputIsHandledSafely) {
  std::mt19937 rng(20261217);
  const std::string seeds[] = {
      mesh_packet_line(records::MeshPacket(records::MeshPacket::Ping{})),
      "{\"type\":\"Hello\",\"data\":{\"device_id\":\"d\",\"version\":\"1\",\"subscribe\":[\"local\"]}}\n",
      "{\"type\":\"Message\",\"data\":{\"id\":1,\"channel\":\"c\",\"sender\":\"s\",\"content\":\"x\",\"timestamp\":2}}\n",
      "{\"type\":\"Pong\",\"data\":{\"peers\":[{\"node_id\":\"n\",\"device_id\":\"d\",\"connected_secs\":1}]}}\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string input = seeds[rng() % std::size(seeds)];
    switch (rng() % 3) {
      case 0: input.resize(rng() % (input.size() + 1)); break;
      case 1:
        for (int k = 0; k < 4; ++k) input[rng() % input.size()] = static_cast<char>(rng());
        break;
      default: {
        input.clear();
        const size_t n = rng() % 200;
        for (size_t k = 0; k < n; ++k) input += static_cast<char>(rng());
      }
    }
    std::string outcome;
    for (const auto& f : read_all(input, 1 + rng() % 16, &outcome)) {
      EXPECT_EQ(f.find('\n'), std::string::npos);
      EXPECT_FALSE(utf8_error(f));
      (void)decode_mesh_frame(f);
      (void)extract_frame_secret(f);
    }
  }
}

TEST(LoopbackSecret, ComparisonAndRefusals) {
  EXPECT_TRUE(secrets_match("abc", "abc"));
  EXPECT_FALSE(secrets_match("abcd", "abc"));
  EXPECT_FALSE(secrets_match("abc", "abcd"));
  EXPECT_FALSE(secrets_match("abd", "abc"));
  EXPECT_FALSE(secrets_match("", "abc"));
  EXPECT_EQ(extract_frame_secret(R"({"secret":"s1","type":"Ping"})").value_or(""), "s1");
  EXPECT_FALSE(extract_frame_secret(R"({"secret":1,"type":"Ping"})"));
  EXPECT_FALSE(extract_frame_secret(R"(["secret"])"));
  EXPECT_NE(loopback_secret_refusal(false).find("the loopback-secret file"), std::string::npos);
  EXPECT_NE(loopback_secret_refusal(true).find("in its loopback-secret file"), std::string::npos);
}

TEST(LoopbackFrames, ClientFrameCarriesTheSecretInKeyOrder) {
  records::packet::Hello h;
  h.device_id = "d";
  h.version = "0.3.75";
  EXPECT_EQ(encode_ipc_frame(records::MeshPacket(h), std::string("s")),
            R"({"data":{"assertion":null,"device_id":"d","version":"0.3.75"},"secret":"s","type":"Hello"})"
            "\n");
  EXPECT_EQ(encode_ipc_frame(records::MeshPacket(records::MeshPacket::Ping{}), std::nullopt), "{\"type\":\"Ping\"}\n");
  auto p = decode_mesh_frame(" {\"secret\":\"x\",\"type\":\"Ping\"}\r\n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<records::Unit>(*p));
}

TEST(LoopbackSecret, DataDirectoryOfTheDatabase) {
  EXPECT_EQ(engine_data_dir("/a/b/brisel.db"), std::filesystem::path("/a/b"));
  EXPECT_EQ(engine_data_dir("brisel.db"), std::filesystem::current_path());
}

}  // namespace
}  // namespace brisel::mesh
