/*
 * Two wizard pages. TSelectTargetDirPage loads the target folder, restore mode, conflict rule,
 * date and stream choices from ISupportTargetDir when entered forward. It rechecks the folder on
 * every edit and again when left forward, and writes all choices back after a forward exit.
 * TRestorePage attaches a progress view that writes into its log, then runs the recovery as its
 * observer, counting each finished file and passing it to a report. When the run ends it shows a
 * summary and offers the target folder and the report.
 */
#include "wizard/target_restore_pages.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QUrl>
#include <QStyle>
#include <filesystem>

#include "platform/scope_exit.h"
#include "platform/target_check.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

#include "progress/ui/rich_edit_progress.h"
#include "wizard/artwork.h"
#include "wizard/main_window.h"

namespace velmoran::wizard {
namespace {

// Hides every folder of the source volume in the folder dialog.
class TTargetFilter final : public QSortFilterProxyModel {
public:
  // Keeps a reference to the context, which must outlive the folder dialog that uses this proxy.
  explicit TTargetFilter(ISupportTargetDir& AContext) : FContext(AContext) {}

protected:
  // A row stays when the source is not a QFileSystemModel, when its path is empty, or when the
  // context accepts the path; a rejected folder also hides everything below it, since the proxy
  // does not look at children of rows it drops.
  bool filterAcceptsRow(int ARow, const QModelIndex& AParent) const override {
    const auto* fs = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (!fs) return true;
    const QString path = fs->filePath(fs->index(ARow, 0, AParent));
    return path.isEmpty() || FContext.TargetDirIsValid(path.toStdString());
  }

private:
  ISupportTargetDir& FContext;
};

} // namespace

TSelectTargetDirPage::TSelectTargetDirPage(ISupportTargetDir& AContext) : FContext(AContext) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  auto* label = new QLabel("Target &dir: ");
  editTargetScriptDir = new QComboBox;
  editTargetScriptDir->setObjectName("editTargetScriptDir");
  editTargetScriptDir->setEditable(true);
  // With NoInsert, Enter never adds the typed text to the list; entries are added only by
  // RememberUsed after a forward exit.
  editTargetScriptDir->setInsertPolicy(QComboBox::NoInsert);
  label->setBuddy(editTargetScriptDir);
  btnTargetScriptDir = new QPushButton(style()->standardIcon(QStyle::SP_DirOpenIcon), "");
  btnTargetScriptDir->setObjectName("btnTargetScriptDir");
  btnTargetScriptDir->setToolTip("Click to select the target directory");
  btnTargetScriptDir->setFixedSize(25, 22);
  row->addWidget(label);
  row->addWidget(editTargetScriptDir, 1);
  row->addWidget(btnTargetScriptDir);
  box->addLayout(row);

