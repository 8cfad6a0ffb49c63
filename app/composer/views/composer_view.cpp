#include "app/composer/views/composer_view.hpp"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <tuple>

#include "app/composer/views/composer_text_field.hpp"
#include "app/settings/defaults_store.hpp"
#include "app/transcript/views/cloud_consent_bar.hpp"
#include "app/terminal/session_folders.hpp"
#include "app/composer/views/composer_widgets.hpp"
#include "app/composer/views/symbols.hpp"

namespace velinto::composer::views {

using qt::Ink;

namespace {

// Images larger than this many pixels are not staged (a notice says so).
constexpr qint64 kMaxPastedPixels = 64LL * 1024 * 1024;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// What a clipboard or drop holds, for staging.
Clipboard clipboardOf(const QMimeData& data) {
  Clipboard board;
  for (const QUrl& url : data.urls()) board.urls.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  if (data.hasText()) board.text = data.text().toStdString();
  if (data.hasFormat("image/png")) {
    // PNG bytes are staged as they are, once they are known to decode.
    const QByteArray bytes = data.data("image/png");
    board.png = [bytes]() -> std::optional<std::string> {
      QImage probe;
      if (!probe.loadFromData(bytes, "PNG") || qint64(probe.width()) * probe.height() > kMaxPastedPixels)
        return std::nullopt;
      return bytes.toStdString();
    };
  } else if (data.hasImage()) {
    QVariant image = data.imageData();
    board.png = [image]() -> std::optional<std::string> {
      QImage decoded = qvariant_cast<QImage>(image);
      if (decoded.isNull() || qint64(decoded.width()) * decoded.height() > kMaxPastedPixels) return std::nullopt;
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      if (!decoded.save(&buffer, "PNG")) return std::nullopt;
      return bytes.toStdString();
    };
  }
  return board;
}

// The prompt field as recall sees it.
class FieldForRecall : public RecallField {
 public:
  explicit FieldForRecall(ComposerTextField& field) : f_(field) {}
  std::string text() const override { return f_.toPlainText().toStdString(); }
  int length() const override { return f_.document()->characterCount() - 1; }
  int selectionStart() const override { return f_.textCursor().selectionStart(); }
  int selectionLength() const override { return f_.textCursor().selectionEnd() - f_.textCursor().selectionStart(); }
  bool editable() const override { return !f_.isReadOnly() && f_.isEnabled() && !f_.composing(); }
  bool focused() const override { return f_.hasFocus(); }
  bool caretOnFirstLine() const override { return f_.caretOnFirstLine(); }
  bool caretOnLastLine() const override { return f_.caretOnLastLine(); }
  bool replace(const std::string& text, std::optional<int> start, int len) override {
    const QString t = QString::fromStdString(text);
    return f_.replaceFromHistory(t, start.value_or(t.size()), start ? len : 0);
  }

 private:
  ComposerTextField& f_;
};

bool sameAttachments(const std::vector<conversation::ComposerAttachment>& a,
                     const std::vector<conversation::ComposerAttachment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].url != b[i].url || a[i].kind != b[i].kind || a[i].selectionFor != b[i].selectionFor ||
        a[i].expectedDigest != b[i].expectedDigest)
      return false;
  return true;
}

QLabel* label(QWidget* parent, const QString& name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  return l;
}

void setInk(QWidget* w, const QColor& ink) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ink);
  p.setColor(QPalette::ButtonText, ink);
  p.setColor(QPalette::Text, ink);
  w->setPalette(p);
}

QPushButton* smallButton(QWidget* parent, const QString& name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(28);
  return b;
}

}  // namespace

struct ComposerView::Parts {
  Composer& composer;
  qt::WorkspacePalette palette;
  double layoutWidth = 1280, maxMeasure = 760;
  double textScale = 13;
  bool dropActive = false, focused = false, refreshQueued = false;
  std::string shownKey;
  // The revision of the draft the field shows (none: no stored draft): a redraw hands the
  // field a text only when the revision moved, so it never compares a long draft.
  std::optional<base::Uuid> shownRevision;
  std::optional<std::string> lastSession;
  int lastChoiceRevision = 0;

  QVBoxLayout* outer = nullptr;
  QWidget* column = nullptr;
  QVBoxLayout* regions = nullptr;
  RoundedFrame* projectRow = nullptr;
  QLabel* projectHome = nullptr;
  QLineEdit* projectName = nullptr;
  QLabel* projectError = nullptr;
  GhostButton* folder = nullptr;
  ComposerGrip* grip = nullptr;
  settings::DefaultsStore* defaults = nullptr;
  double composerHeight = 0;
  std::optional<double> dragStartHeight;
  RoundedFrame* pendingBanner = nullptr;
  transcript::views::CloudConsentBar* consentBar = nullptr;
  QLabel* pendingText = nullptr;
  QPushButton* pendingSignIn = nullptr;
  QLabel* errorLine = nullptr;
  RoundedFrame* routedChip = nullptr;
  QLabel* routedText = nullptr;
  QWidget* preparingRow = nullptr;
  QScrollArea* slashStrip = nullptr;
  QWidget* slashRow = nullptr;
  QScrollArea* chipStrip = nullptr;
  QWidget* chipRow = nullptr;
  QPushButton* switchDraft = nullptr;
  ComposerBox* box = nullptr;
  ComposerTextField* field = nullptr;
  GhostButton* attach = nullptr;
  RoundedFrame* imageModePill = nullptr;
  QPushButton* imageModeButton = nullptr;
  GhostButton* model = nullptr;
  GhostButton* voice = nullptr;
  GhostButton* stop = nullptr;
  GhostButton* sendOptions = nullptr;
  SendButton* send = nullptr;
  QShortcut* escape = nullptr;
  QTimer pendingWait;
  ControlsState controls;
  PromptRecall recall;
  std::unique_ptr<FieldForRecall> recallField;
  std::vector<base::Subscription> subscriptions;
  std::vector<std::string> slashShown;
  std::vector<conversation::ComposerAttachment> chipsShown;

