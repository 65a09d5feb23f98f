/*
 * Builds and drives the frameless tool window that shows progress reports. TProgressExFormView
 * creates it on the first report and destroys it once fewer than one level is open, so each run
 * starts with a fresh window and a cleared cancel flag. Levels 0 and 1 get a bold "in progress"
 * row that changes to "success" or "canceled" when the level closes. Every report refreshes the
 * step text, the bar and the times, and a half-second timer advances the elapsed label between
 * reports. Cancel only sets a flag, which the next UpdateItem or Detail call passes to the item
 * after letting pending events run.
 */
#include "progress/ui/progress_form.h"

#include <QTimer>
#include <QWindow>

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velmoran::progress_ui {
namespace {

// RowOf matches only rows where this role holds a value, so a closed row is never found again.
constexpr int kRowId = Qt::UserRole; // the open level's id; cleared when it closes

QFont FormFont() {
  QFont f("Sans Serif");
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(11);
  return f;
}

} // namespace

// Hours do not wrap at 24: 3725 seconds gives 1, 2 and 5, printed "01:02:05", and 360000 seconds
// prints "100:00:00".
QString FormatSeconds(std::int64_t ASeconds) {
  const std::int64_t h = ASeconds / 3600, m = (ASeconds % 3600) / 60, s = (ASeconds % 3600) % 60;
  return QString::asprintf("%.2lld:%.2lld:%.2lld", static_cast<long long>(h), static_cast<long long>(m),
                           static_cast<long long>(s));
}

// Maps a percentage onto the bar's 0..1000 range set in MakeDetail, one tenth of a percent per
// step; 42.3 percent gives 423.
int BarPosition(double APercent) { return static_cast<int>(std::nearbyint(APercent / 100.0 * 1000.0)); }

// The window has no Qt parent; it is owned by TProgressExFormView's unique_ptr, not by the main
// window.
TProgressExForm::TProgressExForm(QWidget* ACenterOver) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint) {
  setObjectName("TProgressExForm");
  setWindowModality(Qt::NonModal);
  setFixedSize(565, 175);
  setFont(FormFont());
  auto* frame = new QFrame(this);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setGeometry(0, 0, 565, 175);
  auto* outer = new QVBoxLayout(frame);
  outer->setContentsMargins(10, 10, 10, 0);
  outer->setSpacing(4);
  outer->addWidget(MakeDetail());
  outer->addWidget(MakeItems(), 1);
  outer->addWidget(MakeCancel());
  connect(btnCancel, &QPushButton::clicked, this, [this] { FCanceled = true; });
  PlaceOver(ACenterOver);
  StartClock();
}

// The current step, the elapsed and remaining times, and the bar.
QWidget* TProgressExForm::MakeDetail() {
  auto* detail = new QWidget;
  auto* detailBox = new QVBoxLayout(detail);
  detailBox->setContentsMargins(0, 0, 0, 5);
  detailBox->setSpacing(4);
  auto* line = new QHBoxLayout;
  lblDetailMessage = new QLabel("Waiting...");
  lblDetailMessage->setObjectName("lblDetailMessage");
  lblDetailMessage->setMinimumWidth(300);
  line->addWidget(lblDetailMessage, 1);
  line->addWidget(new QLabel("Elapsed:"));
  lblElapsed = new QLabel("00:00:00");
  lblElapsed->setObjectName("lblElapsed");
  // Wide enough for the times in the desktop's font (the layout was drawn
  // for 47 pixels of Tahoma).
  const int timeWidth = std::max(47, QFontMetrics(FormFont()).horizontalAdvance("000:00:00") + 2);
  // Both time labels share this fixed width, so the times line up and do not shift as their digits
  // change.
  lblElapsed->setFixedWidth(timeWidth);
  lblElapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  line->addWidget(lblElapsed);
  line->addSpacing(6);
  line->addWidget(new QLabel("Remain:"));
  lblRest = new QLabel("00:00:00");
  lblRest->setObjectName("lblRest");
  lblRest->setFixedWidth(timeWidth);
  lblRest->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  line->addWidget(lblRest);
  detailBox->addLayout(line);
  pbProgress = new QProgressBar;
  pbProgress->setObjectName("pbProgress");
  pbProgress->setRange(0, 1000);
  pbProgress->setTextVisible(false);
  pbProgress->setFixedHeight(18);
  detailBox->addWidget(pbProgress);
  detail->setFixedHeight(43);
  return detail;
}

