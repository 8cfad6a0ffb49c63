// Prompt recall on a field that behaves like the prompt field (one line per "\n"), fed by
// a real ConversationModel over the Pi socket client: stepping, the saved draft and its
// selection, skipped rows, paging back until a prompt is found, and staleness.
#include <gtest/gtest.h>

#include "app/composer/composer.hpp"
#include "app/conversation/tests/bound_model.hpp"

namespace velinto::composer {
namespace {

using namespace conversation::testing;
using conversation::ConversationContentPart;
using conversation::ConversationItem;

// A text field with a caret: the first line ends at the first "\n".
struct LineField : RecallField {
  std::string value;
  int caret = 0, selected = 0;
  bool isEditable = true, isFocused = true, refuse = false;
  int undoSteps = 0;
  std::string text() const override { return value; }
  int length_() const { return static_cast<int>(value.size()); }
  int length() const override { return length_(); }
  int selectionStart() const override { return caret; }
  int selectionLength() const override { return selected; }
  bool editable() const override { return isEditable; }
  bool focused() const override { return isFocused; }
  bool caretOnFirstLine() const override {
    auto nl = value.find('\n');
    return nl == std::string::npos || caret <= static_cast<int>(nl);
  }
  bool caretOnLastLine() const override {
    auto nl = value.rfind('\n');
    return nl == std::string::npos || caret > static_cast<int>(nl);
  }
  bool replace(const std::string& t, std::optional<int> s, int l) override {
    if (refuse) return false;
    if (t != value) ++undoSteps;
    value = t;
    caret = s.value_or(length_());
    selected = s ? l : 0;
    return true;
  }
};

ConversationItem item(const std::string& id, ConversationItem::Role role,
                      conversation::ContentParts content = {}) {
  ConversationItem out;
  out.id = id;
  out.role = std::move(role);
  out.content = std::move(content);
  return out;
}

TEST(HistoryText, UserPromptsOnly) {
  EXPECT_EQ(historyText(item("a", ConversationItem::User{"ignored"},
                             {ConversationContentPart::makeText("  first"), ConversationContentPart::makeOther("img"),
                              ConversationContentPart::makeText("second  ")})),
            "  first\nsecond  ");
  EXPECT_EQ(historyText(item("b", ConversationItem::User{"plain"})), "plain");
  EXPECT_EQ(historyText(item("c", ConversationItem::User{" \n "})), std::nullopt);
  EXPECT_EQ(historyText(item("d", ConversationItem::User{"x"}, {ConversationContentPart::makeOther("img")})),
            std::nullopt);
  ConversationItem::Assistant answer;
  answer.text = "answer";
  EXPECT_EQ(historyText(item("e", answer)), std::nullopt);
}

PromptHistory fixed(std::vector<HistoryRow> rows, std::string scope = "one") {
  return {scope, [rows] { return rows; }, [] { return false; }, [](auto done) { done(false); }};
}

TEST(Recall, UpUpUpThenDownDownDownRestoresTheDraftAndItsSelection) {
  PromptRecall recall;
  recall.setHistory(fixed({{"1", "oldest"}, {"2", std::nullopt}, {"3", "middle\nof two lines"}, {"4", "newest"}}));
  LineField field;
  field.value = "my draft";
  field.caret = 0;  // first line
  ASSERT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "newest");
  ASSERT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "middle\nof two lines");
  EXPECT_EQ(field.caret, field.length()) << "the caret at the end keeps browsing in a prompt of two lines";
  ASSERT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "oldest") << "the blank row is skipped";
  EXPECT_FALSE(recall.browse(true, field)) << "nothing older and nothing to load";
  ASSERT_TRUE(recall.browse(false, field));
  ASSERT_TRUE(recall.browse(false, field));
  EXPECT_EQ(field.value, "newest");
  ASSERT_TRUE(recall.browse(false, field));
  EXPECT_EQ(field.value, "my draft");
  EXPECT_EQ(field.caret, 0);
  EXPECT_FALSE(recall.browsing());
  EXPECT_FALSE(recall.browse(false, field)) << "Down without a recall is the editor's";
}

