// Run under a display: xvfb-run -a build/ci/bin/conversation_column_bench
// Frame times are reported as counters p50_ms and p99_ms (per step, scroll and paint).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringListModel>
#include <algorithm>
#include <chrono>

#include "app/conversation/main_timers.hpp"
#include "app/conversation/views/tests/view_fixtures.hpp"
#include "app/conversation/views/transcript_area.hpp"
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"

using namespace velinto::conversation;
using namespace velinto::conversation::views;
using namespace velinto::conversation::views::testing;
using Steady = std::chrono::steady_clock;

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "conversation_column_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    velinto::qt::kit::applyAppStyle(*a);
    return a;
  }();
  return *instance;
}

const velinto::qt::WorkspacePalette kPalette{.dark = true};

// One conversation column's transcript over a model whose projection the bench sets.
struct Column {
  std::unique_ptr<::base::Executor> main = velinto::qt::makeQtMainExecutor();
  std::unique_ptr<MainTimers> timers = makeMainTimers(*main);
  ConversationModel model{*main, *timers};
  TranscriptScroll scroll;
  TranscriptArea area{kPalette, model, scroll, std::make_shared<RowSlots>()};
  std::vector<ConversationItem> rows;

  explicit Column(int n) : rows(mixedRows(n)) {
    model.visibleLimit.set(n);
    area.resize(960, 720);
    setRows(itemsOf(rows));
  }
  void setRows(column::Items items) {
    auto p = std::make_shared<ConversationProjection>(ConversationProjection::Identity{"W", "S", 3}, std::nullopt);
    p->phase.kind = ConversationProjection::Phase::Kind::live;
    p->preparedLiveTranscript = std::move(items);
    model.projection.set(p);
    area.publishNow();
  }
};

QStringList textsOf(const std::vector<ConversationItem>& rows) {
  QStringList out;
  for (const auto& r : rows) {
    if (auto* u = std::get_if<ConversationItem::User>(&r.role)) out << QString::fromStdString(u->text);
    else if (auto* a = std::get_if<ConversationItem::Assistant>(&r.role)) out << QString::fromStdString(a->text);
    else out << QStringLiteral("2 tool calls \u00b7 bash, read");
  }
  return out;
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

double since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

constexpr int kRows = 10'000;
constexpr int kSteps = 1'000;

void BM_ScrollColumn(benchmark::State& state) {
  app();
  Column c(kRows);
  c.area.show();
  QApplication::processEvents();
  c.model.jumpTargetId.set(std::string("row5000"));
  c.area.rows()->scrollToRow("row5000", true);
  c.scroll.following.set(false);
  auto* view = c.area.rows();
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kSteps; ++i) {
      const auto t0 = Steady::now();
      view->scrollBy(i < kSteps / 2 ? 53 : -53);
      view->viewport()->repaint();
      ms.push_back(since(t0));
    }
    report(state, ms);
  }
}
BENCHMARK(BM_ScrollColumn)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScrollPlainListView(benchmark::State& state) {
  app();
  QStringListModel model(textsOf(mixedRows(kRows)));
  QListView list;
  list.setModel(&model);
  list.setWordWrap(true);
  list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list.resize(960, 720);
  list.show();
  QApplication::processEvents();
  list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum() / 2);
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kSteps; ++i) {
      const auto t0 = Steady::now();
      auto* bar = list.verticalScrollBar();
      bar->setValue(bar->value() + (i < kSteps / 2 ? 53 : -53));
      list.viewport()->repaint();
      ms.push_back(since(t0));
    }
    report(state, ms);
  }
}
BENCHMARK(BM_ScrollPlainListView)->Iterations(1)->Unit(benchmark::kMillisecond);

// 50 deltas into the last reply, each published and painted.
void BM_StreamIntoColumn(benchmark::State& state) {
  app();
  Column c(static_cast<int>(state.range(0)));
  c.area.show();
  QApplication::processEvents();
  for (auto _ : state) {
    std::vector<double> ms;
    std::string text = "Streaming";
    // As in the app, the committed rows are shared between publications; a delta only
    // replaces the last row.
    const column::Items committed = itemsOf(c.rows);
    for (int i = 0; i < 50; ++i) {
      text += " another few words of the reply (" + std::to_string(i) + ")";
      column::Items items = committed;
      items.mergedLast = replyItem(c.rows.back().id, text);
      items.streamingProseId = c.rows.back().id;
      const auto t0 = Steady::now();
      c.setRows(std::move(items));
      c.area.rows()->viewport()->repaint();
      ms.push_back(since(t0));
    }
    report(state, ms);
  }
}
BENCHMARK(BM_StreamIntoColumn)->Arg(100)->Arg(kRows)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamIntoPlainTextEdit(benchmark::State& state) {
  app();
  QPlainTextEdit edit;
  edit.setPlainText(textsOf(mixedRows(static_cast<int>(state.range(0)))).join("\n\n"));
  edit.resize(960, 720);
  edit.show();
  QApplication::processEvents();
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Steady::now();
      edit.moveCursor(QTextCursor::End);
      edit.insertPlainText(QStringLiteral(" another few words of the reply (%1)").arg(i));
      edit.viewport()->repaint();
      ms.push_back(since(t0));
    }
    report(state, ms);
  }
}
BENCHMARK(BM_StreamIntoPlainTextEdit)->Arg(100)->Arg(kRows)->Iterations(1)->Unit(benchmark::kMillisecond);

// Switching between two 10,000-row conversations to the first painted rows.
void BM_TabSwitchColumns(benchmark::State& state) {
  app();
  Column a(kRows), b(kRows);
  QStackedWidget stack;
  stack.addWidget(&a.area);
  stack.addWidget(&b.area);
  stack.resize(960, 720);
  stack.show();
  QApplication::processEvents();
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = Steady::now();
      stack.setCurrentIndex(i % 2 ? 0 : 1);
      stack.repaint();
      ms.push_back(since(t0));
    }
    report(state, ms);
  }
  for (QWidget* w : {static_cast<QWidget*>(&a.area), static_cast<QWidget*>(&b.area)}) {
    stack.removeWidget(w);
    w->setParent(nullptr);  // the stack would delete what the columns own
  }
}
BENCHMARK(BM_TabSwitchColumns)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TabSwitchPlainListViews(benchmark::State& state) {
  app();
  QStringListModel ma(textsOf(mixedRows(kRows))), mb(textsOf(mixedRows(kRows)));
  QListView la, lb;
  for (auto [l, m] : {std::pair{&la, &ma}, std::pair{&lb, &mb}}) {
    l->setModel(m);
    l->setWordWrap(true);
    l->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  }
  QStackedWidget stack;
  stack.addWidget(&la);
  stack.addWidget(&lb);
  stack.resize(960, 720);
  stack.show();
  QApplication::processEvents();
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = Steady::now();
      stack.setCurrentIndex(i % 2 ? 0 : 1);
      stack.repaint();
      ms.push_back(since(t0));
    }
    report(state, ms);
  }
  for (QWidget* w : {static_cast<QWidget*>(&la), static_cast<QWidget*>(&lb)}) {
    stack.removeWidget(w);
    w->setParent(nullptr);
  }
}
BENCHMARK(BM_TabSwitchPlainListViews)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