// The outer levels with their state.
QWidget* TProgressExForm::MakeItems() {
  lvItems = new QTreeWidget;
  lvItems->setObjectName("lvItems");
  lvItems->setColumnCount(2);
  lvItems->setHeaderHidden(true);
  lvItems->setRootIsDecorated(false);
  lvItems->setIndentation(0);
  lvItems->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvItems->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvItems->setFocusPolicy(Qt::NoFocus);
  lvItems->header()->setStretchLastSection(false);
  lvItems->setColumnWidth(0, 410);
  lvItems->setColumnWidth(1, 100);
  QPalette white = lvItems->palette();
  white.setColor(QPalette::Base, Qt::white);
  lvItems->setPalette(white);
  return lvItems;
}

QWidget* TProgressExForm::MakeCancel() {
  auto* bottom = new QFrame;
  bottom->setFixedHeight(35);
  auto* bottomBox = new QHBoxLayout(bottom);
  bottomBox->setContentsMargins(0, 0, 0, 0);
  btnCancel = new QPushButton("Cancel");
  btnCancel->setObjectName("btnCancel");
  btnCancel->setFixedSize(75, 25);
  bottomBox->addStretch();
  bottomBox->addWidget(btnCancel);
  bottomBox->addStretch();
  return bottom;
}

void TProgressExForm::PlaceOver(QWidget* ACenterOver) {
  // Centred over the main window, else on the screen.
  QRect over = ACenterOver ? ACenterOver->frameGeometry()
                           : (QApplication::primaryScreen() ? QApplication::primaryScreen()->geometry() : QRect());
  // Puts the window's centre on the target's centre by offsetting half of the fixed 565 by 175
  // size; with no target and no screen the rect is invalid and the position is left to the window
  // system.
  if (over.isValid()) move(over.center() - QPoint(565 / 2, 175 / 2));
  // It belongs to the main window: the window manager keeps it above that
  // window (a click there must not bury Cancel) and raises the two together.
  if (ACenterOver) {
    // winId() forces the native window to exist, so windowHandle() below is non-null and the
    // transient parent can be set before the window is shown.
    winId();
    if (QWindow* owner = ACenterOver->window()->windowHandle(); owner && windowHandle())
      windowHandle()->setTransientParent(owner);
  }
}

void TProgressExForm::StartClock() {
  // The clock runs between the reports of a slow step.
  FClock.start();
  auto* tick = new QTimer(this);
  connect(tick, &QTimer::timeout, this, [this] {
    // Until the first report FShownAt stays -1 and the label is left as it is. After a report of
    // 12 seconds and 2500 ms on the clock, it shows 12 + 2 = 14 seconds, counted in truncated
    // whole seconds.
    if (FShownAt >= 0)
      lblElapsed->setText(FormatSeconds(FShownElapsed + (FClock.elapsed() - FShownAt) / 1000));
  });
  tick->start(500);
}

QTreeWidgetItem* TProgressExForm::RowOf(std::int32_t AId) const {
  for (int i = 0; i < lvItems->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = lvItems->topLevelItem(i);
    // Rows of closed levels carry an invalid role value and are skipped; the first matching row
    // wins.
    if (row->data(0, kRowId).isValid() && row->data(0, kRowId).toInt() == AId) return row;
  }
  return nullptr;
}

void TProgressExForm::SetDetail(const QString& AText) {
  // A long text is shortened in its middle, as paths are.
  lblDetailMessage->setText(
      QFontMetrics(lblDetailMessage->font()).elidedText(AText, Qt::ElideMiddle, lblDetailMessage->width()));
  // The tooltip keeps the full text that the elided label may cut.
  lblDetailMessage->setToolTip(AText);
}

void TProgressExForm::ShowProgress(IProgressExInfo& AItem) {
  pbProgress->setValue(BarPosition(AItem.GetProgress()));
  lblElapsed->setText(FormatSeconds(AItem.GetElapsedSeconds()));
  // Kept together with the clock time so the timer can count on from this report.
  FShownElapsed = AItem.GetElapsedSeconds();
  FShownAt = FClock.elapsed();
  // Remaining time is the estimate minus the elapsed seconds.
  lblRest->setText(FormatSeconds(AItem.GetEstimatedSeconds() - AItem.GetElapsedSeconds()));
}

