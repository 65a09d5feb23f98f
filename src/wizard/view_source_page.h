// The third page: the scan of the chosen volume, then its deleted files in a
// folder tree and a list, each with a three-state tick.
#pragma once

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTreeView>
#include <unordered_map>
#include <vector>

#include "recovery/recovery_context.h"
#include "wizard/preview_pane.h"
#include "wizard/wizard.h"

namespace velmoran::wizard {

// The folders of the browse tree. Nodes are the context's tree items; each
// folder's subfolders are kept in an array built when the tree is filled.
class TFolderModel final : public QAbstractItemModel {
  Q_OBJECT
public:
  explicit TFolderModel(ISupportBrowse& AContext) : FContext(AContext) {}
  void Fill();
  void Clear();
  PTreeItemInfo Node(const QModelIndex& AIndex) const;
  QModelIndex IndexOf(PTreeItemInfo ANode) const;

  QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = {}) const override;
  QModelIndex parent(const QModelIndex& AIndex) const override;
  int rowCount(const QModelIndex& AParent = {}) const override;
  int columnCount(const QModelIndex& = {}) const override { return 1; }
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;
  // Tells the views which tick pictures changed: those of ANode's folders,
  // of the folders above it and below it; every folder's for null.
  void TicksChanged(PTreeItemInfo ANode);

  // A tick was changed through the model (the node ticked or unticked).
  std::function<void(PTreeItemInfo)> OnTicked;

private:
  void RowsChanged(PTreeItemInfo AParent);
  const std::vector<PTreeItemInfo>& Children(PTreeItemInfo ANode) const;
  ISupportBrowse& FContext;
  std::vector<PTreeItemInfo> FTop;
  std::unordered_map<PTreeItemInfo, std::vector<PTreeItemInfo>> FChildren;
  std::unordered_map<PTreeItemInfo, int> FRow;
};

// The contents of one folder, directories first, then by name.
class TFileListModel final : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit TFileListModel(ISupportBrowse& AContext) : FContext(AContext) {}
  // The rows of a folder; false when the person cancelled a long load (the
  // rows added so far stay).
  bool Show(PTreeItemInfo AFolder);
  void Clear();
  // Flat: a folder shows every file below it, at any depth, with the folder
  // each lies in (the matches of a search at once); the next Show applies it.
  void SetFlat(bool AFlat) { FFlat = AFlat; }
  bool Flat() const { return FFlat; }
  PTreeItemInfo Node(int ARow) const { return ARow >= 0 && ARow < static_cast<int>(FRows.size()) ? FRows[static_cast<std::size_t>(ARow)] : nullptr; }
  int RowOf(PTreeItemInfo ANode) const;

  // A flat table: rows have no children.
  int rowCount(const QModelIndex& AParent = {}) const override {
    return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
  }
  int columnCount(const QModelIndex& AParent = {}) const override {
    return AParent.isValid() ? 0 : FFlatShown ? 7 : 6;
  }
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
  bool setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;

  // By a column, folders always first; by name ascending until a header
  // is clicked.
  void sort(int AColumn, Qt::SortOrder AOrder = Qt::AscendingOrder) override;
  // Tells the views that the rows' tick pictures may have changed.
  void TicksChanged();

  // A tick was changed through the model (the node ticked or unticked).
  std::function<void(PTreeItemInfo)> OnTicked;

private:
  void SortByCurrentColumn();
  ISupportBrowse& FContext;
  std::vector<PTreeItemInfo> FRows;
  PTreeItemInfo FShown = nullptr; // the folder shown
  bool FFlat = false;
  bool FFlatShown = false; // the rows shown are flat (changed inside a reset only)
  int FSortColumn = 0;
  Qt::SortOrder FSortOrder = Qt::AscendingOrder;
};

// Where an item view draws a row's check picture.
class TCheckPictureDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The check picture's rectangle in the view's viewport; empty for a cell
  // without one.
  QRect CheckRect(const QAbstractItemView& AView, const QModelIndex& AIndex) const;
};

class TViewSourcePage final : public TWizardPage {
  Q_OBJECT
public:
  explicit TViewSourcePage(ISupportBrowse& AContext);
  ~TViewSourcePage() override;
  QString GetTitle() override { return "Explorer of deleted files"; }
  QString GetDescription() override { return "View and select deleted files for a recovering"; }
  void PageBeforeEnter(bool AForward, bool& AllowEnter) override;
  void PageAfterEnter(bool AForward) override;
  // Back to the drives: the preview lets go of the drive it read.
  void PageAfterExit(bool AForward) override;
  bool GetAllowNext() override { return FContext.HasChecked(); }

  void ClearView();
  void FillTree();
  void ShowFolder(PTreeItemInfo AInfo);
  void RefreshView();
  void Search();

protected:
  bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
  // The page's widgets (each named like its field, for tests and tools).
  QLabel* lblDriveCaption;
  QTreeView* tvFiles;
  QPushButton* btnBack;
  QLabel* lblViewPath;
  QTableView* lvFiles;
  QLabel* lblTicked; // how many files are ticked, and their size
  QPushButton* btnSelectGood;
  QPushButton* btnSelectAll;
  QPushButton* btnDeselectAll;
  QLineEdit* edtSearchMask;
  QComboBox* cbKind;
  QCheckBox* chkGoodOnly;
  QCheckBox* chkFlat;
  QCheckBox* chkPreview;
  QPushButton* btnFilters; // size and dates
  QPushButton* btnSearch;
  TPreviewPane* FPreview;
  QSplitter* FSplitter; // the tree, the list and the preview
  TFolderModel* FFolders;
  TFileListModel* FFiles;
  PTreeItemInfo FListViewParent = nullptr;

  // Whether the viewport position APos lies on the check picture of a row
  // of AView; the row's index in AIndex.
  bool OverCheckPicture(QAbstractItemView& AView, QPoint APos, QModelIndex* AIndex = nullptr) const;
  // Mouse events on a viewport: a left press on a check picture ticks or
  // unticks the item, and no mouse event there selects, opens, expands or
  // collapses anything.
  bool CheckPictureMouseEvent(QAbstractItemView& AView, QEvent* AEvent);
  TCheckPictureDelegate* FCheckDelegate;
  void OpenSelectedRow();
  void Up();
  // The page's panels, made by the constructor.
  QWidget* MakeFolderTree();
  QWidget* MakeFileList();
  void SizeColumns();
  QWidget* MakeButtonsAndSearch();
  void MakeMenus();
  void Connect();
  // What the last scan has to tell once its list shows: that it was
  // cancelled, and the warnings and errors it met (a truncated image, an
  // unreadable part of the disk).
  void TellAboutTheScan();
  // The list's current file in the preview, when it shows.
  void PreviewCurrent();
  void GrowForPreview();
  // The size and date bounds, asked in a small dialog; applied at once.
  void AskFilters();
  void ShowFilterCount();
  // The cluster size the user chooses for a volume that does not tell it;
  // 0 when the user cancels.
  std::uint32_t AskClusterSize(const QString& AWhy);
  ISupportBrowse& FContext;
  QStringList FScanProblems;
  bool FScanCancelled = false;
  bool FFollowingList = false; // the tree is being set to the list's folder
};

} // namespace velmoran::wizard
