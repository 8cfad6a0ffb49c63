// A parked send: when it may go out, what takes it back, and custody while it is sent.
#include "app/conversation/column/pending_send.hpp"

#include <gtest/gtest.h>

namespace velinto::conversation::column {
namespace {

const std::string kPlaceholder = "0b6f5f1c-1a63-4a4e-9d0e-8d0c7c1d1b11/00000000-0000-4000-8000-000000000001/-";
const std::string kSession = "0b6f5f1c-1a63-4a4e-9d0e-8d0c7c1d1b11/00000000-0000-4000-8000-000000000001/s1";

DraftCustody text(const std::string& t) {
  DraftCustody d;
  d.text = t;
  return d;
}

struct PendingFixture : ::testing::Test {
  void SetUp() override {
    context.profile.id = base::Uuid::v4();
    context.profileEpoch = 7;
    context.surface = *DraftStore::surfaceOf(kSession);
    context.session = "s1";
    context.branch = "main";
    context.dev = 2049;
    context.ino = 77;
    store.write(kSession, text("please run the tests"));
    ASSERT_TRUE(parkPendingSend(store, kSession, context, 4));
    in.composerKey = kSession;
    in.context = context;
    in.selectedSurface = context.surface;
    in.activeProfile = context.profile.id;
    in.activeProfileEpoch = 7;
    in.modelReady = true;
    in.modelChoiceRevision = 4;
  }
  NativePromptContext context;
  DraftStore store;
  PendingSendInputs in;
};

TEST_F(PendingFixture, ReadyOnlyWhenEveryConditionHolds) {
  EXPECT_TRUE(pendingSendReady(store, in));
  const struct {
    const char* name;
    std::function<void(PendingSendInputs&, DraftStore&)> change;
  } kCases[] = {
      {"another composer key", [](auto& i, auto&) { i.composerKey = kPlaceholder; }},
      {"context absent", [](auto& i, auto&) { i.context.reset(); }},
      {"context of another journal", [](auto& i, auto&) { i.context->ino = 78; }},
      {"context of another branch", [](auto& i, auto&) { i.context->branch.reset(); }},
      {"busy", [](auto& i, auto&) { i.busy = true; }},
      {"sending", [](auto& i, auto&) { i.sending = true; }},
      {"another tab selected", [](auto& i, auto&) { i.selectedSurface = base::Uuid::v4(); }},
      {"no tab selected", [](auto& i, auto&) { i.selectedSurface.reset(); }},
      {"another profile", [](auto& i, auto&) { i.activeProfile = base::Uuid::v4(); }},
      {"another epoch", [](auto& i, auto&) { i.activeProfileEpoch = 8; }},
      {"model not ready", [](auto& i, auto&) { i.modelReady = false; }},
      {"model choice changed", [](auto& i, auto&) { i.modelChoiceRevision = 5; }},
      {"draft gone", [](auto&, auto& s) {
         auto pending = *s.pendingSend();
         s.write(kSession, std::nullopt);
         s.setPendingSend(pending);  // a slot that outlived its draft
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftStore store2;
    store2.write(kSession, *store[kSession]);
    PendingSendInputs in2 = in;
    ASSERT_TRUE(parkPendingSend(store2, kSession, context, 4));
    c.change(in2, store2);
    EXPECT_FALSE(pendingSendReady(store2, in2));
    EXPECT_EQ(resumePendingSend(store2, in2), ResumeOutcome::nothing);
    EXPECT_TRUE(store2.submitting().empty());
  }
}

TEST_F(PendingFixture, ResumeTakesCustodyAndClearsTheSlot) {
  EXPECT_EQ(resumePendingSend(store, in), ResumeOutcome::dispatch);
  EXPECT_TRUE(store.isSubmitting(kSession));
  EXPECT_FALSE(store.pendingSend());
  EXPECT_TRUE(store[kSession]);  // the draft stays until the dispatch settles it
}

TEST_F(PendingFixture, ResumeWhileTheDraftIsBeingSentLeavesThePendingSend) {
  ASSERT_TRUE(store.beginSubmitting(kSession));
  EXPECT_EQ(resumePendingSend(store, in), ResumeOutcome::nothing);
  EXPECT_TRUE(store.pendingSend());
}

TEST_F(PendingFixture, AttachmentOfAnotherBranchClearsTheSlotWithANotice) {
  in.attachmentsOnOtherBranch = [](const DraftCustody&) { return true; };
  EXPECT_EQ(resumePendingSend(store, in), ResumeOutcome::branchChanged);
  EXPECT_FALSE(store.pendingSend());
  EXPECT_TRUE(store.submitting().empty());
}

TEST_F(PendingFixture, TypingOneCharacterDropsThePendingSend) {
  store.write(kSession, text("please run the tests!"));
  EXPECT_FALSE(store.pendingSend());
  EXPECT_TRUE(store.hasContent(kSession));
  EXPECT_TRUE(parkPendingSend(store, kSession, context, 4));  // and it can be sent again
  EXPECT_TRUE(pendingSendReady(store, in));
}

TEST_F(PendingFixture, SecondAutomaticSendOfTheSameDraftChangesNothing) {
  const auto before = *store.pendingSend();
  EXPECT_TRUE(parkPendingSend(store, kSession, context, 9));
  EXPECT_EQ(*store.pendingSend(), before);
}

TEST_F(PendingFixture, ASendOfAnotherDraftReplacesTheSlot) {
  const std::string other = "0b6f5f1c-1a63-4a4e-9d0e-8d0c7c1d1b11/00000000-0000-4000-8000-000000000002/s2";
  store.write(other, text("other tab"));
  EXPECT_TRUE(parkPendingSend(store, other, context, 4));
  EXPECT_EQ(store.pendingSend()->key, other);
  EXPECT_FALSE(composerPendingSend(store, kSession));
}

TEST(PendingPlaceholder, PromotedDraftKeepsItsPendingSendResumable) {
  NativePromptContext context;
  context.surface = *DraftStore::surfaceOf(kSession);
  context.session = "s1";
  DraftStore store;
  store.write(kPlaceholder, text("typed before the session existed"));
  ASSERT_TRUE(parkPendingSend(store, kPlaceholder, context, 1));
  store.promotePlaceholder(kSession);

  PendingSendInputs in;
  in.composerKey = kSession;
  in.context = context;
  in.selectedSurface = context.surface;
  in.activeProfile = context.profile.id;
  in.modelReady = true;
  in.modelChoiceRevision = 1;
  EXPECT_EQ(resumePendingSend(store, in), ResumeOutcome::dispatch);
  EXPECT_TRUE(store.isSubmitting(kSession));
  store.endSubmitting(kSession);
  EXPECT_TRUE(store.submitting().empty());
}

}  // namespace
}  // namespace velinto::conversation::column