  explicit Parts(Composer& c) : composer(c) {}
};

ComposerView::ComposerView(Composer& composer, QWidget* parent) : QWidget(parent), d_(std::make_unique<Parts>(composer)) {
  setObjectName("composer");
  setAcceptDrops(true);
  auto& d = *d_;
  d.outer = new QVBoxLayout(this);
  d.column = new QWidget(this);
  d.column->setObjectName("composer.column");
  // At most the conversation's measure wide, centred: the stretches take what is left.
  auto* centred = new QHBoxLayout;
  centred->setContentsMargins(0, 0, 0, 0);
  centred->addStretch(1);
  centred->addWidget(d.column, 1000);
  centred->addStretch(1);
  d.outer->addLayout(centred);
  d.regions = new QVBoxLayout(d.column);
  d.regions->setContentsMargins(0, 0, 0, 0);
  d.regions->setSpacing(6);

  // New-project row: a folder name typed into the projects home.
  d.projectRow = new RoundedFrame(8, d.column);
  d.projectRow->setObjectName("composer.project");
  auto* projectColumn = new QVBoxLayout(d.projectRow);
  projectColumn->setContentsMargins(10, 7, 10, 7);
  projectColumn->setSpacing(5);
  auto* projectLine = new QHBoxLayout;
  projectLine->setSpacing(8);
  auto* projectIcon = label(d.projectRow, "composer.project.icon");
  projectLine->addWidget(projectIcon);
  d.projectHome = label(d.projectRow, "composer.project.home");
  projectLine->addWidget(d.projectHome);
  d.projectName = new QLineEdit(d.projectRow);
  d.projectName->setObjectName("composer.project.nameField");
  d.projectName->setPlaceholderText("new-project-name");
  d.projectName->setMinimumHeight(26);
  connect(d.projectName, &QLineEdit::textEdited, this,
          [this](const QString& t) { d_->composer.setNewProjectName(t.toStdString()); });
  connect(d.projectName, &QLineEdit::returnPressed, this, [this] { d_->composer.submitNewProject(); });
  projectLine->addWidget(d.projectName, 1);
  auto* create = smallButton(d.projectRow, "composer.project.create", "Create");
  connect(create, &QPushButton::clicked, this, [this] { d_->composer.submitNewProject(); });
  projectLine->addWidget(create);
  auto* cancelProject = smallButton(d.projectRow, "composer.project.cancel", "Cancel");
  connect(cancelProject, &QPushButton::clicked, this, [this] { d_->composer.closeNewProject(); });
  projectLine->addWidget(cancelProject);
  projectColumn->addLayout(projectLine);
  d.projectError = label(d.projectRow, "composer.project.error");
  d.projectError->setWordWrap(true);
  projectColumn->addWidget(d.projectError);
  d.regions->addWidget(d.projectRow);

  // Pending-send banner.
  d.pendingBanner = new RoundedFrame(0, d.column);
  d.pendingBanner->setObjectName("composer.pending");
  auto* pendingRow = new QHBoxLayout(d.pendingBanner);
  pendingRow->setContentsMargins(12, 0, 0, 0);
  pendingRow->setSpacing(8);
  d.pendingText = label(d.pendingBanner, "composer.pending.text");
  pendingRow->addWidget(d.pendingText);
  d.pendingSignIn = smallButton(d.pendingBanner, "composer.pending.signIn", "Sign in");
  connect(d.pendingSignIn, &QPushButton::clicked, this, [this] {
    if (onOpenSignIn) onOpenSignIn();
  });
  pendingRow->addWidget(d.pendingSignIn);
  auto* pendingCancel = smallButton(d.pendingBanner, "composer.pending.cancel", "Cancel");
  connect(pendingCancel, &QPushButton::clicked, this, [this] { d_->composer.cancelPendingSend(); });
  pendingRow->addWidget(pendingCancel);
  pendingRow->addStretch();
  d.regions->addWidget(d.pendingBanner);

  // Error line, else the routed-notice chip.
  d.errorLine = label(d.column, "composer.error");
  d.errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
  d.errorLine->setWordWrap(true);
  d.errorLine->setContentsMargins(12, 0, 0, 0);
  d.regions->addWidget(d.errorLine);
  auto* routedLine = new QWidget(d.column);
  d.routedChip = new RoundedFrame(5, routedLine);
  d.routedChip->setObjectName("composer.routed");
  auto* routedRow = new QHBoxLayout(d.routedChip);
  routedRow->setContentsMargins(9, 4, 9, 4);
  routedRow->setSpacing(6);
  auto* routedIcon = label(d.routedChip, "composer.routed.icon");
  routedRow->addWidget(routedIcon);
  d.routedText = label(d.routedChip, "composer.routed.text");
  routedRow->addWidget(d.routedText);
  auto* routedWrap = new QHBoxLayout(routedLine);
  routedWrap->setContentsMargins(12, 0, 0, 0);
  routedWrap->addWidget(d.routedChip);
  routedWrap->addStretch();
  d.regions->addWidget(routedLine);

  // Preparing attachments.
  d.preparingRow = new QWidget(d.column);
  d.preparingRow->setObjectName("composer.preparing");
  auto* prepRow = new QHBoxLayout(d.preparingRow);
  prepRow->setContentsMargins(12, 0, 0, 0);
  prepRow->setSpacing(8);
  prepRow->addWidget(label(d.preparingRow, "composer.preparing.text"));
  static_cast<QLabel*>(d.preparingRow->findChild<QLabel*>("composer.preparing.text"))->setText("Preparing attachments");
  auto* prepCancel = new QPushButton("Cancel", d.preparingRow);
  prepCancel->setObjectName("composer.preparing.cancel");
  prepCancel->setFlat(true);
  connect(prepCancel, &QPushButton::clicked, this, [this] {
    if (auto task = d_->composer.conversation().preparingAttachments()) task->cancel();
  });
  prepRow->addWidget(prepCancel);
  prepRow->addStretch();
  d.regions->addWidget(d.preparingRow);

  // Slash-command strip and attachment strip: horizontal scroll areas, bars hidden.
  for (auto [area, row, name] : {std::tuple{&d.slashStrip, &d.slashRow, "composer.slash"},
                                 std::tuple{&d.chipStrip, &d.chipRow, "composer.chips"}}) {
    *area = new QScrollArea(d.column);
    (*area)->setObjectName(name);
    (*area)->setFrameShape(QFrame::NoFrame);
    (*area)->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    (*area)->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    (*area)->setWidgetResizable(true);
    // Transparent all the way down: the strip shows the column's canvas.
    QPalette clear = (*area)->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    (*area)->setPalette(clear);
    (*area)->viewport()->setPalette(clear);
    (*area)->viewport()->setAutoFillBackground(false);
    *row = new QWidget;
    (*row)->setPalette(clear);
    (*row)->setAutoFillBackground(false);
    auto* h = new QHBoxLayout(*row);
    h->setContentsMargins(12, 0, 0, 0);
    h->setSpacing(6);
    h->addStretch();
    (*area)->setWidget(*row);
    d.regions->addWidget(*area);
  }

  d.switchDraft = smallButton(d.column, "composer.switchDraft", "Switch draft");
  connect(d.switchDraft, &QPushButton::clicked, this,
          [this] { d_->composer.store().showAlternate(d_->composer.draftKey()); });
  d.regions->addWidget(d.switchDraft, 0, Qt::AlignLeft);

  // The box: the field, then the controls row.
  d.box = new ComposerBox(d.column);
  d.box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* boxColumn = new QVBoxLayout(d.box);
  boxColumn->setContentsMargins(12, 9, 12, 12);
  boxColumn->setSpacing(4);
  d.field = new ComposerTextField(d.box);
  d.field->setMinimumWidth(80);
  d.field->setContentsMargins(4, 0, 4, 0);
  boxColumn->addWidget(d.field);
  auto* controls = new QHBoxLayout;
  controls->setSpacing(4);
  boxColumn->addLayout(controls);
  d.regions->addWidget(d.box);

  d.attach = new GhostButton("composer.attach", true, d.box);
  controls->addWidget(d.attach);
  d.folder = new GhostButton("composer.folder.menu", false, d.box);
  controls->addWidget(d.folder);
  d.imageModePill = new RoundedFrame(6, d.box);
  d.imageModePill->setObjectName("composer.image.mode.pill");
  auto* pillRow = new QHBoxLayout(d.imageModePill);
  pillRow->setContentsMargins(0, 0, 0, 0);
  d.imageModeButton = new QPushButton(d.imageModePill);
  d.imageModeButton->setObjectName("composer.image.mode");
  d.imageModeButton->setFlat(true);
  d.imageModeButton->setToolTip("Click to return to chat mode");
  pillRow->addWidget(d.imageModeButton);
  controls->addWidget(d.imageModePill);
  controls->addStretch(1);
  d.model = new GhostButton("composer.model", false, d.box);
  controls->addWidget(d.model);
  d.voice = new GhostButton("composer.voice", true, d.box);
  controls->addWidget(d.voice);
  d.stop = new GhostButton("composer.stop", true, d.box);
  controls->addWidget(d.stop);
  d.sendOptions = new GhostButton("composer.sendOptions", true, d.box);
  d.sendOptions->setPopupMode(QToolButton::InstantPopup);
  controls->addWidget(d.sendOptions);
  d.send = new SendButton(d.box);
  d.send->setContextMenuPolicy(Qt::CustomContextMenu);
  controls->addWidget(d.send);
  buildControls();

  d.grip = new ComposerGrip(d.column);
  d.grip->onDrag = [this](double dy, bool ended) {
    auto& d = *d_;
    if (!d.dragStartHeight) d.dragStartHeight = d.composerHeight;
    const QWidget* top = window();
    setComposerHeight(gripHeight(*d.dragStartHeight, dy, top ? std::optional<double>(top->height()) : std::nullopt),
                      ended);
    if (ended) d.dragStartHeight.reset();
  };
  d.grip->onReset = [this] {
    d_->dragStartHeight.reset();
    setComposerHeight(0, true);
  };

  d.recallField = std::make_unique<FieldForRecall>(*d.field);
  setWorkspacePalette(d.palette);

  // Models announce changes; the view redraws once per event-loop turn.
  d.subscriptions.push_back(composer.changed().subscribe([this](ComposerField) { scheduleRefresh(); }));
  d.subscriptions.push_back(composer.store().changed().subscribe([this](DraftStore::Field) { scheduleRefresh(); }));
  d.subscriptions.push_back(composer.conversation().changed().subscribe([this](conversation::ModelField f) {
    using F = conversation::ModelField;
    switch (f) {
      case F::sessionId: case F::surfaceSessions: case F::sendError: case F::sending: case F::preparingMedia:
      case F::preparingSurface: case F::routedNotice: case F::projection: case F::externalControl:
      case F::nativeModelChoiceRevision: case F::boundSurface: case F::boundProfile: case F::nativeTurns:
      case F::activeTransport: case F::restoredIndexed: case F::liveWork:
        scheduleRefresh();
        break;
      default: break;
    }
  }));
  // The pending-send wait: while this draft waits for its model, look again every 10 s.
  d.pendingWait.setInterval(10000);
  connect(&d.pendingWait, &QTimer::timeout, this, [this] {
    if (d_->composer.pendingReady()) d_->composer.resumePendingSend();
  });
  refresh();
}

