#include "app/workspace/views/account_control.hpp"

#include "app/shell/app_command.hpp"
#include "app/workspace/views/marks.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velinto::workspace::views {

using qt::Ink;

namespace {

QLabel* text(const std::string& s, qreal pixels, QFont::Weight weight, Ink ink, QWidget* parent, bool mono = false) {
  auto* label = new QLabel(QString::fromStdString(s), parent);
  label->setTextFormat(Qt::PlainText);
  const auto palette = chromePalette();
  label->setFont(mono ? qt::WorkspacePalette::monospaced(pixels, weight) : palette.font(pixels, weight));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, palette.color(ink));
  label->setPalette(p);
  return label;
}

// The spend meter: a track with a fill, red once the spend passed the budget.
class SpendMeter : public QWidget {
 public:
  SpendMeter(double fraction, bool over, QWidget* parent) : QWidget(parent), fraction_(fraction), over_(over) {
    setFixedHeight(6);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto palette = chromePalette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(Ink::detailFill));
    p.drawRoundedRect(QRectF(rect()), 3, 3);
    p.setBrush(over_ ? palette.color(Ink::error) : palette.color(Ink::accent));
    p.drawRoundedRect(QRectF(0, 0, width() * fraction_, height()), 3, 3);
  }

 private:
  double fraction_;
  bool over_;
};

// The chip or the sign-in button: a capsule with an icon and texts.
class Capsule : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;
  bool chip = false;
  QString name, credits;
  QSize sizeHint() const override {
    const auto palette = chromePalette();
    int w = 16 + (name.isEmpty() ? 0 : 5 + QFontMetrics(palette.font(12.5, QFont::Medium)).horizontalAdvance(name));
    if (!credits.isEmpty()) w += 5 + QFontMetrics(qt::WorkspacePalette::monospaced(11, QFont::DemiBold)).horizontalAdvance(credits);
    return {w + (chip ? 16 : 20), 26};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto palette = chromePalette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(chip ? QPen(palette.color(Ink::hairline), 1) : Qt::NoPen);
    p.setBrush(chip ? palette.color(Ink::detailFill) : palette.color(Ink::primaryButton));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    double x = chip ? 8 : 10;
    const QColor iconInk = chip ? palette.color(Ink::accentInk) : palette.color(Ink::onControl);
    p.setPen(QPen(iconInk, 1.4));
    p.setBrush(Qt::NoBrush);
    const double cy = height() / 2.0;
    p.drawEllipse(QPointF(x + 6.5, cy), 6, 6);
    p.drawEllipse(QPointF(x + 6.5, cy - 1.5), 2.2, 2.2);
    x += 13 + 5;
    if (!name.isEmpty()) {
      p.setFont(palette.font(12.5, chip ? QFont::Medium : QFont::DemiBold));
      p.setPen(chip ? palette.color(Ink::panelTitle) : palette.color(Ink::onControl));
      const double w = QFontMetricsF(p.font()).horizontalAdvance(name);
      p.drawText(QRectF(x, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, name);
      x += w + 5;
    }
    if (!credits.isEmpty()) {
      p.setFont(qt::WorkspacePalette::monospaced(11, QFont::DemiBold));
      p.setPen(palette.color(Ink::accentInk));
      p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, credits);
    }
  }
};

}  // namespace

struct AccountControl::Impl {
  AccountControl& self;
  AccountActions actions;
  chrome::AccountInputs inputs{};
  chrome::AccountView view{};
  Capsule* button = nullptr;
  QPointer<QFrame> popover{};
  Impl(AccountControl& s, AccountActions a) : self(s), actions(std::move(a)) {}

  void buildPopover();
};