void TProgressExForm::AddItem(IProgressExInfo& AItem) {
  const QString title = QString::fromStdString(AItem.GetTitle());
  const QString text =
      AItem.GetCount() > 0
          ? QString::asprintf("%lld. ", static_cast<long long>(AItem.GetIndex())) + title +
                QString::asprintf(" ( %lld ", static_cast<long long>(AItem.GetCount())) +
                QString::fromStdString(AItem.GetMeasure()) + ")"
          : QString::asprintf("%lld. ", static_cast<long long>(AItem.GetIndex())) + title;
  // Only levels 0 and 1 get rows, and only while the counts of all open levels sum to at most 20.
  // An open outer level with 100 items hides its children's rows; one with 5 items shows them. The
  // level's own count is added after this test, so the level still gets its own row.
  if (AItem.GetLevel() <= 1 && FSubCount <= 20) {
    auto* row = new QTreeWidgetItem(lvItems, QStringList{QString(AItem.GetLevel() * 4, ' ') + text, "in progress"});
    row->setData(0, kRowId, AItem.GetId());
    QFont bold = lvItems->font();
    bold.setBold(true);
    row->setFont(0, bold);
    row->setFont(1, bold);
    ShowProgress(AItem);
    lvItems->scrollToItem(row);
    // Lets the new row paint and a pending Cancel click arrive.
    QApplication::processEvents();
  }
  // Added even when no row was made; CloseItem subtracts it again for every level.
  FSubCount += AItem.GetCount();
  SetDetail(text);
}

void TProgressExForm::UpdateItem(IProgressExInfo& AItem) {
  if (RowOf(AItem.GetId())) ShowProgress(AItem);
  QApplication::processEvents();
  // The operation learns of Cancel only here or in Detail, after processEvents has delivered the
  // click.
  if (FCanceled) AItem.Cancel();
}

void TProgressExForm::CloseItem(IProgressExInfo& AItem) {
  // Subtracted before the row lookup, so the sum stays balanced for levels that never had a row.
  FSubCount -= AItem.GetCount();
  QTreeWidgetItem* row = RowOf(AItem.GetId());
  if (!row) return;
  row->setText(1, AItem.IsCanceled() ? "canceled" : "success");
  ShowProgress(AItem);
  SetDetail(QString::fromStdString(AItem.GetTitle()));
  // The row no longer belongs to an open level: drawn in the normal style.
  row->setData(0, kRowId, QVariant());
  row->setFont(0, lvItems->font());
  row->setFont(1, lvItems->font());
  lvItems->viewport()->update();
}

void TProgressExForm::Detail(IProgressExInfo& AItem, const std::string&, TProgressDetailStatus) {
  QApplication::processEvents();
  if (FCanceled) AItem.Cancel();
}

TProgressExFormView::TProgressExFormView(std::function<QWidget*()> AMainWindow) : FMainWindow(std::move(AMainWindow)) {}

TProgressExFormView::~TProgressExFormView() = default;

TProgressExForm& TProgressExFormView::GetForm() {
  // Any call creates and shows the window if none exists, and the main window is looked up again
  // for each new window.
  if (!FForm) {
    FForm = std::make_unique<TProgressExForm>(FMainWindow ? FMainWindow() : nullptr);
    FForm->show();
  }
  return *FForm;
}

void TProgressExFormView::AddItem(IProgressExInfo& AItem) {
  ++FItemCount;
  GetForm().AddItem(AItem);
}

void TProgressExFormView::UpdateItem(IProgressExInfo& AItem) { GetForm().UpdateItem(AItem); }

void TProgressExFormView::CloseItem(IProgressExInfo& AItem) {
  // When no level is counted open, the form is not touched. Once the count falls below one, the
  // window is destroyed and the count is clamped at zero, so an extra close cannot drive it
  // negative.
  if (FItemCount > 0) GetForm().CloseItem(AItem);
  --FItemCount;
  if (FItemCount < 1) {
    FForm.reset();
    FItemCount = 0;
  }
}

void TProgressExFormView::Detail(IProgressExInfo& AItem, const std::string& AMessage, TProgressDetailStatus AStatus) {
  GetForm().Detail(AItem, AMessage, AStatus);
}

} // namespace velmoran::progress_ui