ComposerView::~ComposerView() = default;

ComposerTextField* ComposerView::field() const { return d_->field; }

void ComposerView::buildControls() {
  auto& d = *d_;
  Composer& c = d.composer;
  // The field.
  d.field->onTextEdited = [this](const QString& text) {
    const std::string value = text.toStdString();
    const std::string key = d_->field->identity().toStdString();
    d_->composer.setDraft(key, value);
    const auto& drafts = d_->composer.store().drafts();
    if (auto it = drafts.find(key); it != drafts.end() && key == d_->shownKey) d_->shownRevision = it->second.revision;
    d_->composer.draftTextChanged(value);
  };
  d.field->onDraftLeft = [this](const QString& key, const QString& text) {
    d_->composer.setDraft(key.toStdString(), text.toStdString());
  };
  d.field->onSubmit = [this] { d_->composer.send("auto", d_->field->identity().toStdString()); };
  d.field->onFocusChange = [this](bool focused) {
    d_->focused = focused;
    scheduleRefresh();
  };
  d.field->onPaste = [this](const QMimeData& data) {
    return d_->composer.stageClipboard(clipboardOf(data), d_->field->identity().toStdString());
  };
  d.field->onBrowseHistory = [this](bool older) { return d_->recall.browse(older, *d_->recallField); };
  d.field->onHistoryReset = [this] { d_->recall.reset(); };
  d.field->onNewlineCommand = [this] { d_->recall.cancelLoad(); };

  // Attach: the popover of rows.
  connect(d.attach, &QToolButton::clicked, this, [this] {
    auto& d = *d_;
    Composer& c = d.composer;
    const std::string key = c.draftKey();
    const auto mode = c.imageMode();
    std::vector<AttachRow> rows;
    auto pick = [this, key](const QString& title, const QString& filter) {
      const QStringList files = QFileDialog::getOpenFileNames(this, title, QString(), filter);
      std::vector<conversation::ComposerAttachment> picked;
      for (const QString& f : files) picked.push_back({f.toStdString(), classify(f.toStdString()), std::nullopt, std::nullopt});
      d_->composer.addAttachments(picked, key);
    };
    rows.push_back({"Image", "photo", false, false, [pick] { pick("Image", "Images (*.png *.jpg *.jpeg *.webp *.gif)"); }});
    rows.push_back({"Video", "video", false, false, [pick] { pick("Video", "Videos (*.mp4 *.mov *.m4v *.webm)"); }});
    rows.push_back({"File", "doc", false, false, [pick] { pick("File", QString()); }});
    if (const QMimeData* data = QApplication::clipboard()->mimeData(); data && canStage(clipboardOf(*data)))
      rows.push_back({"Paste from clipboard", "doc.on.clipboard", false, false, [this, key] {
                        if (const QMimeData* now = QApplication::clipboard()->mimeData())
                          d_->composer.stageClipboard(clipboardOf(*now), key);
                      }});
    auto select = [this](std::optional<ConversationImageMode> m) {
      d_->composer.setImageMode(m);
      d_->composer.conversation().clearSendError();
    };
    const bool cloud = mode == ConversationImageMode::cloud;
    rows.push_back({"Cloud Image", "wand.and.stars", cloud, true, [select, cloud] {
                      select(cloud ? std::nullopt : std::optional(ConversationImageMode::cloud));
                    }});
    const bool canQueueTodo = !c.conversation().activeExternalRuntime() && c.surfaceReady() && c.sendModelReady() &&
                              !c.pendingSend() && c.hasInputContent() && !c.conversation().sending() &&
                              mode != ConversationImageMode::instant;
    if (canQueueTodo)
      rows.push_back({"Add to Todo", "checklist", false, true, [this, key] { d_->composer.send("queueTodo", key); }});
    auto* popover = new AttachPopover(d.palette, rows, this);
    popover->adjustSize();
    popover->move(d.attach->mapToGlobal(QPoint(0, -popover->sizeHint().height() - 4)));
    popover->show();
  });

  connect(d.folder, &QToolButton::clicked, this, [this] { showFolderMenu(); });

  connect(d.imageModeButton, &QPushButton::clicked, this, [this] {
    d_->composer.setImageMode(std::nullopt);
    d_->composer.conversation().clearSendError();
  });

  // The model chooser: the conversation's model options.
  connect(d.model, &QToolButton::clicked, this, [this] {
    auto& conversation = d_->composer.conversation();
    QMenu menu(this);
    menu.setObjectName("composer.model.menu");
    const auto models = conversation.models();
    if (models.empty()) menu.addAction("No models available")->setEnabled(false);
    for (const auto& option : models) {
      QAction* a = menu.addAction(qs(option.name.empty() ? option.modelId : option.name));
      connect(a, &QAction::triggered, this, [&conversation, option] { conversation.selectModel(option, [](bool) {}); });
    }
    menu.exec(d_->model->mapToGlobal(QPoint(0, d_->model->height())));
  });

  // Stop, the send options and the send button.
  connect(d.stop, &QToolButton::clicked, this, [this] { d_->composer.stop(d_->shownKey); });
  d.escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(d.escape, &QShortcut::activated, this, [this] {
    if (d_->controls.stopMode || d_->controls.stop.present) d_->composer.stop(d_->shownKey);
  });
  connect(d.send, &QToolButton::clicked, this, [this] {
    auto& d = *d_;
    if (d.shownKey != d.composer.draftKey()) return;
    if (d.controls.stopMode) return d.composer.stop(d.shownKey);
    d.composer.send("auto", d.shownKey);
  });
  connect(d.send, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (d_->controls.sendContextEntries.empty()) return;
    QMenu menu(this);
    menu.setObjectName("composer.send.menu");
    for (const auto& e : d_->controls.sendContextEntries) {
      if (e.separatorBefore) menu.addSeparator();
      QAction* a = menu.addAction(symbolIcon(e.symbol, d_->palette.color(Ink::icon), 14), qs(e.title));
      connect(a, &QAction::triggered, this, [this, mode = e.mode] { sendWith(mode); });
    }
    menu.exec(d_->send->mapToGlobal(at));
  });
  (void)c;
}

