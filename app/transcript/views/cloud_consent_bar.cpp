#include "app/transcript/views/cloud_consent_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/settings/defaults_store.hpp"

namespace velinto::transcript::views {
namespace {

using qt::Ink;

// A rounded button drawn from the palette: the primary fill, or the small style's raised
// fill with a field-line border.
class PaletteButton : public QPushButton {
 public:
  PaletteButton(const QString& text, const qt::WorkspacePalette& palette, bool primary, QWidget* parent)
      : QPushButton(text, parent), palette_(palette), primary_(primary) {
    setFont(palette.font(13, primary ? QFont::Medium : QFont::Normal));
    setMinimumHeight(28);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const int h = primary_ ? 10 : 8, v = primary_ ? 5 : 4;
    return {fontMetrics().horizontalAdvance(text()) + 2 * h, std::max(28, fontMetrics().height() + 2 * v)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(primary_ ? QPen(Qt::NoPen) : QPen(palette_.color(Ink::fieldLine), 1));
    p.setBrush(palette_.color(primary_ ? Ink::primaryButton : Ink::raised));
    p.drawRoundedRect(r, 5, 5);
    if (hasFocus()) {
      p.setPen(QPen(palette_.color(Ink::accent), 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 4, 4);
    }
    p.setPen(palette_.color(primary_ ? Ink::onControl : Ink::panelTitle));
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  qt::WorkspacePalette palette_;
  bool primary_;
};

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
  return label;
}

}  // namespace

CloudConsentBar::CloudConsentBar(const qt::WorkspacePalette& palette, CloudConsentModel& model,
                                 settings::DefaultsStore& defaults, QWidget* parent)
    : QWidget(parent), palette_(palette), model_(model), defaults_(defaults) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(9, 5, 9, 5);
  row->setSpacing(8);
  row->addWidget(plainLabel("Cloud model recommended", palette.font(12.5, QFont::Medium), palette.color(Ink::text), this));
  model_name_ = plainLabel({}, palette.font(11.5), palette.color(Ink::panelDetail), this);
  model_name_->setMinimumWidth(20);
  model_name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(model_name_, 1);
  row->addSpacing(6);
  run_ = new PaletteButton("Run on Cloud", palette, true, this);
  keep_ = new PaletteButton("Keep Local", palette, false, this);
  always_ = new PaletteButton("Always Allow", palette, false, this);
  row->addWidget(run_);
  row->addWidget(keep_);
  row->addWidget(always_);
  connect(run_, &QPushButton::clicked, this, [this] { model_.resolve(ConsentDecision::runCloud); });
  connect(keep_, &QPushButton::clicked, this, [this] { model_.resolve(ConsentDecision::keepLocal); });
  connect(always_, &QPushButton::clicked, this, [this] {
    // Only the user's click turns the question off, and the setting is stored first.
    defaults_.setBoolean(kAskBeforePaidCloudKey, false);
    model_.resolve(ConsentDecision::runCloud);
  });
  sub_ = model_.onChanged([this] { sync(); });
  sync();
}

void CloudConsentBar::sync() {
  const auto& pending = model_.pending();
  setVisible(pending.has_value());
  if (pending) model_name_->setText(QString::fromStdString(pending->recommendedModel));
}

void CloudConsentBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(palette_.color(Ink::fieldLine), 1));
  p.setBrush(palette_.color(Ink::raised));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

}  // namespace velinto::transcript::views
