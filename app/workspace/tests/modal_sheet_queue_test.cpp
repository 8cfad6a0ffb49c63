#include <gtest/gtest.h>

#include "app/workspace/modal_sheet_queue.hpp"
#include "app/workspace/tests/model_fixture.hpp"

using namespace velinto::workspace;
using velinto::workspace::testing::U;
using Sheet = ActiveModalSheet;

namespace {

velinto::settings::OrganizationProfile profile(const char* tail, const char* name = "P") {
  velinto::settings::OrganizationProfile p;
  p.id = U(tail);
  p.name = name;
  return p;
}

Sheet signIn(const velinto::settings::OrganizationProfile& p) { return {Sheet::SignIn{p}}; }
Sheet bug(const char* tail) { return {Sheet::BugReport{U(tail)}}; }

}  // namespace

TEST(ModalSheetQueue, OneSheetAtATimeInTheOrderAsked) {
  ModalSheetQueue q;
  q.present(bug("01"));
  q.present(bug("02"));
  q.present(Sheet::readiness());
  q.present(bug("01"));  // shown: dropped
  q.present(bug("02"));  // waiting: dropped, keeps its place
  EXPECT_EQ(q.active, bug("01"));
  EXPECT_EQ(q.pending, (std::vector<Sheet>{bug("02"), Sheet::readiness()}));

  q.didDismiss();  // while shown: only clears the flag
  EXPECT_EQ(q.active, bug("01"));
  q.dismiss();
  EXPECT_FALSE(q.active);
  EXPECT_TRUE(q.dismissing);
  q.present(bug("03"));  // asked while closing: waits
  EXPECT_FALSE(q.active);
  q.didDismiss();
  EXPECT_EQ(q.active, bug("02"));
  q.dismiss();
  q.didDismiss();
  EXPECT_EQ(q.active, Sheet::readiness());
  q.dismiss();
  q.didDismiss();
  EXPECT_EQ(q.active, bug("03"));
  q.dismiss();
  q.didDismiss();
  EXPECT_FALSE(q.active);
  q.dismiss();  // nothing shown: nothing changes
  EXPECT_FALSE(q.dismissing);
  q.present(Sheet::readiness());
  EXPECT_EQ(q.active, Sheet::readiness());
}

TEST(ModalSheetQueue, AProfileChangeDropsOtherProfilesSignIns) {
  const auto a = profile("A1"), b = profile("B1"), renamedB = profile("B1", "Renamed");
  ModalSheetQueue q;
  q.present(signIn(a));
  q.present(signIn(b));
  q.present(signIn(renamedB));  // another profile value: both stay
  q.present({Sheet::ImportSessions{b}});
  EXPECT_EQ(q.pending.size(), 3u);

  q.removeStaleSignIn(b);
  EXPECT_FALSE(q.active);  // a's sign-in is closing
  EXPECT_TRUE(q.dismissing);
  EXPECT_EQ(q.pending, (std::vector<Sheet>{signIn(b), {Sheet::ImportSessions{b}}}));
  q.didDismiss();
  EXPECT_EQ(q.active, signIn(b));
}

TEST(ModalSheetQueue, IdsNameTheSheetAndItsSubject) {
  const auto p = profile("A1");
  velinto::settings::TolvaneConnectRequest request{U("C1"), "https://gw.example", "claim"};
  const struct {
    Sheet sheet;
    std::string want;
  } kCases[] = {
      {signIn(p), "signIn:" + U("A1").str_upper()},
      {{Sheet::TolvaneConnect{request, p}}, "tolvaneConnect:" + U("C1").str_upper()},
      {bug("0B"), "bugReport:" + U("0B").str_upper()},
      {{Sheet::ImportSessions{p}}, "importSessions:" + U("A1").str_upper()},
      {{Sheet::NewConversation{p, U("E1"), "/src"}}, "newConversation:" + U("A1").str_upper() + ":" + U("E1").str_upper()},
      {Sheet::readiness(), "readiness"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.sheet.id(), c.want);
  // Same id, another folder: two requests.
  ModalSheetQueue q;
  q.present({Sheet::NewConversation{p, U("E1"), "/src"}});
  q.present({Sheet::NewConversation{p, U("E1"), "/other"}});
  EXPECT_EQ(q.pending.size(), 1u);
}
