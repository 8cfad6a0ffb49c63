// The one-line bar that asks before a turn runs on a paid cloud model: "Run on Cloud",
// "Keep Local" or "Always Allow" (which turns the question off in the app defaults before
// it answers). It shows the consent model's pending request and hides when none waits.
#pragma once

#include <QWidget>

#include "app/qt/workspace_palette.hpp"
#include "app/transcript/cloud_consent.hpp"

class QLabel;
class QPushButton;

namespace velinto::transcript::views {

class CloudConsentBar : public QWidget {
  Q_OBJECT

 public:
  CloudConsentBar(const qt::WorkspacePalette& palette, CloudConsentModel& model, settings::DefaultsStore& defaults,
                  QWidget* parent = nullptr);
  QPushButton* runOnCloud() const { return run_; }
  QPushButton* keepLocal() const { return keep_; }
  QPushButton* alwaysAllow() const { return always_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void sync();
  qt::WorkspacePalette palette_;
  CloudConsentModel& model_;
  settings::DefaultsStore& defaults_;
  QLabel* model_name_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* keep_ = nullptr;
  QPushButton* always_ = nullptr;
  base::Subscription sub_;
};

}  // namespace velinto::transcript::views