void ComposerView::showFolderMenu() {
  auto& d = *d_;
  Composer& c = d.composer;
  const FolderMenu m = c.folderMenu(d.layoutWidth);
  QMenu menu(this);
  menu.setObjectName("composer.folder.menu.items");
  const QColor ink = d.palette.color(Ink::icon);
  if (m.currentFolder) {
    menu.addSection(qs(*m.currentHeader));
    QAction* reveal = menu.addAction(symbolIcon("arrow.up.forward.app", ink, 14), "Show in file manager");
    connect(reveal, &QAction::triggered, this, [&c, folder = *m.currentFolder] { c.host().revealInFileManager(folder); });
  }
  if (!m.switchTo.empty()) {
    menu.addSection("Switch to");
    for (const auto& e : m.switchTo) {
      QAction* a = menu.addAction(qs(e.name) + "\n" + qs(e.displayPath));
      connect(a, &QAction::triggered, this, [&c, path = e.path] { c.host().selectProjectFolder(path); });
    }
  }
  menu.addSeparator();
  if (m.newProject) {
    QAction* a = menu.addAction(symbolIcon("plus", ink, 14), QStringLiteral("New project…"));
    connect(a, &QAction::triggered, this, [this] {
      d_->composer.openNewProject();
      d_->projectName->setFocus();
    });
  }
  QAction* open = menu.addAction(symbolIcon("folder", ink, 14), QStringLiteral("Open folder…"));
  connect(open, &QAction::triggered, this, [&c] { c.host().chooseProjectFolder(); });
  menu.exec(d.folder->mapToGlobal(QPoint(0, -menu.sizeHint().height())));
}