  auto* mode = new QGroupBox("Restore Mode");
  auto* modeBox = new QHBoxLayout(mode);
  // Index 0 is tree mode and index 1 flat mode; PageBeforeEnter and PageAfterExit set and read the
  // buttons by these indices.
  rgRestoreMode[0] = new QRadioButton("Directory &tree");
  rgRestoreMode[1] = new QRadioButton("One directory for &all files");
  for (auto* r : rgRestoreMode) modeBox->addWidget(r);
  rgRestoreMode[0]->setChecked(true);
  box->addWidget(mode);
  auto* conflict = new QGroupBox(" Action if a file in target directory already exists ");
  auto* conflictBox = new QVBoxLayout(conflict);
  // PageAfterExit reads index 0 as overwrite, index 2 as don't save and anything else as rename;
  // PageBeforeEnter picks the button by the context's mode value, capped at 2.
  rgResolveConflict[0] = new QRadioButton("Ove&write existing files");
  rgResolveConflict[1] = new QRadioButton("&Rename saved file (add a number at the end of file name)");
  rgResolveConflict[2] = new QRadioButton("D&on't save a file");
  for (int i = 0; i < 2; ++i) rgRestoreMode[i]->setObjectName(QString("rgRestoreMode%1").arg(i));
  for (int i = 0; i < 3; ++i) rgResolveConflict[i]->setObjectName(QString("rgResolveConflict%1").arg(i));
  for (auto* r : rgResolveConflict) conflictBox->addWidget(r);
  rgResolveConflict[1]->setChecked(true);
  box->addWidget(conflict);
  // What comes back with the bytes.
  auto* keep = new QGroupBox(" Beside the contents ");
  auto* keepBox = new QVBoxLayout(keep);
  chkKeepDates = new QCheckBox("&Keep the files' dates");
  chkKeepDates->setObjectName("chkKeepDates");
  chkKeepDates->setToolTip("Give the files and folders the times the volume recorded (the creation time and the "
                           "read-only, hidden and system attributes too where the target is an NTFS volume)");
  chkKeepDates->setChecked(true);
  keepBox->addWidget(chkKeepDates);
  auto* streamsRow = new QHBoxLayout;
  auto* streamsLabel = new QLabel("Named &streams:");
  cbStreams = new QComboBox;
  cbStreams->setObjectName("cbStreams");
  // Each item carries its TStreamsMode as int data, so the page finds and reads modes with
  // findData and currentData rather than by position.
  cbStreams->addItem("As extended attributes, else as files beside the file", static_cast<int>(TStreamsMode::Xattr));
  cbStreams->addItem("As files beside the file (FILE:STREAM)", static_cast<int>(TStreamsMode::Files));
  cbStreams->addItem("Not restored", static_cast<int>(TStreamsMode::Skip));
  cbStreams->setToolTip("Where a file's named data streams (a download's zone mark, say) are written");
  streamsLabel->setBuddy(cbStreams);
  streamsRow->addWidget(streamsLabel);
  streamsRow->addWidget(cbStreams, 1);
  keepBox->addLayout(streamsRow);
  box->addWidget(keep);
  lblWarning = new QLabel("Please select other destination disk for saving a recovered files. You can't save a "
                          "recovered files on source disk.");
  lblWarning->setObjectName("lblWarning");
  lblWarning->setWordWrap(true);
  lblWarning->setContentsMargins(0, 10, 0, 0);
  QPalette red = lblWarning->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lblWarning->setPalette(red);
  // Stays hidden until TextChanged finds a nonempty folder that the context rejects.
  lblWarning->hide();
  box->addWidget(lblWarning);
  box->addStretch();
  // Every change of the edit text, typed or set by code, reruns the check behind Next and the
  // warning.
  connect(editTargetScriptDir, &QComboBox::editTextChanged, this, [this] { TextChanged(); });
  connect(btnTargetScriptDir, &QPushButton::clicked, this, &TSelectTargetDirPage::ChooseFolder);
}

bool TSelectTargetDirPage::GetAllowNext() {
  const QString text = editTargetScriptDir->currentText();
  // An empty text is refused before the context is asked.
  return !text.isEmpty() && FContext.TargetDirIsValid(text.toStdString());
}

void TSelectTargetDirPage::TextChanged() {
  // The note names the source disk: it shows for a folder there, not for
  // an empty field (Next waits for a folder either way).
  lblWarning->setVisible(!editTargetScriptDir->currentText().isEmpty() && !GetAllowNext());
  // FApp can be unset; the status update is asked for only when it is set.
  if (FApp) FApp->UpdateStatus();
}

// Empty by default, so PageBeforeExit falls back to a warning box.
std::function<void(QWidget*, const QString&)> TSelectTargetDirPage::MessageHook;

void TSelectTargetDirPage::PageBeforeExit(bool AForward, bool& AllowExit) {
  TWizardPage::PageBeforeExit(AForward, AllowExit);
  if (!AForward) return;
  // Before any work, one clear reason why nothing could be written there.
  const std::string folder =
      std::filesystem::absolute(editTargetScriptDir->currentText().toStdString()).lexically_normal().string();
  // TargetProblem's result tests false when nothing stands in the way; otherwise it holds the
  // reason that the message quotes.
  if (const auto problem = platform::TargetProblem(folder)) {
    const QString text = QString::fromStdString("Files cannot be written into " + folder + ": " + *problem +
                                                " Choose another folder.");
    if (MessageHook)
      MessageHook(this, text);
    else
      QMessageBox::warning(this, "Select target directory", text);
    // Refusing the exit keeps the person on this page to choose again.
    AllowExit = false;
  }
}

void TSelectTargetDirPage::PageBeforeEnter(bool AForward, bool& AllowEnter) {
  TWizardPage::PageBeforeEnter(AForward, AllowEnter);
  // Only a forward entry reloads the controls from the context; coming Back from the restore page
  // keeps what the person left.
  if (!AForward) return;
  // Any mode other than rmFlat selects the tree button.
  rgRestoreMode[FContext.GetRestoreMode() == rmFlat ? 1 : 0]->setChecked(true);
  // The mode value indexes the buttons directly; min keeps a value above 2 inside the three-button
  // array.
  rgResolveConflict[std::min<int>(FContext.GetResolveConflictMode(), 2)]->setChecked(true);
  chkKeepDates->setChecked(FContext.KeepTimes());
  // findData gives -1 for a mode with no item, and max turns that into the first item.
  cbStreams->setCurrentIndex(std::max(0, cbStreams->findData(static_cast<int>(FContext.Streams()))));
  editTargetScriptDir->setEditText(QString::fromStdString(FContext.GetTargetDir()));
  // Called directly so the warning and Next match the loaded folder even when setting the text
  // emits no change signal.
  TextChanged();
}