void AccountControl::Impl::buildPopover() {
  const auto palette = chromePalette();
  auto* frame = new QFrame(&self, Qt::Popup);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->setFixedWidth(300);
  frame->setAutoFillBackground(true);
  QPalette fp = frame->palette();
  fp.setColor(QPalette::Window, palette.color(Ink::raised));
  frame->setPalette(fp);
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  auto divider = [&] {
    auto* line = new QFrame(frame);
    line->setFixedHeight(1);
    line->setStyleSheet(QString("background: %1;").arg(palette.color(Ink::hairline).name()));
    column->addWidget(line);
  };
  using H = chrome::AccountView::Header;
  if (view.header == H::gateway) {
    auto* row = new QHBoxLayout;
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    who->addWidget(text(inputs.gateway->name, 14, QFont::DemiBold, Ink::panelTitle, frame));
    if (inputs.gateway->email && !inputs.gateway->email->empty())
      who->addWidget(text(*inputs.gateway->email, 12, QFont::Normal, Ink::panelDetail, frame));
    row->addLayout(who);
    row->addStretch(1);
    if (view.roleBadge) row->addWidget(text(*view.roleBadge, 10.5, QFont::Bold, Ink::accentInk, frame, true));
    column->addLayout(row);
    divider();
    auto* spend = new QHBoxLayout;
    spend->addWidget(text("Gateway Spend", 12, QFont::DemiBold, Ink::panelDetail, frame));
    spend->addStretch(1);
    const bool known = inputs.gateway->spendUSD.has_value();
    spend->addWidget(text(view.spendText, 12, known ? QFont::DemiBold : QFont::Medium,
                          known ? Ink::panelTitle : Ink::panelDetail, frame, known));
    column->addLayout(spend);
    if (inputs.accountError) column->addWidget(text(*inputs.accountError, 12, QFont::Normal, Ink::error, frame));
    if (view.meterFraction) column->addWidget(new SpendMeter(*view.meterFraction, view.meterOverBudget, frame));
  } else if (view.header == H::signedOut) {
    column->addWidget(text("Kestrum Account", 13.5, QFont::DemiBold, Ink::panelTitle, frame));
    auto* explain = text(view.signedOutText, 12, QFont::Normal, Ink::panelDetail, frame);
    explain->setWordWrap(true);
    column->addWidget(explain);
  }
  if (view.creditsTitle) {
    if (view.header == H::gateway) divider();
    auto* row = new QHBoxLayout;
    row->addWidget(text(*view.creditsTitle, 12, QFont::DemiBold, Ink::panelDetail, frame));
    row->addStretch(1);
    row->addWidget(text(view.creditsText, 12.5, QFont::DemiBold, Ink::panelTitle, frame, true));
    column->addLayout(row);
    column->addWidget(text(view.accountLine, 11.5, QFont::Normal, Ink::panelDetail, frame));
    if (view.walletSwitch) {
      auto* sw = new QPushButton(QString::fromStdString(*view.walletSwitch), frame);
      const std::string scope = *view.walletScopeAfterSwitch;
      QObject::connect(sw, &QPushButton::clicked, frame, [this, scope] {
        if (actions.switchWallet) actions.switchWallet(scope);
      });
      column->addWidget(sw, 0, Qt::AlignLeft);
    }
    if (!view.purchases.empty()) {
      auto* buy = new QHBoxLayout;
      buy->setSpacing(6);
      for (const auto& offer : view.purchases) {
        auto* b = new QPushButton(QString::fromStdString(offer.title), frame);
        b->setObjectName("checkout-" + QString::number(offer.amountCents));
        b->setEnabled(view.purchasesEnabled);
        const int amount = offer.amountCents;
        QObject::connect(b, &QPushButton::clicked, frame, [this, amount] {
          if (actions.startCheckout) actions.startCheckout(amount);
        });
        buy->addWidget(b);
      }
      column->addLayout(buy);
    }
  }
  if (inputs.cloudError) {
    auto* error = text(*inputs.cloudError, 11.5, QFont::Normal, Ink::error, frame);
    error->setWordWrap(true);
    column->addWidget(error);
  }
  auto* actionsRow = new QHBoxLayout;
  actionsRow->setSpacing(6);
  auto* settings = new QPushButton("Settings", frame);
  auto* report = new QPushButton("Report", frame);
  auto* signIn = new QPushButton("Sign in", frame);
  QObject::connect(settings, &QPushButton::clicked, frame, [this, frame] {
    frame->close();
    if (actions.openSettings) actions.openSettings();
  });
  QObject::connect(report, &QPushButton::clicked, frame, [frame] {
    frame->close();
    shell::NotificationCenter::shared().post(shell::names::kOpenBugReport);
  });
  QObject::connect(signIn, &QPushButton::clicked, frame, [this, frame] {
    frame->close();
    if (actions.openSignIn) actions.openSignIn();
  });
  actionsRow->addWidget(settings);
  actionsRow->addWidget(report);
  actionsRow->addStretch(1);
  actionsRow->addWidget(signIn);
  column->addLayout(actionsRow);
  frame->adjustSize();
  frame->move(button->mapToGlobal(QPoint(button->width() - frame->width(), button->height() + 4)));
  frame->show();
  popover = frame;
}

AccountControl::AccountControl(AccountActions actions, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(*this, std::move(actions))) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 4, 0);
  impl_->button = new Capsule(this);
  impl_->button->setCursor(Qt::PointingHandCursor);
  row->addWidget(impl_->button);
  connect(impl_->button, &QAbstractButton::clicked, this, [this] {
    if (impl_->view.signInButton) {
      if (impl_->actions.openSignIn) impl_->actions.openSignIn();
      return;
    }
    togglePopover();
    if (impl_->actions.refresh) impl_->actions.refresh();  // also when the click closes it
  });
  setInputs({});
}

AccountControl::~AccountControl() {
  if (impl_->popover) impl_->popover->close();
}

void AccountControl::setInputs(const chrome::AccountInputs& inputs) {
  auto& d = *impl_;
  d.inputs = inputs;
  d.view = chrome::accountView(inputs);
  d.button->chip = !d.view.signInButton;
  d.button->name = QString::fromStdString(d.view.signInButton ? inputs.profileName : d.view.chipName.value_or(""));
  d.button->credits = QString::fromStdString(d.view.signInButton ? "" : d.view.chipCredits.value_or(""));
  d.button->setToolTip(d.view.signInButton ? chrome::kSignInHelp : chrome::kAccountHelp);
  d.button->setAccessibleName(QString::fromStdString(d.view.signInButton ? d.view.signInAccessibleName : "Account"));
  d.button->updateGeometry();
  d.button->setFixedSize(d.button->sizeHint());
  d.button->update();
}

QAbstractButton* AccountControl::button() const { return impl_->button; }
QFrame* AccountControl::popover() const { return impl_->popover.data(); }

void AccountControl::togglePopover() {
  if (impl_->popover) {
    impl_->popover->close();
    return;
  }
  impl_->buildPopover();
}

}  // namespace velinto::workspace::views
