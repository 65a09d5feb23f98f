// The widgets of the wizard's pages, found by their names as a tool that
// drives the window would find them: tests reach a page's widgets this way,
// never through its fields.
#pragma once

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTextEdit>
#include <QTreeView>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>

#include "wizard/source_drive_page.h"
#include "wizard/target_restore_pages.h"
#include "wizard/view_source_page.h"

namespace velmoran::test {

// The named child of AParent; a missing one ends the test program, as no
// test can go on without it.
template <class T>
T* Part(const QObject& AParent, const char* AName) {
  // findChild searches recursively by default, so a widget nested at any depth below AParent is
  // found.
  T* found = AParent.findChild<T*>(AName);
  if (!found) {
    std::fprintf(stderr, "no part named %s\n", AName);
    // abort ends the whole test program, not only the current test.
    std::abort();
  }
  return found;
}

// Every lookup runs once, in the constructor, in the members' declaration order, so the first
// missing name aborts the program. The pointers belong to the page's widget tree and are valid
// only while the page exists.
struct TBrowserParts {
  explicit TBrowserParts(const wizard::TViewSourcePage& APage)
      : lblDriveCaption(Part<QLabel>(APage, "lblDriveCaption")),
        tvFiles(Part<QTreeView>(APage, "tvFiles")),
        btnBack(Part<QPushButton>(APage, "btnBack")),
        lblViewPath(Part<QLabel>(APage, "lblViewPath")),
        lvFiles(Part<QTableView>(APage, "lvFiles")),
        lblTicked(Part<QLabel>(APage, "lblTicked")),
        btnSelectGood(Part<QPushButton>(APage, "btnSelectGood")),
        btnSelectAll(Part<QPushButton>(APage, "btnSelectAll")),
        btnDeselectAll(Part<QPushButton>(APage, "btnDeselectAll")),
        edtSearchMask(Part<QLineEdit>(APage, "edtSearchMask")),
        cbKind(Part<QComboBox>(APage, "cbKind")),
        chkGoodOnly(Part<QCheckBox>(APage, "chkGoodOnly")),
        chkFlat(Part<QCheckBox>(APage, "chkFlat")),
        chkPreview(Part<QCheckBox>(APage, "chkPreview")),
        btnFilters(Part<QPushButton>(APage, "btnFilters")),
        btnSearch(Part<QPushButton>(APage, "btnSearch")),
        FPreview(Part<wizard::TPreviewPane>(APage, "FPreview")),
        FFolders(Part<wizard::TFolderModel>(APage, "FFolders")),
        FFiles(Part<wizard::TFileListModel>(APage, "FFiles")) {}
  QLabel* lblDriveCaption;
  QTreeView* tvFiles;
  QPushButton* btnBack;
  QLabel* lblViewPath;
  QTableView* lvFiles;
  QLabel* lblTicked;
  QPushButton* btnSelectGood;
  QPushButton* btnSelectAll;
  QPushButton* btnDeselectAll;
  QLineEdit* edtSearchMask;
  QComboBox* cbKind;
  QCheckBox* chkGoodOnly;
  QCheckBox* chkFlat;
  QCheckBox* chkPreview;
  QPushButton* btnFilters;
  QPushButton* btnSearch;
  // The preview pane and the two models are looked up by object name like the widgets, so each of
  // them must carry that name.
  wizard::TPreviewPane* FPreview;
  wizard::TFolderModel* FFolders;
  wizard::TFileListModel* FFiles;
};

// Holds the widgets of the source-drive page, looked up the same way as the browser page's.
struct TSourceParts {
  explicit TSourceParts(const wizard::TSelectSourceDrivePage& APage)
      : lblDriveCaption(Part<QLabel>(APage, "lblDriveCaption")),
        tvDrive(Part<QTreeWidget>(APage, "tvDrive")),
        btnAddImage(Part<QPushButton>(APage, "btnAddImage")),
        chkDeepScan(Part<QCheckBox>(APage, "chkDeepScan")) {}
  QLabel* lblDriveCaption;
  QTreeWidget* tvDrive;
  QPushButton* btnAddImage;
  QCheckBox* chkDeepScan;
};

// Holds the widgets of the target-folder page, including its two radio-button groups.
struct TTargetParts {
  explicit TTargetParts(const wizard::TSelectTargetDirPage& APage)
      : editTargetScriptDir(Part<QComboBox>(APage, "editTargetScriptDir")),
        btnTargetScriptDir(Part<QPushButton>(APage, "btnTargetScriptDir")),
        rgRestoreMode{Part<QRadioButton>(APage, "rgRestoreMode0"), Part<QRadioButton>(APage, "rgRestoreMode1")},
        rgResolveConflict{Part<QRadioButton>(APage, "rgResolveConflict0"),
                          Part<QRadioButton>(APage, "rgResolveConflict1"),
                          Part<QRadioButton>(APage, "rgResolveConflict2")},
        chkKeepDates(Part<QCheckBox>(APage, "chkKeepDates")),
        cbStreams(Part<QComboBox>(APage, "cbStreams")),
        lblWarning(Part<QLabel>(APage, "lblWarning")) {}
  QComboBox* editTargetScriptDir;
  QPushButton* btnTargetScriptDir;
  // Index i holds the button named "rgRestoreMode" followed by i, and likewise for
  // rgResolveConflict.
  QRadioButton* rgRestoreMode[2];
  QRadioButton* rgResolveConflict[3];
  QCheckBox* chkKeepDates;
  QComboBox* cbStreams;
  QLabel* lblWarning;
};

// Holds the log, the summary and the two buttons of the restore page.
struct TRestoreParts {
  explicit TRestoreParts(const wizard::TRestorePage& APage)
      : reLog(Part<QTextEdit>(APage, "reLog")),
        lblSummary(Part<QLabel>(APage, "lblSummary")),
        btnOpenTarget(Part<QPushButton>(APage, "btnOpenTarget")),
        btnSaveReport(Part<QPushButton>(APage, "btnSaveReport")) {}
  QTextEdit* reLog;
  QLabel* lblSummary;
  QPushButton* btnOpenTarget;
  QPushButton* btnSaveReport;
};

// The four overloads let a test write Parts(page) for any of these page types, and overload
// resolution picks the struct. The result is returned by value, which copies only pointers.
inline TBrowserParts Parts(const wizard::TViewSourcePage& APage) { return TBrowserParts(APage); }
inline TSourceParts Parts(const wizard::TSelectSourceDrivePage& APage) { return TSourceParts(APage); }
inline TTargetParts Parts(const wizard::TSelectTargetDirPage& APage) { return TTargetParts(APage); }
inline TRestoreParts Parts(const wizard::TRestorePage& APage) { return TRestoreParts(APage); }

} // namespace velmoran::test
