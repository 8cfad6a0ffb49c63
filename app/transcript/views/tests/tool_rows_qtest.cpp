// Tool call rows on the offscreen platform: keys and clicks toggle the shared set of open
// disclosures, the detail follows it, the live badge counts whole seconds from one shared
// timer, and the edit diff opens from 12 lines to all.
#include "app/transcript/views/cloud_consent_bar.hpp"
#include "app/transcript/views/tool_rows.hpp"

#include <QTemporaryDir>

#include "app/settings/defaults_store.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/transcript/action_formatting.hpp"

using velinto::conversation::ToolEntry;
using velinto::conversation::ToolPhase;
using velinto::qt::WorkspacePalette;
using namespace velinto::transcript;
using namespace velinto::transcript::views;

namespace {

ToolEntry entry(std::string id, std::string name, std::string arguments, ToolPhase phase) {
  ToolEntry e;
  e.id = std::move(id);
  e.call.name = std::move(name);
  e.call.arguments = std::move(arguments);
  e.call.phase = phase;
  return e;
}

const WorkspacePalette kPalette{.dark = true};

QStringList labelTexts(QWidget* w) {
  QStringList out;
  for (auto* l : w->findChildren<QLabel*>()) out << l->text();
  return out;
}

}  // namespace

class ToolRowsTest : public QObject {
  Q_OBJECT
  QTemporaryDir config_;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
  }

  // The bar follows the pending request; "Always Allow" stores the setting before it
  // answers, and a second press after the answer changes nothing more.
  void consentBarAnswersThePendingRequest() {
    velinto::settings::DefaultsStore defaults;
    QVERIFY(askBeforePaidCloudEnabled(defaults));
    CloudConsentModel model;
    CloudConsentBar bar(kPalette, model, defaults);
    QVERIFY(bar.isHidden());
    std::vector<ConsentDecision> got;
    std::vector<bool> askedWhenAnswered;
    auto answer = [&](ConsentDecision d) {
      got.push_back(d);
      askedWhenAnswered.push_back(askBeforePaidCloudEnabled(defaults));
    };
    model.ask({"r1", "Claude Sonnet 4", ""}, answer);
    QVERIFY(!bar.isHidden());
    QVERIFY(labelTexts(&bar).contains("Claude Sonnet 4"));
    bar.keepLocal()->click();
    QVERIFY(bar.isHidden());
    model.ask({"r2", "GPT-5", ""}, answer);
    bar.runOnCloud()->click();
    QVERIFY(askBeforePaidCloudEnabled(defaults));
    model.ask({"r3", "GPT-5", ""}, answer);
    bar.alwaysAllow()->click();
    bar.alwaysAllow()->click();
    QCOMPARE(got, (std::vector<ConsentDecision>{ConsentDecision::keepLocal, ConsentDecision::runCloud,
                                                ConsentDecision::runCloud}));
    QCOMPARE(askedWhenAnswered.back(), false);
    QVERIFY(!askBeforePaidCloudEnabled(velinto::settings::DefaultsStore()));  // stored on disk
  }

  void keysAndClicksToggleTheSharedSet() {
    ExpandedKeys keys;
    CallRow row(kPalette, entry("call_7", "bash", "{\"command\":\"make\"}", ToolPhase::succeeded), keys, {});
    row.resize(600, 40);
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    QCOMPARE(row.line()->objectName(), QString::fromStdString("turn.tool." + shortKey("call_7")));
    QCOMPARE(row.line()->accessibleName(), QString("Run call, make, Tool time Not reported"));
    QCOMPARE(row.line()->accessibleDescription(), QString("Collapsed"));
    QVERIFY(!row.detail());

    row.line()->setFocus();
    QTest::keyClick(row.line(), Qt::Key_Space);
    QVERIFY(keys.contains("call_7"));
    QVERIFY(row.detail());
    QCOMPARE(row.line()->accessibleDescription(), QString("Expanded"));
    QTest::keyClick(row.line(), Qt::Key_Return);
    QVERIFY(!keys.contains("call_7"));
    QVERIFY(!row.detail());
    QTest::mouseClick(row.line(), Qt::LeftButton, {}, QPoint(5, 10));
    QVERIFY(row.detail());
    keys.set("call_7", false);  // the transcript closes it: the row follows
    QVERIFY(!row.detail());
  }

  void withAToggleActionTheRowOnlyReportsItsKey() {
    ExpandedKeys keys;
    QStringList reported;
    CallRow row(kPalette, entry("c1", "read", "{\"path\":\"a.txt\"}", ToolPhase::succeeded), keys, {},
                [&](const std::string& k) { reported << QString::fromStdString(k); });
    row.show();
    QTest::mouseClick(row.line(), Qt::LeftButton, {}, QPoint(5, 10));
    QCOMPARE(reported, QStringList{"c1"});
    QVERIFY(keys.keys().empty());
  }

  void detailShowsArgumentsAndResult() {
    ExpandedKeys keys;
    keys.set("f", true);
    auto e = entry("f", "bash", "{\"command\":\"false\"}", ToolPhase::failed);
    e.call.result = "exit status 1";
    e.call.isError = true;
    e.call.durationMs = 1500;
    CallRow row(kPalette, e, keys, {.emphasizeErrors = true});
    QVERIFY(row.detail());
    const QStringList texts = labelTexts(row.detail());
    QVERIFY(texts.contains("Failed \u00b7 Tool time 1.5s"));
    QVERIFY(texts.contains("Arguments"));
    QVERIFY(texts.contains("Result"));
    QVERIFY(texts.contains("bash"));
    QVERIFY(labelTexts(&row).contains("Failed"));
  }

  void liveBadgeCountsWholeSecondsWhileShown() {
    std::int64_t now = 1'000'000;
    LiveElapsedBadge::setClock([&] { return now; });
    LiveElapsedBadge badge(kPalette, now - 999);
    QCOMPARE(badge.text(), QString("0 ms"));
    QCOMPARE(LiveElapsedBadge::refreshedCount(), 0);  // hidden: not refreshed
    badge.show();
    QCOMPARE(LiveElapsedBadge::refreshedCount(), 1);
    now += 1;
    QTRY_COMPARE_WITH_TIMEOUT(badge.text(), QString("1s"), 2500);
    now += 60'000;
    QTRY_COMPARE_WITH_TIMEOUT(badge.text(), QString("1m 1s"), 2500);
    badge.hide();
    QCOMPARE(LiveElapsedBadge::refreshedCount(), 0);
    LiveElapsedBadge::setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
  }

  void runningCallInALiveRollup() {
    ExpandedKeys keys;
    auto running = entry("r", "bash", "{\"command\":\"sleep 5\"}", ToolPhase::running);
    CallRow plain(kPalette, running, keys, {.isLiveRollup = true});
    QVERIFY(labelTexts(&plain).contains("Running"));
    running.call.startedAtMs = QDateTime::currentMSecsSinceEpoch() - 3000;
    CallRow timed(kPalette, running, keys, {.isLiveRollup = true});
    QVERIFY(timed.findChild<LiveElapsedBadge*>());
    QVERIFY(!labelTexts(&timed).contains("Running"));
  }

  void editDiffOpensFromTwelveLinesToAll() {
    std::string oldText, newText;
    for (int i = 0; i < 10; ++i) {
      oldText += "old line " + std::to_string(i) + "\\n";
      newText += "new line " + std::to_string(i) + "\\n";
    }
    const std::string args = "{\"path\":\"src/a.cpp\",\"oldText\":\"" + oldText + "\",\"newText\":\"" + newText + "\"}";
    CallDetailView detail(kPalette, entry("e", "edit", args, ToolPhase::succeeded).call);
    auto* button = detail.findChild<QPushButton*>();
    QVERIFY(button);
    QCOMPARE(button->text(), QString("Show all 22 diff lines"));
    QVERIFY(labelTexts(&detail).contains("old line 0"));
    QVERIFY(!labelTexts(&detail).contains("new line 9"));
    QVERIFY(labelTexts(&detail).contains("+11"));
    QVERIFY(labelTexts(&detail).contains("-11"));
    button->click();
    QVERIFY(labelTexts(&detail).contains("new line 9"));
    QCOMPARE(button->text(), QString("Show compact diff (12 lines)"));
  }
};

QTEST_MAIN(ToolRowsTest)
#include "tool_rows_qtest.moc"
