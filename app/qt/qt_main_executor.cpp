#include "app/qt/qt_main_executor.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <mutex>

namespace velinto::qt {
namespace {

// The context object lives on the GUI thread. Queued calls bound to it are discarded by
// Qt when it is deleted, so work posted late never runs against a dead executor.
struct Shared {
  std::mutex mutex;
  QObject* context = nullptr;  // null once the executor is gone
};

class QtMainExecutor final : public base::Executor {
 public:
  QtMainExecutor() : shared_(std::make_shared<Shared>()) {
    context_ = new QObject();
    shared_->context = context_;
  }
  ~QtMainExecutor() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->context = nullptr;
    }
    delete context_;
  }

  void post(std::function<void()> work) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->context) return;
    QMetaObject::invokeMethod(shared_->context, std::move(work), Qt::QueuedConnection);
  }

  bool running_in_this_thread() const override {
    return QThread::currentThread() == context_->thread();
  }

 private:
  std::shared_ptr<Shared> shared_;
  QObject* context_;
};

}  // namespace

std::unique_ptr<base::Executor> makeQtMainExecutor() {
  Q_ASSERT(QCoreApplication::instance());
  return std::make_unique<QtMainExecutor>();
}

}  // namespace velinto::qt
