#include "app_delegate.hpp"

#include "base/log.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velinto::shell::views {
namespace {

// Self-pipe: the handler only writes the signal number, the GUI thread reads it.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signo) {
  unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

AppDelegate::AppDelegate(QApplication& app) : app_(app) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::finishLaunching() {
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    base::log::warn("Velinto could not watch for termination signals: no pipe");
    return;
  }
  signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app_);
  QObject::connect(signalNotifier_, &QSocketNotifier::activated, &app_, [this] {
    unsigned char buffer[16];
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    // The quit goes through the ordinary path on the next pass of the event loop.
    QTimer::singleShot(0, &app_, [this] { requestQuit(); });
  });
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, nullptr);
  }
}

void AppDelegate::requestQuit() {
  quit_.request([this] { app_.exit(0); });
}

}  // namespace velinto::shell::views
