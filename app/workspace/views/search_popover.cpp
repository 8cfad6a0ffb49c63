#include "app/workspace/views/search_popover.hpp"

#include "app/workspace/views/marks.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velinto::workspace::views {

using qt::Ink;

namespace {

// One result: title over subtitle, the whole row clickable.
class HitRow : public QWidget {
 public:
  HitRow(const chrome::SearchHit& hit, std::function<void()> action, QWidget* parent)
      : QWidget(parent), hit_(hit), action_(std::move(action)) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(52);
    setAccessibleName(QString::fromStdString(hit.title));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto palette = chromePalette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(palette.color(Ink::selection));
      p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QRectF inner = QRectF(rect()).adjusted(10, 8, -10, -8);
    QFont title = palette.font(14);
    p.setFont(title);
    p.setPen(palette.color(Ink::text));
    QString t = QString::fromStdString(hit_.title).replace('\n', ' ');
    p.drawText(QRectF(inner.left(), inner.top(), inner.width(), 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(title).elidedText(t, Qt::ElideRight, inner.width()));
    QFont sub = palette.font(12);
    p.setFont(sub);
    p.setPen(palette.color(Ink::placeholder));
    p.drawText(QRectF(inner.left(), inner.top() + 21, inner.width(), 15), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(sub).elidedText(QString::fromStdString(hit_.subtitle), Qt::ElideRight, inner.width()));
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && action_) action_();
  }

 private:
  chrome::SearchHit hit_;
  std::function<void()> action_;
};

}  // namespace

SearchPopover::SearchPopover(WorkspaceModel& model, SearchPopoverServices services, QWidget* parent)
    : QFrame(parent, Qt::Popup), model_(model), services_(std::move(services)) {
  const auto palette = chromePalette();
  setFixedWidth(420);
  setAutoFillBackground(true);
  QPalette p = this->palette();
  p.setColor(QPalette::Window, palette.color(Ink::raised));
  setPalette(p);
  setFrameShape(QFrame::NoFrame);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* searchRow = new QWidget(this);
  searchRow->setObjectName("searchRow");
  searchRow->setStyleSheet(QString("#searchRow { border-bottom: 1px solid %1; }").arg(palette.color(Ink::hairline).name()));
  auto* row = new QHBoxLayout(searchRow);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  auto* glass = new GlyphButton(Glyph::search, 22, searchRow);
  glass->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(glass);
  field_ = new QLineEdit(searchRow);
  field_->setFrame(false);
  field_->setPlaceholderText("Search this workspace");
  field_->setFont(palette.font(15));
  field_->setStyleSheet("QLineEdit { background: transparent; }");
  row->addWidget(field_, 1);
  column->addWidget(searchRow);

  note_ = new QLabel("Search includes loaded messages.", this);
  note_->setFont(palette.font(12));
  note_->setContentsMargins(10, 8, 10, 0);
  QPalette np = note_->palette();
  np.setColor(QPalette::WindowText, palette.color(Ink::placeholder));
  note_->setPalette(np);
  column->addWidget(note_);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setMaximumHeight(280);
  scroll_->viewport()->setAutoFillBackground(false);
  list_ = new QWidget(scroll_);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(6, 6, 6, 6);
  listLayout_->setSpacing(2);
  scroll_->setWidget(list_);
  column->addWidget(scroll_);
  nothing_ = new QLabel("No matching messages or workspaces.", this);
  nothing_->setFont(palette.font(14));
  nothing_->setContentsMargins(12, 12, 12, 12);
  nothing_->setPalette(np);
  column->addWidget(nothing_);

  field_->installEventFilter(this);
  connect(field_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (!hits_.empty()) run(hits_.front());
  });
  modelChanged_ = model_.onChanged([this](Field f) {
    if (f == Field::workspaces && isVisible()) refresh();
  });
}

void SearchPopover::popup(const QPoint& globalPos) {
  snapshot_ = services_.turns ? services_.turns() : std::vector<chrome::SearchTurn>{};
  field_->clear();
  note_->setVisible(services_.olderHistory && services_.olderHistory());
  refresh();
  move(globalPos);
  show();
  activateWindow();
  field_->setFocus(Qt::PopupFocusReason);
}

QWidget* SearchPopover::hitRow(std::size_t index) const { return index < rows_.size() ? rows_[index] : nullptr; }

void SearchPopover::refresh() {
  hits_ = chrome::searchHits(field_->text().toStdString(), snapshot_, model_);
  for (auto* row : rows_) row->deleteLater();
  rows_.clear();
  for (const auto& hit : hits_) {
    auto* row = new HitRow(hit, [this, hit] { run(hit); }, list_);
    listLayout_->addWidget(row);
    rows_.push_back(row);
  }
  scroll_->setVisible(!hits_.empty());
  nothing_->setVisible(hits_.empty());
  const int listHeight = static_cast<int>(hits_.size()) * 54 + 12;
  scroll_->setFixedHeight(std::min(280, listHeight));
  adjustSize();
}

void SearchPopover::run(const chrome::SearchHit& hit) {
  if (hit.kind == chrome::SearchHit::Kind::turn) {
    if (services_.showConversation) services_.showConversation();
    close();
    if (services_.jumpToTurn) services_.jumpToTurn(hit.turnId);
    return;
  }
  for (const auto& w : model_.workspaces()) {
    if (w.id != hit.workspace) continue;
    model_.select(w);
    break;
  }
  if (services_.showConversation) services_.showConversation();
  close();
}

// The search keys close what they opened: Ctrl+K (or Ctrl+Shift+K) in the field closes
// the popover instead of the field's own delete-to-end.
bool SearchPopover::eventFilter(QObject* watched, QEvent* e) {
  if (watched == field_ && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() == Qt::Key_K && (key->modifiers() & Qt::ControlModifier)) {
      if (e->type() == QEvent::KeyPress) close();
      e->accept();
      return true;
    }
  }
  return QFrame::eventFilter(watched, e);
}

void SearchPopover::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QFrame::keyPressEvent(e);
}

}  // namespace velinto::workspace::views
