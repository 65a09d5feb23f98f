// The fourth and fifth pages: where and how the ticked files are written,
// and the recovery with its log.
#pragma once

#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>

#include "progress/progress_ex.h"
#include "recovery/recovery_context.h"
#include "recovery/recovery_report.h"
#include "wizard/wizard.h"

namespace velmoran::wizard {

class TSelectTargetDirPage final : public TWizardPage {
  Q_OBJECT
public:
  explicit TSelectTargetDirPage(ISupportTargetDir& AContext);
  // Leaving forward checks that files can be written into the folder.
  void PageBeforeExit(bool AForward, bool& AllowExit) override;
  // Shows a message box; tests put their own in its place.
  static std::function<void(QWidget*, const QString&)> MessageHook;
  QString GetTitle() override { return "Target directory"; }
  QString GetDescription() override {
    return "Set target directory where files will be restored to and restore mode.";
  }
  void PageBeforeEnter(bool AForward, bool& AllowEnter) override;
  void PageAfterExit(bool AForward) override;
  bool GetAllowNext() override;
  void TextChanged();

private:
  // The page's widgets (each named like its field; the choices "rgRestoreMode0"...).
  QComboBox* editTargetScriptDir;
  QPushButton* btnTargetScriptDir;
  QRadioButton* rgRestoreMode[2];
  QRadioButton* rgResolveConflict[3];
  QCheckBox* chkKeepDates;
  QComboBox* cbStreams;
  QLabel* lblWarning;
  void ChooseFolder();
  void RememberUsed(const QString& AText);
  ISupportTargetDir& FContext;
};

class TRestorePage final : public TWizardPage, private IRecoveryObserver {
  Q_OBJECT
public:
  explicit TRestorePage(ISupportRecover& AContext);
  ~TRestorePage() override;
  QString GetTitle() override { return "Restore data"; }
  QString GetDescription() override { return "Restore the all possible data"; }
  void PageBeforeEnter(bool AForward, bool& AllowEnter) override;
  void PageAfterEnter(bool AForward) override;
  void PageBeforeExit(bool AForward, bool& AllowExit) override;
  bool GetAllowNext() override { return false; }

  // Opens a folder in the file manager; tests put their own in its place.
  std::function<void(const QString&)> OpenFolder;
  // Asks where the report goes, offering ADefault; empty when the person
  // cancels. Tests put their own in its place.
  std::function<QString(const QString& ADefault)> AskReportPath;

private:
  // The page's widgets (each named like its field).
  QTextEdit* reLog;
  // Once the recovery ends: what it came to, and the way to the files.
  QLabel* lblSummary;
  QPushButton* btnOpenTarget;
  QPushButton* btnSaveReport;
  void FileDone(const TRecoveredFile& AFile) override;
  void SaveReport();
  std::unique_ptr<TRecoveryReport> FReport;
  ISupportRecover& FContext;
  PProgressExView Fp;
  TRecoveryTally FTally;
};

} // namespace velmoran::wizard
