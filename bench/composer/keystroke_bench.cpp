// Keystroke to painted glyph at the end of a 5,000-line draft in Latin, Chinese, Japanese,
// Korean and emoji: the composer's prompt field (bound to a live conversation, with the
// draft store, recall and controls behind it) against a plain QPlainTextEdit holding the
// same text; p50 and p99 over 500 keys. Then one conversation publication (the composer's
// redraw after a model change) with that draft against the same with an empty draft.
// Run under Xvfb: xvfb-run -a build/ci/bin/composer_bench
#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/composer/views/composer_text_field.hpp"
#include "app/composer/views/composer_view.hpp"
#include "app/composer/views/tests/live_conversation.hpp"
#include "app/qt/kit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velinto::composer::testing::LiveConversation;
using velinto::composer::testing::snapshot;
using velinto::composer::views::ComposerView;

QApplication& app() {
  static int argc = 1;
  static char name[] = "composer_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    velinto::qt::kit::applyAppStyle(*a);
    return a;
  }();
  return *instance;
}

QString longDraft() {
  QString text;
  for (int i = 0; i < 5000; ++i)
    text += QString("Line %1: refactor the parser 解析器 パーサー 파서 🚀\n").arg(i);
  return text;
}

struct PaintCount : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Types 500 characters at the end of `editor`'s text; each key is timed until its
// viewport has painted.
void typeAndTime(benchmark::State& state, QPlainTextEdit* editor) {
  PaintCount watch;
  editor->viewport()->installEventFilter(&watch);
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  QCoreApplication::processEvents();
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int k = 0; k < 500; ++k) {
      const int before = watch.paints;
      const auto started = Clock::now();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
      QApplication::sendEvent(editor, &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a");
      QApplication::sendEvent(editor, &release);
      while (watch.paints == before) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

void PlainTextEdit(benchmark::State& state) {
  app();
  QPlainTextEdit editor;
  editor.setFont(velinto::qt::WorkspacePalette{}.font(13));  // the composer's font, fallbacks and all
  editor.resize(600, 160);
  editor.setPlainText(longDraft());
  editor.show();
  if (!QTest::qWaitForWindowExposed(&editor)) state.SkipWithError("no window");
  typeAndTime(state, &editor);
}

void ComposerField(benchmark::State& state) {
  app();
  LiveConversation live;
  if (!live.bind(snapshot(false))) {
    state.SkipWithError("the conversation did not bind");
    return;
  }
  live.composer->setDraft(longDraft().toStdString());
  ComposerView view(*live.composer);
  view.resize(600, 260);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) state.SkipWithError("no window");
  view.refresh();
  typeAndTime(state, view.field());
}

// One redraw of the composer after a conversation change, with `draft` in the field.
void publication(benchmark::State& state, const QString& draft) {
  app();
  LiveConversation live;
  if (!live.bind(snapshot(false))) {
    state.SkipWithError("the conversation did not bind");
    return;
  }
  live.composer->setDraft(draft.toStdString());
  ComposerView view(*live.composer);
  view.resize(600, 260);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) state.SkipWithError("no window");
  bool flip = false;
  for (auto _ : state) {
    live.model.routedNotice.set(flip ? std::optional<std::string>("Answering on the side") : std::nullopt);
    flip = !flip;
    view.refresh();
  }
}

void PublicationEmptyDraft(benchmark::State& state) { publication(state, QString()); }
void PublicationLongDraft(benchmark::State& state) { publication(state, longDraft()); }

BENCHMARK(PlainTextEdit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ComposerField)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PublicationEmptyDraft)->Unit(benchmark::kMicrosecond);
BENCHMARK(PublicationLongDraft)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