void TSelectTargetDirPage::PageAfterExit(bool AForward) {
  TWizardPage::PageAfterExit(AForward);
  // A Back exit stores nothing, so the context keeps its earlier choices.
  if (!AForward) return;
  const QString text = editTargetScriptDir->currentText();
  FContext.SetTargetDir(text.toStdString());
  FContext.SetRestoreMode(rgRestoreMode[1]->isChecked() ? rmFlat : rmTree);
  FContext.SetResolveConflictMode(rgResolveConflict[0]->isChecked()   ? rcmOvewrite
                                  : rgResolveConflict[2]->isChecked() ? rcmDontSave
                                                                      : rcmRename);
  FContext.SetKeepTimes(chkKeepDates->isChecked());
  // currentData holds the TStreamsMode stored with the item, cast back from int.
  FContext.SetStreams(static_cast<TStreamsMode>(cbStreams->currentData().toInt()));
  RememberUsed(text);
}

// MatchFixedString ignores case. With [A, B, C], using C swaps it with A to give [C, B, A], and a
// new D is inserted to give [D, A, B, C].
void TSelectTargetDirPage::RememberUsed(const QString& AText) {
  // At the top; a folder used before changes places with the top one.
  const int at = editTargetScriptDir->findText(AText, Qt::MatchFixedString);
  if (at < 0) {
    editTargetScriptDir->insertItem(0, AText);
  } else if (at > 0) {
    const QString top = editTargetScriptDir->itemText(0);
    editTargetScriptDir->setItemText(0, editTargetScriptDir->itemText(at));
    editTargetScriptDir->setItemText(at, top);
  }
  // Inserting or renaming items may change what the edit shows, so the used folder is written back
  // last.
  editTargetScriptDir->setEditText(AText);
}

void TSelectTargetDirPage::ChooseFolder() {
  // Qt's own dialog, so that the folders of the source volume can be hidden.
  QFileDialog dialog(this, "Select target directory", editTargetScriptDir->currentText());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setProxyModel(new TTargetFilter(FContext));
  // A cancel or an empty selection leaves the field as it was.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  editTargetScriptDir->setEditText(dialog.selectedFiles().front());
  // Called directly so a chosen folder rechecks Next and the warning even if the text did not
  // change.
  TextChanged();
}

TRestorePage::TRestorePage(ISupportRecover& AContext) : FContext(AContext) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel("Log of restoring process:");
  label->setFixedHeight(19);
  box->addWidget(label);
  reLog = new QTextEdit;
  reLog->setObjectName("reLog");
  reLog->setToolTip("The log of recovering process");
  reLog->setReadOnly(true);
  reLog->setLineWrapMode(QTextEdit::NoWrap);
  reLog->setFont(ProgramFont(11));
  box->addWidget(reLog, 1);
  auto* end = new QHBoxLayout;
  lblSummary = new QLabel;
  lblSummary->setObjectName("lblSummary");
  lblSummary->setWordWrap(true);
  btnOpenTarget = new QPushButton(style()->standardIcon(QStyle::SP_DirOpenIcon), "&Open target folder");
  btnOpenTarget->setObjectName("btnOpenTarget");
  btnOpenTarget->setToolTip("Show the recovered files in the file manager");
  btnSaveReport = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton),
                                  "Save a &report of the recovered files...");
  btnSaveReport->setObjectName("btnSaveReport");
  btnSaveReport->setToolTip("A list of every file with its SHA-256, its MFT record, its times and where its bytes "
                            "came from: DFXML (.xml) or a CSV table");
  end->addWidget(lblSummary, 1);
  end->addWidget(btnSaveReport);
  end->addWidget(btnOpenTarget);
  box->addLayout(end);
  // The summary and both buttons stay hidden until a run ends in PageAfterEnter.
  lblSummary->hide();
  btnOpenTarget->hide();
  btnSaveReport->hide();
  // Returns an empty string on cancel, which SaveReport treats as giving up.
  AskReportPath = [this](const QString& ADefault) {
    return QFileDialog::getSaveFileName(this, "Save a report of the recovered files", ADefault,
                                        "DFXML report (*.xml);;CSV table (*.csv)", nullptr,
                                        QFileDialog::DontUseNativeDialog);
  };
  connect(btnSaveReport, &QPushButton::clicked, this, &TRestorePage::SaveReport);
  // The default hands the folder to the desktop's file manager as a local file URL.
  OpenFolder = [](const QString& AFolder) { QDesktopServices::openUrl(QUrl::fromLocalFile(AFolder)); };
  connect(btnOpenTarget, &QPushButton::clicked, this,
          [this] { OpenFolder(QString::fromStdString(FContext.GetTargetDir())); });
}

