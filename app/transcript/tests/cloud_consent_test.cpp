#include "app/transcript/cloud_consent.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace velinto::transcript;

namespace {

struct Answers {
  std::vector<std::pair<std::string, ConsentDecision>> got;
  CloudConsentModel::Answer for_(std::string id) {
    return [this, id](ConsentDecision d) { got.emplace_back(id, d); };
  }
};

TEST(CloudConsentModel, AskResolveAndWithdraw) {
  CloudConsentModel model;
  Answers answers;
  int changes = 0;
  auto sub = model.onChanged([&] { ++changes; });

  model.ask({"a", "Claude Sonnet", ""}, answers.for_("a"));
  ASSERT_TRUE(model.pending());
  EXPECT_EQ(model.pending()->recommendedModel, "Claude Sonnet");
  // A newer request answers the waiting one keepLocal and takes its place.
  model.ask({"b", "GPT", "qwen"}, answers.for_("b"));
  EXPECT_EQ(model.pending()->id, "b");
  model.resolve(ConsentDecision::runCloud);
  EXPECT_FALSE(model.pending());
  model.resolve(ConsentDecision::keepLocal);  // nothing waits: nothing happens
  using P = std::pair<std::string, ConsentDecision>;
  EXPECT_EQ(answers.got, (std::vector<P>{{"a", ConsentDecision::keepLocal}, {"b", ConsentDecision::runCloud}}));

  // Withdrawn while waiting, and withdrawn before it was asked.
  model.ask({"c", "x", ""}, answers.for_("c"));
  model.cancel("c");
  model.cancel("d");
  model.ask({"d", "x", ""}, answers.for_("d"));
  EXPECT_FALSE(model.pending());
  EXPECT_EQ(answers.got.back(), (P{"d", ConsentDecision::keepLocal}));
  EXPECT_EQ(answers.got[2], (P{"c", ConsentDecision::keepLocal}));
  // "d" was used up: asked again, it waits.
  model.ask({"d", "x", ""}, answers.for_("d2"));
  EXPECT_TRUE(model.pending());
  EXPECT_GE(changes, 6);
}

TEST(CloudConsentModel, RemembersAtMost32WithdrawnIds) {
  CloudConsentModel model;
  Answers answers;
  for (int i = 0; i < 32; ++i) model.cancel("id" + std::to_string(i));
  model.cancel("late");  // the set held 32: it is emptied first
  model.ask({"id0", "x", ""}, answers.for_("id0"));
  EXPECT_TRUE(model.pending());
  model.resolve(ConsentDecision::runCloud);
  model.ask({"late", "x", ""}, answers.for_("late"));
  EXPECT_FALSE(model.pending());
}

}  // namespace
