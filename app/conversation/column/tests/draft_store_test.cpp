// The draft store: writes and revisions, content, placeholder promotion and switching,
// the pending send following its draft, custody, pruning of closed tabs and selections.
#include "app/conversation/column/draft_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velinto::conversation::column {
namespace {

using Field = DraftStore::Field;

const std::string kWorkspace = "0b6f5f1c-1a63-4a4e-9d0e-8d0c7c1d1b11";

std::string surfaceText(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}
base::Uuid surface(int n) { return *base::Uuid::parse(surfaceText(n)); }
std::string sessionKey(int tab, const std::string& session = "s1") {
  return kWorkspace + "/" + surfaceText(tab) + "/" + session;
}
std::string placeholderOf(int tab) { return kWorkspace + "/" + surfaceText(tab) + "/-"; }

DraftCustody text(const std::string& t) {
  DraftCustody d;
  d.text = t;
  return d;
}
ComposerAttachment attachment(const std::string& url, ComposerAttachment::Kind kind) {
  ComposerAttachment a;
  a.url = url;
  a.kind = kind;
  return a;
}
MediaSelectionDraft selectionDraft(const std::string& subject) {
  MediaSelectionDraft d;
  d.subject = subject;
  return d;
}

PendingDraftSend pendingFor(const DraftStore& store, const std::string& key) {
  PendingDraftSend p;
  p.key = key;
  p.context.surface = *DraftStore::surfaceOf(key);
  p.context.session = "s1";
  p.draftRevision = store[key]->revision;
  p.modelChoiceRevision = 3;
  return p;
}

// Counts announcements per property.
struct Announcements {
  explicit Announcements(DraftStore& store)
      : sub(store.changed().subscribe([this](Field f) { ++count[static_cast<int>(f)]; })) {}
  int operator[](Field f) const { return count[static_cast<int>(f)]; }
  int total() const { int t = 0; for (int c : count) t += c; return t; }
  int count[5] = {};
  base::Subscription sub;
};

TEST(DraftKeys, PlaceholderAndSurface) {
  const struct {
    const char* name;
    std::string key;
    std::optional<std::string> placeholder;
    std::optional<base::Uuid> surface;
  } kCases[] = {
      {"session key", sessionKey(1), placeholderOf(1), surface(1)},
      {"placeholder key", placeholderOf(1), std::nullopt, surface(1)},
      {"no slash", "plain", std::nullopt, std::nullopt},
      {"absent surface", kWorkspace + "/-/s1", kWorkspace + "/-/-", std::nullopt},
      {"surface not a uuid", kWorkspace + "/tab/s1", kWorkspace + "/tab/-", std::nullopt},
      {"empty pieces skipped", "//" + kWorkspace + "//" + surfaceText(2) + "/s", "//" + kWorkspace + "//" + surfaceText(2) + "/-", surface(2)},
      {"trailing slash", "a/", "a/-", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DraftStore::placeholderKey(c.key), c.placeholder);
    EXPECT_EQ(DraftStore::surfaceOf(c.key), c.surface);
  }
}

TEST(DraftStoreWrite, UnchangedContentChangesNothingEvenWithAnotherRevision) {
  DraftStore store;
  store.write(sessionKey(1), text("hello"));
  store.write(sessionKey(2), text("other"));
  const auto revision = store[sessionKey(1)]->revision;
  store.setPendingSend(pendingFor(store, sessionKey(1)));
  Announcements seen(store);

  DraftCustody same = text("hello");
  same.revision = base::Uuid::v4();
  store.write(sessionKey(1), same);

  EXPECT_EQ(seen.total(), 0);
  EXPECT_EQ(store[sessionKey(1)]->revision, revision);
  EXPECT_EQ(store.recency(), (std::vector<std::string>{sessionKey(1), sessionKey(2)}));
  EXPECT_TRUE(store.pendingSend());
}

TEST(DraftStoreWrite, ChangedContentGetsNewRevisionBecomesRecentAndDropsPendingSend) {
  DraftStore store;
  store.write(sessionKey(1), text("hello"));
  store.write(sessionKey(2), text("other"));
  const auto old = *store[sessionKey(1)];
  store.setPendingSend(pendingFor(store, sessionKey(1)));

  DraftCustody edited = old;  // the caller passes the old revision back
  edited.text = "hello!";
  store.write(sessionKey(1), edited);

  EXPECT_NE(store[sessionKey(1)]->revision, old.revision);
  EXPECT_EQ(store[sessionKey(1)]->text, "hello!");
  EXPECT_EQ(store.recency().back(), sessionKey(1));
  EXPECT_FALSE(store.pendingSend());
}

TEST(DraftStoreWrite, AttachmentsAndImageModeCountAsContentChanges) {
  DraftStore store;
  store.write(sessionKey(1), text("x"));
  auto revision = store[sessionKey(1)]->revision;
  DraftCustody withImage = text("x");
  withImage.attachments.push_back(attachment("/tmp/a.png", ComposerAttachment::Kind::image));
  store.write(sessionKey(1), withImage);
  EXPECT_NE(store[sessionKey(1)]->revision, revision);
  revision = store[sessionKey(1)]->revision;
  withImage.attachments[0].kind = ComposerAttachment::Kind::file;
  store.write(sessionKey(1), withImage);
  EXPECT_NE(store[sessionKey(1)]->revision, revision);
  revision = store[sessionKey(1)]->revision;
  withImage.imageMode = ConversationImageMode::cloud;
  store.write(sessionKey(1), withImage);
  EXPECT_NE(store[sessionKey(1)]->revision, revision);
}

TEST(DraftStoreWrite, NoneRemovesDraftRecencyAndPendingSend) {
  DraftStore store;
  store.write(sessionKey(1), text("hello"));
  store.setPendingSend(pendingFor(store, sessionKey(1)));
  store.write(sessionKey(1), std::nullopt);
  EXPECT_FALSE(store[sessionKey(1)]);
  EXPECT_TRUE(store.recency().empty());
  EXPECT_FALSE(store.pendingSend());
}

TEST(DraftStoreWrite, PendingSendOfAnotherKeyStays) {
  DraftStore store;
  store.write(sessionKey(1), text("a"));
  store.write(sessionKey(2), text("b"));
  store.setPendingSend(pendingFor(store, sessionKey(1)));
  store.write(sessionKey(2), text("bb"));
  ASSERT_TRUE(store.pendingSend());
  EXPECT_EQ(store.pendingSend()->key, sessionKey(1));
}

TEST(DraftStoreContent, Cases) {
  DraftCustody attachmentOnly;
  attachmentOnly.attachments.push_back(attachment("/tmp/f.txt", ComposerAttachment::Kind::file));
  DraftCustody modeOnly;
  modeOnly.imageMode = ConversationImageMode::instant;
  const struct {
    const char* name;
    std::optional<DraftCustody> draft;
    bool content;
  } kCases[] = {
      {"missing", std::nullopt, false},
      {"empty", DraftCustody{}, false},
      {"spaces", text("   "), true},
      {"newline", text("\n"), true},
      {"attachment only", attachmentOnly, true},
      {"image mode only", modeOnly, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftStore store;
    if (c.draft) store.write(sessionKey(1), c.draft);
    EXPECT_EQ(store.hasContent(sessionKey(1)), c.content);
    EXPECT_EQ(store[sessionKey(1)].has_value(), c.draft.has_value());  // an empty draft stays stored
  }
}

TEST(DraftStorePendingSend, EqualWriteAnnouncesNothing) {
  DraftStore store;
  store.write(sessionKey(1), text("a"));
  Announcements seen(store);
  store.setPendingSend(std::nullopt);
  EXPECT_EQ(seen[Field::pendingSend], 0);
  store.setPendingSend(pendingFor(store, sessionKey(1)));
  store.setPendingSend(pendingFor(store, sessionKey(1)));
  EXPECT_EQ(seen[Field::pendingSend], 1);
  auto other = pendingFor(store, sessionKey(1));
  other.modelChoiceRevision = 4;
  store.setPendingSend(other);
  EXPECT_EQ(seen[Field::pendingSend], 2);
}

TEST(DraftStorePromote, DoesNothingInTheseCases) {
  const struct {
    const char* name;
    std::string argument;
    bool sessionHasContent;
    bool placeholderSubmitting, sessionSubmitting;
  } kCases[] = {
      {"placeholder key itself", placeholderOf(1), false, false, false},
      {"key without slash", "nokey", false, false, false},
      {"session draft has content", sessionKey(1), true, false, false},
      {"placeholder being sent", sessionKey(1), false, true, false},
      {"session being sent", sessionKey(1), false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DraftStore store;
    store.write(placeholderOf(1), text("parked"));
    if (c.sessionHasContent) store.write(sessionKey(1), text("mine"));
    if (c.placeholderSubmitting) store.beginSubmitting(placeholderOf(1));
    if (c.sessionSubmitting) store.beginSubmitting(sessionKey(1));
    const auto before = store.drafts();
    store.promotePlaceholder(c.argument);
    EXPECT_EQ(store.drafts(), before);
  }
}

TEST(DraftStorePromote, ReplacesEmptySessionDraftKeepsRevisionAndRetargetsPendingSend) {
  DraftStore store;
  store.write(sessionKey(1), DraftCustody{});
  store.write(placeholderOf(1), text("typed before the session"));
  const auto revision = store[placeholderOf(1)]->revision;
  store.setPendingSend(pendingFor(store, placeholderOf(1)));

  store.promotePlaceholder(sessionKey(1));

  EXPECT_FALSE(store[placeholderOf(1)]);
  ASSERT_TRUE(store[sessionKey(1)]);
  EXPECT_EQ(store[sessionKey(1)]->text, "typed before the session");
  EXPECT_EQ(store[sessionKey(1)]->revision, revision);
  EXPECT_EQ(store.recency(), std::vector<std::string>{sessionKey(1)});
  ASSERT_TRUE(store.pendingSend());
  EXPECT_EQ(store.pendingSend()->key, sessionKey(1));
  EXPECT_EQ(store.pendingSend()->draftRevision, store[sessionKey(1)]->revision);  // still resumable
}

TEST(DraftStoreSwitch, WithoutSessionDraftMovesPlaceholderOver) {
  DraftStore store;
  store.write(placeholderOf(1), text("parked"));
  store.showAlternate(sessionKey(1));
  EXPECT_FALSE(store[placeholderOf(1)]);
  EXPECT_EQ(store[sessionKey(1)]->text, "parked");
  EXPECT_EQ(store.recency(), std::vector<std::string>{sessionKey(1)});
}

TEST(DraftStoreSwitch, TwiceRestoresDraftsAndPendingSendFollowsItsDraft) {
  DraftStore store;
  store.write(placeholderOf(1), text("parked"));
  store.write(sessionKey(1), text("current"));
  store.setPendingSend(pendingFor(store, sessionKey(1)));
  const auto before = store.drafts();

  store.showAlternate(sessionKey(1));
  EXPECT_EQ(store[sessionKey(1)]->text, "parked");
  EXPECT_EQ(store[placeholderOf(1)]->text, "current");
  ASSERT_TRUE(store.pendingSend());
  EXPECT_EQ(store.pendingSend()->key, placeholderOf(1));  // the composer no longer sees it as its own
  EXPECT_EQ(store.recency().back(), placeholderOf(1));

  store.showAlternate(sessionKey(1));
  EXPECT_EQ(store.drafts(), before);
  EXPECT_EQ(store.pendingSend()->key, sessionKey(1));
}

TEST(DraftStoreSwitch, RefusedWhileEitherKeyIsBeingSent) {
  for (bool sessionSide : {true, false}) {
    SCOPED_TRACE(sessionSide ? "session" : "placeholder");
    DraftStore store;
    store.write(placeholderOf(1), text("parked"));
    store.write(sessionKey(1), text("current"));
    EXPECT_TRUE(store.beginSubmitting(sessionSide ? sessionKey(1) : placeholderOf(1)));
    EXPECT_FALSE(store.beginSubmitting(sessionSide ? sessionKey(1) : placeholderOf(1)));
    const auto before = store.drafts();
    store.showAlternate(sessionKey(1));
    EXPECT_EQ(store.drafts(), before);
  }
}

// 60 closed tabs with drafts touched in order 0..59 (59 the most recent), one live tab.
struct PruneFixture : ::testing::Test {
  void SetUp() override {
    for (int i = 0; i < 60; ++i) store.write(sessionKey(100 + i), text("draft " + std::to_string(i)));
    store.write(sessionKey(1), text("live"));
  }
  bool kept(int i) const { return store[sessionKey(100 + i)].has_value(); }
  int keptCount() const {
    int n = 0;
    for (int i = 0; i < 60; ++i) n += kept(i);
    return n;
  }
  DraftStore store;
};

TEST_F(PruneFixture, KeepsTheFiftyMostRecentClosedDrafts) {
  store.pruneClosed({surface(1)});
  EXPECT_EQ(keptCount(), 50);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(kept(i)) << i;
  for (int i = 10; i < 60; ++i) EXPECT_TRUE(kept(i)) << i;
  EXPECT_TRUE(store[sessionKey(1)]);
  EXPECT_EQ(store.recency().size(), store.drafts().size());
}

TEST_F(PruneFixture, ProtectedKeysCountAgainstTheLimitButStay) {
  store.beginSubmitting(sessionKey(100));
  store.setPendingSend(pendingFor(store, sessionKey(101)));
  store.pruneClosed({surface(1)});
  EXPECT_TRUE(kept(0));
  EXPECT_TRUE(kept(1));
  EXPECT_EQ(keptCount(), 50);
  for (int i = 2; i < 12; ++i) EXPECT_FALSE(kept(i)) << i;
  EXPECT_TRUE(store.pendingSend());
}

TEST_F(PruneFixture, EmptyDraftsOfClosedTabsNeverSurvive) {
  store.write(sessionKey(200), DraftCustody{});  // most recent of all, but empty
  store.pruneClosed({surface(1)});
  EXPECT_FALSE(store[sessionKey(200)]);
  EXPECT_EQ(keptCount(), 50);
}

TEST(DraftStorePrune, LiveTabsKeepAllTheirDraftsAndDashSurfacesAreClosed) {
  DraftStore store;
  std::set<base::Uuid> live;
  for (int i = 0; i < 80; ++i) {
    store.write(sessionKey(i), text("d"));
    live.insert(surface(i));
  }
  store.write(kWorkspace + "/-/s9", text("no tab"));
  store.pruneClosed(live);
  EXPECT_EQ(store.drafts().size(), 81u);  // 80 live + 1 closed under the limit
  store.setSelection(surface(3), "s", {"st", "b", "a"}, selectionDraft("cat"));
  store.pruneClosed({});
  EXPECT_EQ(store.drafts().size(), 50u);
  EXPECT_TRUE(store.selections().empty());
}

TEST(DraftStorePrune, WithFiftyProtectedNoOtherClosedDraftSurvives) {
  DraftStore store;
  for (int i = 0; i < 52; ++i) store.write(sessionKey(i), text("d"));
  for (int i = 0; i < 50; ++i) store.beginSubmitting(sessionKey(i));
  store.pruneClosed({});
  EXPECT_EQ(store.drafts().size(), 50u);
  EXPECT_FALSE(store[sessionKey(50)]);
  EXPECT_FALSE(store[sessionKey(51)]);
}

TEST(DraftStoreSelections, StoreReadRemoveAndPrunePerSurface) {
  DraftStore store;
  const MediaSelectionRef ref{"store", "block", "asset"};
  store.setSelection(surface(1), "s1", ref, selectionDraft("sky"));
  store.setSelection(surface(2), "s1", ref, selectionDraft("sea"));
  EXPECT_EQ(store.selection(surface(1), "s1", ref)->subject, "sky");
  EXPECT_FALSE(store.selection(surface(1), "s2", ref));
  EXPECT_EQ(store.selections().at(surface(1)).count("s1/store/block/asset"), 1u);
  store.setSelection(surface(1), "s1", ref, std::nullopt);
  EXPECT_EQ(store.selections().count(surface(1)), 0u);  // an emptied tab leaves the map
  store.pruneClosed({surface(1)});
  EXPECT_TRUE(store.selections().empty());
}

}  // namespace
}  // namespace velinto::conversation::column