void ComposerView::setDefaults(settings::DefaultsStore* defaults) {
  d_->defaults = defaults;
  double height = 0;
  if (defaults)
    if (auto text = defaults->jsonText("velinto.composer.height")) height = std::max(0.0, QString::fromStdString(*text).toDouble());
  setComposerHeight(height, false);
}

void ComposerView::setConsent(transcript::CloudConsentModel& consent, settings::DefaultsStore& defaults) {
  auto& d = *d_;
  delete d.consentBar;
  d.consentBar = new transcript::views::CloudConsentBar(d.palette, consent, defaults, d.column);
  d.consentBar->setObjectName("composer.consent");
  // Third region: after the new-project row and the pending-send banner.
  d.regions->insertWidget(d.regions->indexOf(d.pendingBanner) + 1, d.consentBar);
}

void ComposerView::setComposerHeight(double height, bool save) {
  auto& d = *d_;
  d.composerHeight = height;
  d.field->setMaximumFieldHeight(height > 0 ? std::optional<qreal>(height) : std::nullopt);
  if (save && d.defaults) d.defaults->setJsonText("velinto.composer.height", QString::number(height).toStdString());
  placeGrip();
}

void ComposerView::placeGrip() {
  auto& d = *d_;
  const QRect box = d.box->geometry();
  d.grip->move(box.left() + 10, box.top() - 5);
  d.grip->raise();
}

void ComposerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeGrip();
}

void ComposerView::sendWith(const std::string& mode) {
  auto& d = *d_;
  if (mode == "sideAsk") {
    const ComposerSelection sel = d.composer.host().selection();
    const auto& work = d.composer.conversation().liveWork();
    d.composer.sideAsk(d.shownKey, sel.surface, d.composer.conversation().sessionId(),
                       work ? work->branch : std::nullopt);
    return;
  }
  d.composer.send(mode, d.shownKey);
}

void ComposerView::setWorkspacePalette(const qt::WorkspacePalette& palette) {
  auto& d = *d_;
  d.palette = palette;
  d.errorLine->setFont(palette.font(13));
  setInk(d.errorLine, palette.color(Ink::error));
  setInk(d.pendingText, palette.color(Ink::panelDetail));
  d.pendingText->setFont(palette.font(13));
  d.routedChip->setColors(palette.color(Ink::raised), palette.color(Ink::fieldLine));
  d.routedText->setFont(palette.font(12.5, QFont::Medium));
  setInk(d.routedText, palette.color(Ink::panelDetail));
  d.column->findChild<QLabel*>("composer.routed.icon")
      ->setPixmap(symbolPixmap("checkmark.circle.fill", palette.color(Ink::accentInk), 11.5, devicePixelRatioF()));
  setInk(d.preparingRow, palette.color(Ink::panelDetail));
  d.imageModePill->setColors(palette.color(Ink::selection), palette.color(Ink::hairline));
  setInk(d.imageModeButton, palette.color(Ink::accentInk));
  for (auto* b : d.column->findChildren<QPushButton*>()) {
    if (b == d.imageModeButton || b->parent() == d.slashRow) continue;
    b->setFont(palette.font(13));
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 5px;"
                                    " padding: 4px 8px; }")
                         .arg(palette.color(Ink::panelTitle).name(), palette.color(Ink::raised).name(),
                              palette.color(Ink::fieldLine).name()));
  }
  d.imageModeButton->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 7px; color: %1; }")
                                       .arg(palette.color(Ink::accentInk).name()));
  d.projectRow->setColors(palette.color(Ink::raised), palette.color(Ink::fieldLine));
  d.projectRow->findChild<QLabel*>("composer.project.icon")
      ->setPixmap(symbolPixmap("folder.badge.plus", palette.color(Ink::accentInk), 12, devicePixelRatioF()));
  d.projectHome->setFont(qt::WorkspacePalette::monospaced(12));
  setInk(d.projectHome, palette.color(Ink::panelDetail));
  d.projectName->setFont(qt::WorkspacePalette::monospaced(12.5));
  d.projectName->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3;"
                                              " border-radius: 5px; padding: 4px 8px; }")
                                   .arg(palette.color(Ink::text).name(), palette.color(Ink::main).name(),
                                        palette.color(Ink::fieldLine).name()));
  d.projectError->setFont(palette.font(12));
  setInk(d.projectError, palette.color(Ink::error));
  d.folder->setLook(palette, "chevron.down", 8.5);
  d.attach->setLook(palette, "plus", 14);
  d.voice->setLook(palette, "mic", 13.5);
  d.stop->setLook(palette, "stop.fill", 9.5);
  d.sendOptions->setLook(palette, "ellipsis", 12.5);
  d.model->setLook(palette, "chevron.down", 8.5);
  d.field->setPalette(palette, d.textScale);
  d.slashShown.clear();
  d.chipsShown.clear();
  refresh();
}

void ComposerView::setLayoutWidth(double width, double maxMeasure) {
  d_->layoutWidth = width;
  d_->maxMeasure = maxMeasure;
  const ComposerPadding pad = composerPadding(width);
  d_->outer->setContentsMargins(pad.horizontal, 0, pad.horizontal, pad.bottom);
  d_->column->setMaximumWidth(static_cast<int>(maxMeasure));
  refresh();
}