// Called through IRecoveryObserver for each file the recovery finishes; FReport is null until the
// first run starts.
void TRestorePage::FileDone(const TRecoveredFile& AFile) {
  FTally.Add(AFile);
  if (FReport) FReport->FileDone(AFile);
}

void TRestorePage::SaveReport() {
  // With no run yet there is no report to save.
  if (!FReport) return;
  // Beside the target folder, named after it.
  std::filesystem::path target = std::filesystem::path(FContext.GetTargetDir()).lexically_normal();
  // A trailing separator leaves no filename: /mnt/usb/out/ becomes /mnt/usb/out, so the offer is
  // /mnt/usb/out-report.xml beside it.
  if (!target.has_filename()) target = target.parent_path();
  const QString offered = QString::fromStdString((target.parent_path() / (target.filename().string() + "-report.xml")).string());
  const QString chosen = AskReportPath(offered);
  if (chosen.isEmpty()) return;
  // Normalized to an absolute path before the check and the save, so a relative answer lands under
  // the current folder.
  const std::string path = std::filesystem::absolute(chosen.toStdString()).lexically_normal().string();
  try {
    // The report's folder must pass the same test as the target folder: the context has to accept
    // it.
    if (!FContext.TargetDirIsValid(std::filesystem::path(path).parent_path().string()))
      throw Exception("The report would be on the drive being recovered. Choose a place on another drive.");
    FReport->Save(path, FContext.SourceFiles());
    // Each successful save adds one more line under the summary.
    lblSummary->setText(lblSummary->text() + "\nThe report is in " + QString::fromStdString(path) + ".");
  } catch (const std::exception& e) {
    // A refusal or a failed save is only reported; the summary stays as it was.
    ShowPlainMessage(this, "The report was not saved: " + QString::fromStdString(e.what()));
  }
}

TRestorePage::~TRestorePage() {
  // The view writes into reLog, so it is removed from ProgressEx before the page and its log are
  // destroyed.
  if (Fp) ProgressEx::RemoveView(Fp);
}

void TRestorePage::PageBeforeEnter(bool AForward, bool& AllowEnter) {
  TWizardPage::PageBeforeEnter(AForward, AllowEnter);
  // Replaces any earlier view so only one of this page's views is registered; each entry gets a
  // fresh view bound to reLog.
  if (Fp) ProgressEx::RemoveView(Fp);
  Fp = std::make_shared<progress_ui::TRichEditProgressEx>(reLog);
  ProgressEx::AddView(Fp);
}

void TRestorePage::PageAfterEnter(bool AForward) {
  // Runs on every entry, forward or not, and returns only after ProcessRecover does.
  TWizardPage::PageAfterEnter(AForward);
  // Clears the tally and hides the previous run's results before a new run.
  FTally = {};
  lblSummary->hide();
  btnOpenTarget->hide();
  btnSaveReport->hide();
  // Each file's hash is made while it is copied: the report can be saved
  // once the run is over.
  FReport = std::make_unique<TRecoveryReport>(FContext.SourcePath());
  // Hashing is switched on for every run, so each recovered file carries the hash the report
  // needs.
  FContext.SetHash(true);
  FContext.SetRecoveryObserver(this);
  // The observer is detached when this block ends, also when ProcessRecover throws.
  TScopeExit detach([this] { FContext.SetRecoveryObserver(nullptr); });
  FContext.ProcessRecover();
  const QLocale locale;
  // With Written 1, Bytes 512, Errors 0 and Skipped 3 this reads "1 file recovered (512 bytes); 0
  // errors; 3 skipped." in an English locale.
  lblSummary->setText(QString("%1 %2 recovered (%3); %4 %5; %6 skipped.")
                          .arg(locale.toString(FTally.Written), FTally.Written == 1 ? "file" : "files",
                               locale.formattedDataSize(FTally.Bytes), locale.toString(FTally.Errors),
                               FTally.Errors == 1 ? "error" : "errors", locale.toString(FTally.Skipped)));
  lblSummary->show();
  // Opening the folder is offered only when something was written, and saving only when the report
  // holds at least one file.
  btnOpenTarget->setVisible(FTally.Written > 0);
  btnSaveReport->setVisible(FReport->Count() > 0);
}

void TRestorePage::PageBeforeExit(bool AForward, bool& AllowExit) {
  // The view is detached before the base class handles the exit, so the log stops receiving
  // progress once the page is left.
  if (Fp) {
    ProgressEx::RemoveView(Fp);
    Fp.reset();
  }
  TWizardPage::PageBeforeExit(AForward, AllowExit);
}

} // namespace velmoran::wizard
