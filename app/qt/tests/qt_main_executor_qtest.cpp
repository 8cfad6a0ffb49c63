#include "app/qt/qt_main_executor.hpp"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

class QtMainExecutorTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // Work posted from worker threads runs on the GUI thread, each thread's work in order.
  void runsWorkOnTheGuiThreadInOrder() {
    auto main = velinto::qt::makeQtMainExecutor();
    std::vector<int> seen;
    std::atomic<bool> wrongThread = false;
    QThread* gui = QThread::currentThread();
    std::thread worker([&] {
      QVERIFY(!main->running_in_this_thread());
      for (int i = 0; i < 100; ++i)
        main->post([&, i] {
          if (QThread::currentThread() != gui) wrongThread = true;
          seen.push_back(i);
        });
    });
    worker.join();
    QTRY_COMPARE(seen.size(), size_t(100));
    QVERIFY(!wrongThread);
    for (int i = 0; i < 100; ++i) QCOMPARE(seen[i], i);
    QVERIFY(main->running_in_this_thread());
  }

  // Work still queued when the executor goes away is dropped, never run against it.
  void dropsWorkPostedBeforeItWasDestroyed() {
    bool ran = false;
    {
      auto main = velinto::qt::makeQtMainExecutor();
      main->post([&] { ran = true; });
    }
    QTest::qWait(50);
    QVERIFY(!ran);
  }
};

QTEST_MAIN(QtMainExecutorTest)
#include "qt_main_executor_qtest.moc"
