// The engine's entity URIs: the grammar's cases, formatting back, and random or cut
// inputs that must only ever give a value or an error.
#include "engine/store/brisel_uri.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::store {
namespace {

std::string outcome(std::string_view text) {
  auto r = parse_brisel_uri(text);
  if (auto* e = std::get_if<UriError>(&r)) return e->message;
  return "ok " + brisel_uri_path(std::get<BriselUri>(r));
}

TEST(BriselUri, GrammarCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  brisel://user/alice  ", "ok user/alice"},
      {"brisel://user/alice/", "ok user/alice"},
      {"brisel://user/alice//", "Invalid path structure for 'user': expected 'user/{id}', found 'user/alice/'"},
      {"brisel://", "Missing component for entity 'root'"},
      {"brisel:///", "Missing component for entity 'root'"},
      {"brisel:////x", "Empty segment in URI path"},
      {"BRISEL://user/a", "Invalid scheme: expected 'brisel://', found 'BRISEL'"},
      {"brisel:", "Invalid scheme: expected 'brisel://', found 'brisel:'"},
      {"ftp://x", "Invalid scheme: expected 'brisel://', found 'ftp'"},
      {"brisel://memory/a/b/c", "ok memory/a/b/c"},
      {"brisel://memory/a//b", "Empty segment in URI path"},
      {"brisel://memory", "Missing component for entity 'memory topic'"},
      {"brisel://project", "Missing component for entity 'project repo'"},
      {"brisel://skills", "Missing component for entity 'skill name'"},
      {"brisel://vault/notes", "Missing component for entity 'vault slug'"},
      {"brisel://vault/notes/a b", "Invalid characters in URI component: 'a b'"},
      {"brisel://vault/notes/first", "ok vault/notes/first"},
      {"brisel://vault/notes/first/x",
       "Invalid path structure for 'vault': expected 'vault/{category}/{slug}', found 'vault/notes/first/x'"},
      {"brisel://team/gen?x", "Invalid characters in URI component: 'gen?x'"},
      {"brisel://team/gen#x", "Invalid characters in URI component: 'gen#x'"},
      {"brisel://users/x", "Unknown entity type: 'users'. Supported: user, memory, project, skills, vault, team"},
      {"brisel://memory/caf\xc3\xa9/%41:..", "ok memory/caf\xc3\xa9/%41:.."},
      {"brisel://memory/a\xc2\xa0" "b", "Invalid characters in URI component: 'a\xc2\xa0" "b'"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(input), expected) << input;

  const BriselUri note{BriselUri::Kind::vault, "notes", "first"};
  EXPECT_EQ(brisel_uri_text(note), "brisel://vault/notes/first");
  EXPECT_EQ(std::get<BriselUri>(parse_brisel_uri(brisel_uri_text(note))), note);
  EXPECT_EQ(brisel_uri_text({BriselUri::Kind::team, "general", ""}), "brisel://team/general");
  EXPECT_TRUE(has_dot_segment(std::get<BriselUri>(parse_brisel_uri("brisel://memory/a/../b"))));
  EXPECT_TRUE(has_dot_segment(std::get<BriselUri>(parse_brisel_uri("brisel://vault/./x"))));
  EXPECT_FALSE(has_dot_segment(std::get<BriselUri>(parse_brisel_uri("brisel://memory/a/.b"))));
}

TEST(BriselUri, RandomAndCutInputsGiveAValueOrAnErrorAndFormatBack) {
  std::mt19937 rng(33);
  const std::string alphabet = "brisel:/.?#\\ %aumvpkt\x01\xc3\xa9\xe2\x80\xa8";
  const std::vector<std::string> seeds = {"brisel://vault/notes/first", "brisel://memory/a/b", "brisel://user/u1"};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 2) {
      const auto& seed = seeds[i % seeds.size()];
      text = seed.substr(0, rng() % (seed.size() + 1));
      for (int k = rng() % 3; k > 0; --k) text.insert(text.begin() + rng() % (text.size() + 1), alphabet[rng() % alphabet.size()]);
    } else {
      for (int k = rng() % 30; k > 0; --k) text += alphabet[rng() % alphabet.size()];
    }
    auto r = parse_brisel_uri(text);
    if (auto* uri = std::get_if<BriselUri>(&r)) {
      auto again = parse_brisel_uri(brisel_uri_text(*uri));
      ASSERT_TRUE(std::holds_alternative<BriselUri>(again)) << text;
      EXPECT_EQ(std::get<BriselUri>(again), *uri) << text;
    }
  }
}

}  // namespace
}  // namespace brisel::store