void ComposerView::setSendWithCtrlReturn(bool on) { d_->field->setSendWithCtrlReturn(on); }

void ComposerView::setTextScale(double scale) {
  d_->textScale = fieldFontSize(scale);
  d_->field->setPalette(d_->palette, d_->textScale);
}

void ComposerView::selectionChanged() { refresh(); }

void ComposerView::scheduleRefresh() {
  if (d_->refreshQueued) return;
  d_->refreshQueued = true;
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void ComposerView::refresh() {
  auto& d = *d_;
  d.refreshQueued = false;
  Composer& c = d.composer;
  auto& conversation = c.conversation();

  // Change handlers: the draft key (promotes a placeholder draft), the session, the model choice.
  const std::string key = c.draftKey();
  if (key != d.shownKey) {
    c.mount();
    d.shownKey = key;
  }
  if (conversation.sessionId() != d.lastSession) {
    d.lastSession = conversation.sessionId();
    c.sessionChanged();
  }
  if (conversation.nativeModelChoiceRevision() != d.lastChoiceRevision) {
    d.lastChoiceRevision = conversation.nativeModelChoiceRevision();
    c.modelChoiceChanged();
  }
  if (c.pendingReady()) c.resumePendingSend();
  if (c.pendingSend()) {
    if (!d.pendingWait.isActive()) d.pendingWait.start();
  } else {
    d.pendingWait.stop();
  }

  const DraftCustody* custody = c.entry();  // in place: looked up again after any write
  const bool ready = c.surfaceReady();

  // The field.
  const std::optional<base::Uuid> revision = custody ? std::optional(custody->revision) : std::nullopt;
  if (d.field->identity() != qs(key) || revision != d.shownRevision) {
    d.shownRevision = revision;
    d.field->showDraft(qs(key), qs(custody ? custody->text : std::string()));  // may write the previous draft
    custody = c.entry();
  }
  d.field->setPrompt(qs(c.prompt()));
  d.field->setEnabled(ready);
  d.field->setMinimumLines(d.focused && custody && !custody->text.empty() ? 2 : 1);
  d.recall.setHistory(c.history(key));
  if (auto* effect = d.field->graphicsEffect(); !effect && !ready) {
    auto* faded = new QGraphicsOpacityEffect(d.field);
    faded->setOpacity(0.55);
    d.field->setGraphicsEffect(faded);
  } else if (effect && ready) {
    d.field->setGraphicsEffect(nullptr);
  }

  // The new-project row.
  const auto home = c.host().projectsHome();
  d.projectRow->setVisible(c.creatingNewProject() && home.has_value());
  if (home) d.projectHome->setText(qs(terminal::SessionFolderInfo::abbreviatedPath(*home) + "/"));
  if (d.projectName->text().toStdString() != c.newProjectName()) d.projectName->setText(qs(c.newProjectName()));
  d.projectError->setVisible(c.newProjectError().has_value());
  d.projectError->setText(qs(c.newProjectError().value_or("")));

  // Banners.
  const auto pending = c.pendingSend();
  d.pendingBanner->setVisible(pending.has_value());
  d.pendingText->setText("Connect an account or model to send this draft.");
  const auto& error = conversation.sendError();
  const auto shownError = error ? error : c.notice();
  d.errorLine->setVisible(shownError.has_value());
  d.errorLine->setText(qs(shownError.value_or("")));
  const auto& routed = conversation.routedNotice();
  d.routedChip->parentWidget()->setVisible(!shownError && routed.has_value());
  d.routedText->setText(qs(routed.value_or("")));
  const ComposerSelection sel = c.host().selection();
  d.preparingRow->setVisible(conversation.preparingMedia() && conversation.preparingSurface() == sel.surface);

  // Slash suggestions.
  const auto commands = c.matchingCommands();
  std::vector<std::string> names;
  for (const auto& cmd : commands) names.push_back(cmd.name);
  if (names != d.slashShown) {
    d.slashShown = names;
    auto* row = static_cast<QHBoxLayout*>(d.slashRow->layout());
    while (row->count() > 1) delete row->takeAt(0)->widget();
    for (size_t i = 0; i < commands.size(); ++i) {
      auto* b = new QPushButton("/" + qs(commands[i].name), d.slashRow);
      b->setObjectName("composer.slash." + qs(commands[i].name));
      b->setToolTip(qs(commands[i].description));
      b->setFont(d.palette.font(13, QFont::DemiBold));
      b->setCursor(Qt::PointingHandCursor);
      b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                      " border-radius: 5px; padding: 4px 8px; }")
                           .arg(d.palette.color(Ink::accentInk).name(), d.palette.color(Ink::raised).name(),
                                d.palette.color(Ink::fieldLine).name()));
      connect(b, &QPushButton::clicked, this, [this, name = commands[i].name] { d_->composer.setDraft("/" + name + " "); });
      row->insertWidget(static_cast<int>(i), b);
    }
  }
  d.slashStrip->setVisible(!commands.empty());
  if (!commands.empty()) d.slashStrip->setFixedHeight(d.slashRow->sizeHint().height());

  // Attachment chips.
  const auto attachments = custody ? custody->attachments : std::vector<conversation::ComposerAttachment>{};
  if (!sameAttachments(attachments, d.chipsShown)) {
    d.chipsShown = attachments;
    auto* row = static_cast<QHBoxLayout*>(d.chipRow->layout());
    while (row->count() > 1) delete row->takeAt(0)->widget();
    for (size_t i = 0; i < attachments.size(); ++i) {
      auto* chip = new AttachmentChip(attachments[i], d.palette,
                                      [this, a = attachments[i]] { d_->composer.removeAttachment(a); }, d.chipRow);
      chip->setObjectName(QStringLiteral("composer.chip.%1").arg(i));
      row->insertWidget(static_cast<int>(i), chip);
    }
  }
  d.chipStrip->setVisible(!attachments.empty());
  if (!attachments.empty()) d.chipStrip->setFixedHeight(d.chipRow->sizeHint().height());

  // Switch draft.
  const auto placeholder = DraftStore::placeholderKey(key);
  d.switchDraft->setVisible(placeholder && c.store().hasContent(*placeholder) && !c.working());
  d.switchDraft->setEnabled(!c.store().isSubmitting(key));

  // Controls.
  ControlsFacts f;
  f.surfaceReady = ready;
  f.modelReady = c.sendModelReady();
  f.busy = c.working();
  f.hasInput = c.hasInputContent();
  f.sendingNow = c.isSending();
  f.pendingSend = pending.has_value();
  f.instantImageMode = custody && custody->imageMode == ConversationImageMode::instant;
  f.hasAttachments = !attachments.empty();
  f.layoutWidth = d.layoutWidth;
  if (auto m = conversation.currentModel()) f.modelTitle = m->name.empty() ? m->modelId : m->name;
  d.controls = controlsState(f);
  const ControlsState& s = d.controls;
  auto apply = [](QAbstractButton* b, const ControlState& st) {
    b->setVisible(st.present);
    b->setEnabled(st.enabled);
    b->setToolTip(qs(st.help));
    b->setAccessibleName(qs(st.accessibleName));
  };
  apply(d.attach, s.attach);
  const FolderMenu folder = c.folderMenu(d.layoutWidth);
  d.folder->setLeading(folder.symbol);
  d.folder->setTitle(qs(folder.title), folder.titleMaxWidth, folder.titleMedium);
  d.folder->setToolTip(qs(folder.help));
  d.folder->setAccessibleName(qs(folder.accessibleName));
  apply(d.model, s.model);
  d.model->setTitle(qs(s.modelTitle), s.modelTitleMaxWidth);
  apply(d.voice, s.voice);
  apply(d.stop, s.stop);
  apply(d.sendOptions, s.sendOptions);
  if (s.sendOptions.present) {
    auto* menu = d.sendOptions->menu();
    if (!menu) {
      menu = new QMenu(d.sendOptions);
      menu->setObjectName("composer.sendOptions.menu");
      d.sendOptions->setMenu(menu);
    }
    QStringList wanted;
    for (const auto& e : s.sendOptionsEntries) wanted << qs(e.title) + (e.enabled ? "" : "-");
    if (menu->property("entries").toStringList() != wanted) {
    menu->setProperty("entries", wanted);
    menu->clear();
    for (const auto& e : s.sendOptionsEntries) {
      QAction* a = menu->addAction(symbolIcon(e.symbol, d.palette.color(Ink::icon), 14), qs(e.title));
      a->setEnabled(e.enabled);
      connect(a, &QAction::triggered, this, [this, mode = e.mode] { sendWith(mode); });
    }
    }
  }
  apply(d.send, s.send);
  d.send->setLook(d.palette, s.stopMode, s.sendArmed, s.sendWhenReadyPill, s.send.opacity);
  const auto mode = custody ? custody->imageMode : std::nullopt;
  d.imageModePill->setVisible(mode.has_value());
  if (mode) {
    d.imageModeButton->setText(qs(conversation::imageModeTitle(*mode)) + QStringLiteral("  ✕"));
    d.imageModeButton->setAccessibleName(qs(conversation::imageModeTitle(*mode)));
    d.imageModeButton->setEnabled(ready);
  }
  d.box->setLook(d.palette, d.dropActive, d.focused, f.hasInput);
  d.grip->setLook(d.palette, d.focused);
  placeGrip();
}

void ComposerView::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  d_->dropActive = true;
  event->acceptProposedAction();
  refresh();
}

void ComposerView::dragLeaveEvent(QDragLeaveEvent*) {
  d_->dropActive = false;
  refresh();
}

void ComposerView::dropEvent(QDropEvent* event) {
  d_->dropActive = false;
  std::vector<std::string> urls;
  for (const QUrl& url : event->mimeData()->urls()) urls.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  if (d_->composer.drop(urls, d_->composer.surfaceReady(), d_->shownKey)) event->acceptProposedAction();
  else event->ignore();
  refresh();
}

}  // namespace velinto::composer::views