TEST(Recall, OnlyFromTheEdgeLinesAndNeverWhileComposing) {
  PromptRecall recall;
  recall.setHistory(fixed({{"1", "prompt"}}));
  LineField field;
  field.value = "line one\nline two";
  field.caret = 12;  // second line
  EXPECT_FALSE(recall.browse(true, field));
  field.caret = 3;
  field.selected = 2;  // a selection
  EXPECT_FALSE(recall.browse(true, field));
  field.selected = 0;
  field.isEditable = false;  // composing
  EXPECT_FALSE(recall.browse(true, field));
  field.isEditable = true;
  field.refuse = true;
  EXPECT_FALSE(recall.browse(true, field));
  EXPECT_FALSE(recall.browsing());
  field.refuse = false;
  EXPECT_TRUE(recall.browse(true, field));
  // Another scope (tab, conversation or profile switch) ends the recall.
  recall.setHistory(fixed({{"1", "prompt"}}, "two"));
  EXPECT_FALSE(recall.browsing());
  recall.setHistory(std::nullopt);
  EXPECT_FALSE(recall.browse(true, field));
}

TEST(Recall, ARowThatVanishedDropsTheSavedDraft) {
  std::vector<HistoryRow> rows = {{"1", "a"}, {"2", "b"}};
  PromptRecall recall;
  recall.setHistory(PromptHistory{"s", [&] { return rows; }, [] { return false; }, [](auto d) { d(false); }});
  LineField field;
  field.value = "draft";
  ASSERT_TRUE(recall.browse(true, field));
  rows = {{"9", "z"}};
  EXPECT_FALSE(recall.browse(false, field));
  EXPECT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "z");
  ASSERT_TRUE(recall.browse(false, field));
  EXPECT_EQ(field.value, "b") << "the text shown when the recall restarted is the draft now";
}

class RecallOnAConversation : public BoundModel {
 protected:
  conversation::column::DraftStore store;
  struct Host : ComposerHost {
    ComposerSelection sel;
    ComposerSelection selection() const override { return sel; }
  } host;
  std::unique_ptr<Composer> composer;
  void SetUp() override {
    bind(liveSnapshot(3, 2, true));
    ASSERT_TRUE(live());
    host.sel = {std::nullopt, kSurface, "-/" + kSurfaceText, std::nullopt, profile(), 1};
    composer = std::make_unique<Composer>(fx.main(), model, store, host);
    composer->mount();
  }
};

TEST_F(RecallOnAConversation, UpPagesBackUntilAPromptIsFound) {
  PromptRecall recall;
  recall.setHistory(composer->history(composer->draftKey()));
  LineField field;
  field.value = "typing";
  ASSERT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "turn 4");
  ASSERT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "turn 3");
  ASSERT_TRUE(recall.browse(true, field));  // loads the page before u3
  EXPECT_TRUE(recall.loading());
  EXPECT_TRUE(recall.browse(true, field)) << "a second Up while loading is used and does nothing";
  answerHistory(1, 3, false);
  ASSERT_TRUE(fx.runUntil([&] { return field.value == "turn 2"; }));
  EXPECT_FALSE(recall.loading());
  ASSERT_TRUE(recall.browse(true, field));
  EXPECT_EQ(field.value, "turn 1");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(recall.browse(false, field));
  EXPECT_EQ(field.value, "typing");
}

TEST_F(RecallOnAConversation, AHistoryHandedOutBeforeASwitchIsStale) {
  auto history = composer->history(composer->draftKey());
  ASSERT_TRUE(history);
  EXPECT_EQ(history->rows().size(), 2u);
  host.sel.profileEpoch = 2;  // the organisation profile changed
  EXPECT_TRUE(history->rows().empty());
  EXPECT_FALSE(history->canLoadEarlier());
  bool answered = false, loaded = true;
  history->loadEarlier([&](bool l) { answered = true; loaded = l; });
  EXPECT_TRUE(answered);
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(composer->history(composer->draftKey()));
}

TEST_F(RecallOnAConversation, MovingTheCaretWhileLoadingDropsTheResult) {
  PromptRecall recall;
  recall.setHistory(composer->history(composer->draftKey()));
  LineField field;
  ASSERT_TRUE(recall.browse(true, field));
  ASSERT_TRUE(recall.browse(true, field));
  ASSERT_TRUE(recall.browse(true, field));
  field.caret = 1;
  answerHistory(1, 3, false);
  fx.runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(field.value, "turn 3");
  EXPECT_FALSE(recall.loading());
}

}  // namespace
}  // namespace velinto::composer
