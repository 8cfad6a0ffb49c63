// The app's main executor: work posted from any thread runs on the Qt GUI thread, in
// posting order. Observable models live there; views subscribe to them and redraw.
// Qt stays out of this header, so Qt-free models can be handed this executor.
//
//   QApplication app(argc, argv);
//   auto main = velinto::qt::makeQtMainExecutor();   // on the GUI thread, after QApplication
//   worker = std::thread([&] { main->post([] { model.apply(); }); });
//
// Work posted after the executor was destroyed, or after the application quit, is dropped.
#pragma once

#include "base/executor.hpp"

#include <memory>

namespace velinto::qt {

// Must be called on the GUI thread while a QCoreApplication exists.
std::unique_ptr<base::Executor> makeQtMainExecutor();

}  // namespace velinto::qt
