/*
 * Builds the page where the scan's findings are browsed and ticked: a folder tree, a table of the
 * chosen folder's entries and a preview pane. Both models read the context's tree nodes and keep
 * no tick state. A tick goes to the context, the model repaints its own rows, and its OnTicked
 * makes the page repaint the other view and the ticked total. Entering forward runs the scan;
 * after entry the tree is filled and its current row drives the table. Searches empty both models,
 * store the mask and filters in the context, and refill them. The page's event filter handles
 * check-picture clicks and keys.
 */
#include "wizard/view_source_page.h"

#include <QHash>
#include <QInputDialog>
#include <QMimeDatabase>
#include <QTimer>
#include <QApplication>
#include <QCursor>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QScreen>
#include <QSpinBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "common/text.h"
#include "ntfs/ntfs_utils.h"
#include "platform/scope_exit.h"
#include "progress/progress_ex.h"
#include "recovery/selection.h"
#include "wizard/artwork.h"
#include "wizard/main_window.h"

namespace velmoran::wizard {
namespace {


// Tick states arrive as 0 for none and 1 for all; any other value, 2 for one, shows as partly
// ticked.
Qt::CheckState QtState(std::uint8_t AState) {
  return AState == 0 ? Qt::Unchecked : AState == 1 ? Qt::Checked : Qt::PartiallyChecked;
}

// The name is taken with its length, so it needs no terminating zero.
QString NameOf(PTreeItemInfo ANode) { return QString::fromUtf16(ANode->Data->Name().data(), static_cast<qsizetype>(ANode->Data->Name().size())); }

// A file's icon by the kind its name tells (the desktop's icon theme, as
// its file manager shows them), else the plain file icon; looked up once
// per extension.
QIcon FileTypeIcon(PTreeItemInfo ANode) {
  // Built on the first call, which needs a running QApplication.
  static const QIcon folder = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
  static const QIcon file = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  if (!ANode || !ANode->Data) return file;
  if (ANode->Data->IsDirectory) return folder;
  const QString name = NameOf(ANode);
  const qsizetype dot = name.lastIndexOf('.');
  // A name with no dot, a leading dot (".profile") or an extension over 11 characters gets the
  // plain icon; "photo.JPG" gives the extension "jpg".
  if (dot <= 0 || name.size() - dot > 12) return file;
  const QString extension = name.mid(dot + 1).toLower();
  // Lives for the whole process and is keyed by the lowered extension, so "JPG" and "jpg" share
  // one lookup.
  static QHash<QString, QIcon> byExtension;
  if (const auto it = byExtension.constFind(extension); it != byExtension.constEnd()) return *it;
  static const QMimeDatabase mimes;
  // Only the extension is matched, so any base name serves; "x." is put in front of it.
  const QMimeType type = mimes.mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension);
  // The theme's icon for the exact type comes first, then the one for its generic group; a null
  // result falls back to the plain file icon below.
  QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  if (icon.isNull()) icon = file;
  byExtension.insert(extension, icon);
  return icon;
}

QFont BoldIfRecycleBin(PTreeItemInfo ANode, QFont AFont) {
  // The compare is exact and case-sensitive: only a name spelled "$RECYCLE.BIN" is bold.
  AFont.setBold(ANode->Data->Name() == u"$RECYCLE.BIN");
  return AFont;
}

QDateTime LocalTime(std::int64_t AFileTime) {
  // Counts 100-ns ticks from the epoch constant: a value 10,000,000 above kUnixEpochFileTime gives
  // 1,000 ms, one second after the Unix epoch, shown in local time.
  return QDateTime::fromMSecsSinceEpoch((AFileTime - kUnixEpochFileTime) / 10000).toLocalTime();
}

// Directories first, then the names in the locale's order, ignoring case.
// Each name is lowered once, not at every comparison of the sort.
void SortRows(std::vector<PTreeItemInfo>& ARows) {
  std::vector<std::pair<QString, PTreeItemInfo>> keyed;
  keyed.reserve(ARows.size());
  // Lowering here costs one call per row instead of two per comparison.
  for (PTreeItemInfo t : ARows) keyed.emplace_back(NameOf(t).toLower(), t);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // A directory sorts before a file whatever their names.
    if (a.second->Data->IsDirectory != b.second->Data->IsDirectory) return a.second->Data->IsDirectory;
    return QString::localeAwareCompare(a.first, b.first) < 0;
  });
  // The caller's vector is rewritten in place with the sorted nodes.
  for (std::size_t i = 0; i < keyed.size(); ++i) ARows[i] = keyed[i].second;
}

} // namespace

// --- folders ---------------------------------------------------------------

void TFolderModel::Clear() {
  // The reset is done inside begin/endResetModel so attached views drop every index before the
  // node pointers go.
  beginResetModel();
  FTop.clear();
  FChildren.clear();
  FRow.clear();
  endResetModel();
}

// Rebuilds three maps from the context. FTop holds the top-level folders in the context's order,
// and FChildren holds each folder's subfolders sorted with localeAwareCompare. FRow holds each
// folder's row inside its parent's list, which IndexOf and parent() need.
void TFolderModel::Fill() {
  beginResetModel();
  FTop.clear();
  FChildren.clear();
  FRow.clear();
  // Collects only the directories of a list; files never appear in the tree.
  auto folders = [](const PExList& AList) {
    std::vector<PTreeItemInfo> out;
    ForEachPointer<PTreeItemInfo>(AList, [&](PTreeItemInfo t, TExListBookmark) {
      if (t->Data->IsDirectory) out.push_back(t);
    });
    return out;
  };
  FTop = folders(FContext.TreeItems());
  for (std::size_t i = 0; i < FTop.size(); ++i) FRow[FTop[i]] = static_cast<int>(i);
  ForEachTreeNode(FContext.TreeItems(), [&](PTreeItemInfo t, std::int32_t) {
    // Files and folders without SubItems get no FChildren entry, so Children gives them the empty
    // list.
    if (!t->Data->IsDirectory || !t->SubItems) return;
    auto children = folders(t->SubItems);
    std::sort(children.begin(), children.end(), [](PTreeItemInfo a, PTreeItemInfo b) {
      return QString::localeAwareCompare(NameOf(a), NameOf(b)) < 0;
    });
    // Rows restart at 0 under each parent, so a row alone does not identify a node; IndexOf pairs
    // it with the node pointer.
    for (std::size_t i = 0; i < children.size(); ++i) FRow[children[i]] = static_cast<int>(i);
    FChildren[t] = std::move(children);
  });
  endResetModel();
}

// A null node means the invisible root and yields FTop; a node with no entry yields a shared empty
// list.
const std::vector<PTreeItemInfo>& TFolderModel::Children(PTreeItemInfo ANode) const {
  static const std::vector<PTreeItemInfo> none;
  if (!ANode) return FTop;
  const auto it = FChildren.find(ANode);
  return it == FChildren.end() ? none : it->second;
}

PTreeItemInfo TFolderModel::Node(const QModelIndex& AIndex) const {
  // Each index carries its node as the internal pointer, set by index and IndexOf.
  return AIndex.isValid() ? static_cast<PTreeItemInfo>(AIndex.internalPointer()) : nullptr;
}

QModelIndex TFolderModel::IndexOf(PTreeItemInfo ANode) const {
  const auto it = FRow.find(ANode);
  // Files, and nodes from before the last Fill, have no row and give an invalid index.
  return it == FRow.end() ? QModelIndex() : createIndex(it->second, 0, ANode);
}

QModelIndex TFolderModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  const auto& children = Children(Node(AParent));
  // There is one column only; rows out of range give an invalid index.
  if (ARow < 0 || ARow >= static_cast<int>(children.size()) || AColumn != 0) return {};
  return createIndex(ARow, 0, children[static_cast<std::size_t>(ARow)]);
}

QModelIndex TFolderModel::parent(const QModelIndex& AIndex) const {
  PTreeItemInfo node = Node(AIndex);
  // A node without a parent is top-level, and its parent is the root.
  if (!node || !node->Parent) return {};
  return IndexOf(node->Parent);
}

int TFolderModel::rowCount(const QModelIndex& AParent) const {
  // Only column 0 has children, as Qt's tree views expect.
  if (AParent.column() > 0) return 0;
  return static_cast<int>(Children(Node(AParent)).size());
}

QVariant TFolderModel::data(const QModelIndex& AIndex, int ARole) const {
  PTreeItemInfo node = Node(AIndex);
  if (!node) return {};
  switch (ARole) {
  case Qt::DisplayRole: return NameOf(node);
  case Qt::DecorationRole: return FileTypeIcon(node);
  // Drawn from the tick state whenever the row is painted.
  case Qt::CheckStateRole: return QtState(TNTFSRecoveryContext::CheckStateOf(node));
  // The application font, made bold for the Recycle Bin folder.
  case Qt::FontRole: return BoldIfRecycleBin(node, QApplication::font());
  default: return {};
  }
}

// The value is ignored and every call toggles through ToggleChecked, so passing Checked for a
// ticked row unticks it.
bool TFolderModel::setData(const QModelIndex& AIndex, const QVariant&, int ARole) {
  PTreeItemInfo node = Node(AIndex);
  if (!node || ARole != Qt::CheckStateRole) return false;
  ToggleChecked(FContext, node);
  // The tree's own rows are repainted before OnTicked lets the page repaint the list and the
  // total.
  TicksChanged(node);
  if (OnTicked) OnTicked(node);
  return true;
}

// Sends one dataChanged over all of a parent's rows, for the tick state only; nothing is sent when
// there are no rows or the parent is not in the model.
void TFolderModel::RowsChanged(PTreeItemInfo AParent) {
  const int rows = static_cast<int>(Children(AParent).size());
  if (rows == 0) return;
  const QModelIndex parent = AParent ? IndexOf(AParent) : QModelIndex();
  if (AParent && !parent.isValid()) return;
  emit dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), {Qt::CheckStateRole});
}

void TFolderModel::TicksChanged(PTreeItemInfo ANode) {
  // A tick changes the states of the node's whole subtree and of every
  // folder above it.
  std::vector<PTreeItemInfo> pending;
  // A null node stands for the whole tree: the top rows are repainted and every top folder is
  // walked.
  if (!ANode) {
    RowsChanged(nullptr);
    pending.assign(FTop.begin(), FTop.end());
  } else {
    // Each ancestor is repainted on its own, since its partly-ticked state may have changed.
    for (PTreeItemInfo p = ANode->Parent; p; p = p->Parent)
      if (const QModelIndex i = IndexOf(p); i.isValid()) emit dataChanged(i, i, {Qt::CheckStateRole});
    if (const QModelIndex i = IndexOf(ANode); i.isValid()) emit dataChanged(i, i, {Qt::CheckStateRole});
    pending.push_back(ANode);
  }
  // A depth-first walk with an explicit stack: each folder with subfolders sends one range for
  // them and then pushes them in turn.
  while (!pending.empty()) {
    PTreeItemInfo folder = pending.back();
    pending.pop_back();
    const auto it = FChildren.find(folder);
    if (it == FChildren.end() || it->second.empty()) continue;
    RowsChanged(folder);
    pending.insert(pending.end(), it->second.begin(), it->second.end());
  }
}

Qt::ItemFlags TFolderModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  // Not user-checkable: the page ticks on a press on the check picture,
  // and no key ticks.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// --- the list ---------------------------------------------------------------

void TFileListModel::Clear() {
  // The list is emptied inside a reset so the views drop every row before the nodes can be freed.
  beginResetModel();
  FRows.clear();
  FShown = nullptr;
  FFlatShown = false;
  endResetModel();
}

// Returns false when the person cancels the progress window; the rows gathered until then are
// still shown.
bool TFileListModel::Show(PTreeItemInfo AFolder) {
  // The rows are gathered and sorted before the model resets: the progress
  // window of a big folder lets events through, and the views must never
  // see the model half made.
  std::vector<PTreeItemInfo> rows;
  bool complete = true;
  if (AFolder && AFolder->SubItems) {
    // count covers only the folder's direct entries; in flat mode the files found can outnumber
    // it.
    const std::int64_t count = AFolder->SubItems->Count();
    // Big folders show their progress, and can be cancelled.
    const bool tracked = count > 1000;
    if (tracked) ProgressEx::Start("Loading...", count, "", 100);
    // Closes the progress window on every way out, thrown exceptions included.
    TScopeExit close([tracked] {
      if (tracked) ProgressEx::Close();
    });
    rows.reserve(static_cast<std::size_t>(count));
    if (FFlat) {
      // Every file below, folder by folder.
      std::vector<PTreeItemInfo> folders{AFolder};
      while (!folders.empty() && complete) {
        PTreeItemInfo folder = folders.back();
        folders.pop_back();
        if (!folder->SubItems) continue;
        ForEachPointer<PTreeItemInfo>(folder->SubItems, [&](PTreeItemInfo t, TExListBookmark) {
          if (t->Data->IsDirectory) folders.push_back(t);
          else rows.push_back(t);
        });
        // Progress is reported once per folder and capped at count: with 1,500 direct entries but
        // 4,000 files below, it stops at 1,500. A cancel takes effect before the next folder.
        if (tracked && !ProgressEx::DoProgress(std::min<std::int64_t>(static_cast<std::int64_t>(rows.size()), count)))
          complete = false;
      }
    } else {
      ForEachPointer<PTreeItemInfo>(AFolder->SubItems, [&](PTreeItemInfo t, TExListBookmark) {
        // After a cancel the remaining entries are passed over one by one.
        if (!complete) return;
        rows.push_back(t);
        if (tracked && !ProgressEx::DoProgress(static_cast<std::int64_t>(rows.size()))) complete = false;
      });
    }
    // Rows start in SortRows order, which SortByCurrentColumn assumes for the name column.
    SortRows(rows);
  }
  beginResetModel();
  FShown = AFolder;
  // Records the mode the rows were gathered in.
  FFlatShown = FFlat;
  FRows = std::move(rows);
  // The header's current sort is applied to the new rows inside the same reset.
  if (FSortColumn != 0 || FSortOrder != Qt::AscendingOrder) SortByCurrentColumn();
  endResetModel();
  return complete;
}

void TFileListModel::sort(int AColumn, Qt::SortOrder AOrder) {
  // Only columns 0 to 5 sort; a click on the Folder header changes nothing.
  if (AColumn < 0 || AColumn > 5) return;
  FSortColumn = AColumn;
  FSortOrder = AOrder;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Persistent indexes, such as the selection and the current row, are noted by node so they can
  // follow their rows to the new places.
  const QModelIndexList before = persistentIndexList();
  std::vector<PTreeItemInfo> nodes;
  for (const QModelIndex& i : before) nodes.push_back(Node(i.row()));
  SortRows(FRows); // by name first: equal keys keep the name order
  SortByCurrentColumn();
  QModelIndexList after;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    // RowOf searches linearly; a node no longer listed gets an invalid index.
    const int row = RowOf(nodes[k]);
    after << (row < 0 ? QModelIndex() : index(row, before[static_cast<int>(k)].column()));
  }
  // After the remap the views keep selection and current row on the same files.
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TFileListModel::SortByCurrentColumn() {
  const bool descending = FSortOrder == Qt::DescendingOrder;
  // Folders stay first whichever way the files are ordered.
  auto compare = [&](PTreeItemInfo a, PTreeItemInfo b) -> bool {
    const TItemInfo& x = *a->Data;
    const TItemInfo& y = *b->Data;
    if (x.IsDirectory != y.IsDirectory) return x.IsDirectory;
    if (x.IsDirectory) return false; // folders keep their name order (their sizes show as 0)
    // Swapping the operands reverses the order for descending, while the directory test above
    // keeps folders first.
    auto less = [&](const auto& l, const auto& r) { return descending ? r < l : l < r; };
    switch (FSortColumn) {
    case 1: return less(x.DataSize, y.DataSize);
    case 2: return less(x.OverwritePercent, y.OverwritePercent);
    // Date and Time both compare the full creation time.
    case 3:
    case 4: return less(x.CreationTime, y.CreationTime);
    case 5: return less(x.Attributes, y.Attributes);
    // Unknown columns compare equal, and the stable sort keeps the name order.
    default: return false;
    }
  };
  if (FSortColumn == 0) {
    // The name order of SortRows, turned around within files and folders.
    if (descending) {
      const auto firstFile = std::find_if(FRows.begin(), FRows.end(), [](PTreeItemInfo t) { return !t->Data->IsDirectory; });
      std::reverse(FRows.begin(), firstFile);
      std::reverse(firstFile, FRows.end());
    }
    return;
  }
  // Stable, so rows with equal keys keep the name order set up before.
  std::stable_sort(FRows.begin(), FRows.end(), compare);
}

int TFileListModel::RowOf(PTreeItemInfo ANode) const {
  const auto it = std::find(FRows.begin(), FRows.end(), ANode);
  // Gives -1 when the node is not among the shown rows.
  return it == FRows.end() ? -1 : static_cast<int>(it - FRows.begin());
}

QVariant TFileListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  // The texts are shown as written, one per column in the numbering data uses.
  static const char* names[] = {"FileName", "DataSize", "Overwrited", "Date", "Time", "Attributes", "Folder"};
  if (AOrientation != Qt::Horizontal || ASection < 0 || ASection >= columnCount()) return {};
  if (ARole == Qt::DisplayRole) return QString(names[ASection]);
  if (ARole == Qt::TextAlignmentRole)
    return static_cast<int>((ASection == 0 || ASection >= 5 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
  return {};
}

QVariant TFileListModel::data(const QModelIndex& AIndex, int ARole) const {
  PTreeItemInfo node = Node(AIndex.row());
  if (!node || !node->Data) return {};
  const TItemInfo& item = *node->Data;
  const int column = AIndex.column();
  switch (ARole) {
  case Qt::DisplayRole: {
    const QLocale locale;
    switch (column) {
    case 0:
      // A file of the Recycle Bin under the name it had.
      if (const TRecycleInfo* recycled = FContext.RecycledOf(node->Data))
        return QString::fromStdU16String(OriginalName(*recycled));
      return NameOf(node);
    // Folders show "0" as their size.
    case 1: return item.IsDirectory ? QString("0") : QString::number(item.DataSize);
    // Two decimals in the locale's style, for example "12.50%" in English.
    case 2: return locale.toString(item.OverwritePercent, 'f', 2) + "%";
    // A creation time of 0 or less gives a blank cell; otherwise the local date in short format.
    case 3: return item.CreationTime > 0 ? locale.toString(LocalTime(item.CreationTime).date(), QLocale::ShortFormat) : QString();
    case 4: return item.CreationTime > 0 ? locale.toString(LocalTime(item.CreationTime).time(), QLocale::LongFormat) : QString();
    case 5: return QString::fromStdString(NTFSUtils::FileAttributesToString(item.Attributes));
    case 6: {
      // The folder below the one shown that holds the file.
      QStringList parts;
      // Names are collected walking upward to the shown folder. With folder A shown flat, a file
      // in A/B/C shows "B\C"; outside flat mode the parent is the shown folder, so the cell is
      // empty.
      for (PTreeItemInfo p = node->Parent; p && p != FShown; p = p->Parent) parts.prepend(NameOf(p));
      return parts.join('\\');
    }
    default: return {};
    }
  }
  // Only the name column shows an icon.
  case Qt::DecorationRole: return column == 0 ? QVariant(FileTypeIcon(node)) : QVariant();
  case Qt::ToolTipRole:
    // Only a Recycle Bin entry's name cell has this tip; an unknown deletion time is said in
    // words.
    if (const TRecycleInfo* recycled = column == 0 ? FContext.RecycledOf(node->Data) : nullptr)
      return QString("Deleted through the Recycle Bin on %1 from %2; kept there as %3.")
          .arg(recycled->DeletedTime > 0 ? QLocale().toString(LocalTime(recycled->DeletedTime), QLocale::LongFormat)
                                         : QString("an unknown date"),
               QString::fromStdU16String(recycled->OriginalPath), NameOf(node));
    // The size column shows bytes; its tip says it the readable way too.
    if (column == 1 && !item.IsDirectory) {
      const QLocale locale;
      return QString("%1 (%2 bytes)").arg(locale.formattedDataSize(item.DataSize), locale.toString(item.DataSize));
    }
    return {};
  // The tick picture belongs to the name column only.
  case Qt::CheckStateRole: return column == 0 ? QVariant(QtState(TNTFSRecoveryContext::CheckStateOf(node))) : QVariant();
  case Qt::FontRole: return BoldIfRecycleBin(node, QApplication::font());
  case Qt::ForegroundRole:
    // Folders are black; a file at or above kGoodFileLimit percent overwritten is dark red, and
    // one below it is dark blue.
    if (item.IsDirectory) return QColor(Qt::black);
    return item.OverwritePercent >= kGoodFileLimit ? QColor(128, 0, 0) : QColor(0, 0, 128);
  case Qt::TextAlignmentRole:
    return static_cast<int>((column == 0 || column >= 5 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
  default: return {};
  }
}

bool TFileListModel::setData(const QModelIndex& AIndex, const QVariant&, int ARole) {
  PTreeItemInfo node = Node(AIndex.row());
  // Only the name column takes ticks, and the value is ignored: each call toggles.
  if (!node || ARole != Qt::CheckStateRole || AIndex.column() != 0) return false;
  ToggleChecked(FContext, node);
  // The whole tick column is repainted rather than the one row.
  TicksChanged();
  if (OnTicked) OnTicked(node);
  return true;
}

void TFileListModel::TicksChanged() {
  // One range over the name column; nothing is sent for an empty list.
  if (!FRows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
}

Qt::ItemFlags TFileListModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  // Not user-checkable, so the view never ticks by itself; the page's event filter does.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// --- check pictures ---------------------------------------------------------

QRect TCheckPictureDelegate::CheckRect(const QAbstractItemView& AView, const QModelIndex& AIndex) const {
  // With no tick data the rectangle is empty and contains no point, so OverCheckPicture is false
  // there.
  if (!AIndex.isValid() || !AIndex.data(Qt::CheckStateRole).isValid()) return {};
  // The option is built the way the delegate paints, so the hit area is exactly the drawn check
  // picture.
  QStyleOptionViewItem option;
  option.initFrom(&AView);
  option.rect = AView.visualRect(AIndex);
  initStyleOption(&option, AIndex);
  const QStyle* style = AView.style();
  return style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &AView);
}

// --- the page ---------------------------------------------------------------

TViewSourcePage::TViewSourcePage(ISupportBrowse& AContext) : FContext(AContext) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  lblDriveCaption = new QLabel("Please select files and directories you want to restore");
  lblDriveCaption->setObjectName("lblDriveCaption");
  lblDriveCaption->setWordWrap(true);
  box->addWidget(lblDriveCaption);
  FFolders = new TFolderModel(FContext);
  // Parented to the page so they are freed with it; the destructor detaches the views from them
  // first.
  FFolders->setParent(this);
  FFolders->setObjectName("FFolders");
  FFiles = new TFileListModel(FContext);
  FFiles->setParent(this);
  FFiles->setObjectName("FFiles");
  // One delegate serves both views, and its CheckRect gives the page the check-picture rectangles.
  FCheckDelegate = new TCheckPictureDelegate(this);
  auto* splitter = FSplitter = new QSplitter;
  splitter->addWidget(MakeFolderTree());
  splitter->addWidget(MakeFileList());
  // The pane gets its reader from the context through this callback.
  FPreview = new TPreviewPane([this] { return FContext.OpenItemReader(); });
  FPreview->setObjectName("FPreview");
  FPreview->setMinimumWidth(220);
  splitter->addWidget(FPreview);
  // Extra width goes to the list and the preview; the tree keeps its width.
  splitter->setStretchFactor(1, 1);
  splitter->setStretchFactor(2, 1);
  splitter->setSizes({209, 600, 360});
  box->addWidget(splitter, 1);
  box->addWidget(MakeButtonsAndSearch());
  // Connect comes last because it wires the widgets built above and restores the preview setting.
  Connect();
}

// The folder tree on the left.
QWidget* TViewSourcePage::MakeFolderTree() {
  tvFiles = new QTreeView;
  tvFiles->setObjectName("tvFiles");
  tvFiles->setModel(FFolders);
  tvFiles->setHeaderHidden(true);
  tvFiles->setIndentation(19);
  // No edit triggers: ticks come only through the page's event filter.
  tvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvFiles->setMinimumWidth(120);
  tvFiles->setItemDelegate(FCheckDelegate);
  return tvFiles;

}

// The list of the folder shown, with Up and the folder's path above it and
// what the ticks add up to below.
QWidget* TViewSourcePage::MakeFileList() {
  auto* panel1 = new QWidget;
  auto* panelBox = new QVBoxLayout(panel1);
  panelBox->setContentsMargins(0, 0, 0, 0);
  auto* nav = new QHBoxLayout;
  nav->setContentsMargins(5, 5, 5, 5);
  btnBack = new QPushButton(ArtIcon("back"), "Up");
  btnBack->setObjectName("btnBack");
  btnBack->setFlat(true);
  // ShowFolder enables it once the shown folder has a parent.
  btnBack->setEnabled(false);
  nav->addWidget(btnBack);
  lblViewPath = new QLabel;
  lblViewPath->setObjectName("lblViewPath");
  QFont bold = ProgramFont(11);
  bold.setBold(true);
  lblViewPath->setFont(bold);
  lblViewPath->setContentsMargins(15, 0, 15, 0);
  lblViewPath->setMinimumWidth(50);
  nav->addWidget(lblViewPath, 1);
  panelBox->addLayout(nav);
  lvFiles = new QTableView;
  lvFiles->setObjectName("lvFiles");
  lvFiles->setModel(FFiles);
  lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles->verticalHeader()->hide();
  lvFiles->verticalHeader()->setDefaultSectionSize(20);
  lvFiles->setShowGrid(true);
  lvFiles->setItemDelegate(FCheckDelegate);
  SizeColumns();
  lvFiles->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
  // Enabling sorting makes the view sort at once by the indicator set above, name ascending.
  lvFiles->setSortingEnabled(true);
  panelBox->addWidget(lvFiles, 1);
  // RefreshView rewrites this label with the ticked total.
  lblTicked = new QLabel("No file ticked");
  lblTicked->setObjectName("lblTicked");
  lblTicked->setContentsMargins(5, 2, 5, 2);
  panelBox->addWidget(lblTicked);
  return panel1;

}

// The list's column widths: fitted to this locale and font, or as the
// person left them.
void TViewSourcePage::SizeColumns() {
  // Widths that fit what the columns show in this locale and font: the
  // longest date and time (a 12-hour clock with its zone is wide), and the
  // headers.
  {
    const QLocale locale;
    const QFontMetrics metrics(lvFiles->font());
    const QFontMetrics header(lvFiles->horizontalHeader()->font());
    // Every field has two digits and the hour is late in the day, so the formatted date and time
    // are as wide as they get.
    const QDateTime widest(QDate(2028, 12, 28), QTime(23, 58, 58));
    // One sample per column from 0 to 5, name first; the name column gets a fixed width below
    // instead.
    const QString samples[] = {QString(), "999999999999", locale.toString(100.0, 'f', 2) + "%",
                               locale.toString(widest.date(), QLocale::ShortFormat),
                               locale.toString(widest.time(), QLocale::LongFormat), "RHSADCTE"};
    for (int c = 0; c < 6; ++c) {
      // The width is the wider of the sample text and the header plus 16, then 16 more: an
      // 80-pixel date under a 60-pixel header gives 96.
      const int text = std::max(metrics.horizontalAdvance(samples[c]),
                                header.horizontalAdvance(FFiles->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString()) + 16);
      // The Folder column keeps its default width here.
      lvFiles->setColumnWidth(c, c == 0 ? 220 : text + 16);
    }
  }
  // Widths the person set in an earlier run win.
  {
    const QVariantList saved = QSettings("Velmoran", "VelmoranApp").value("Browser/ColumnWidths").toList();
    // Only a list of exactly six entries is used, and each width outside 20 to 2000 is skipped on
    // its own: [300, 10, ...] sets column 0 to 300 and leaves column 1 fitted.
    if (saved.size() == 6)
      for (int c = 0; c < 6; ++c)
        if (const int w = saved[c].toInt(); w >= 20 && w <= 2000) lvFiles->setColumnWidth(c, w);
  }
}

// The tick buttons and the search mask below both.
QWidget* TViewSourcePage::MakeButtonsAndSearch() {
  auto* panel5 = new QWidget;
  auto* grid = new QVBoxLayout(panel5);
  grid->setContentsMargins(6, 6, 6, 6);
  auto* buttons = new QHBoxLayout;
  btnSelectGood = new QPushButton("Select &good files only");
  btnSelectAll = new QPushButton("Select &All");
  btnDeselectAll = new QPushButton("&Deselect All");
  btnSelectGood->setObjectName("btnSelectGood");
  btnSelectAll->setObjectName("btnSelectAll");
  btnDeselectAll->setObjectName("btnDeselectAll");
  buttons->addWidget(btnSelectGood);
  // Every file below the folder at once: a search's matches in one list.
  chkFlat = new QCheckBox("All files &below");
  chkFlat->setObjectName("chkFlat");
  chkFlat->setToolTip("List every file below the chosen folder, at any depth, with the folder it lies in");
  buttons->addWidget(chkFlat);
  // A look inside the chosen file, beside the list; remembered.
  chkPreview = new QCheckBox("&Preview");
  chkPreview->setObjectName("chkPreview");
  chkPreview->setToolTip("Show the chosen file's contents and its story beside the list, before it is restored");
  buttons->addWidget(chkPreview);
  buttons->addStretch();
  buttons->addWidget(btnSelectAll);
  buttons->addWidget(btnDeselectAll);
  grid->addLayout(buttons);
  auto* search = new QHBoxLayout;
  auto* label = new QLabel("&Search mask:");
  // The mask starts as "*.*"; PageBeforeEnter replaces it with the context's mask.
  edtSearchMask = new QLineEdit("*.*");
  edtSearchMask->setObjectName("edtSearchMask");
  label->setBuddy(edtSearchMask);
  btnSearch = new QPushButton(ArtIcon("next"), "");
  btnSearch->setObjectName("btnSearch");
  btnSearch->setToolTip("Search");
  // Beside the mask: the kind of file, and the good files only as a view.
  cbKind = new QComboBox;
  cbKind->setObjectName("cbKind");
  cbKind->setToolTip("Show only files of this kind (by their extension)");
  // Each item carries its TFileKind as int data, read back in Search and found again in
  // PageBeforeEnter.
  for (const auto& [text, kind] : {std::pair{"All kinds", TFileKind::Any}, {"Pictures", TFileKind::Pictures},
                                   {"Documents", TFileKind::Documents}, {"Audio and video", TFileKind::Media},
                                   {"Archives", TFileKind::Archives}, {"Other files", TFileKind::Other}})
    cbKind->addItem(text, static_cast<int>(kind));
  chkGoodOnly = new QCheckBox("Good files &only");
  chkGoodOnly->setObjectName("chkGoodOnly");
  chkGoodOnly->setToolTip("Show only files of which less than 5% is overwritten");
  search->addWidget(label);
  search->addWidget(edtSearchMask, 1);
  search->addWidget(cbKind);
  // ShowFilterCount adds the number of active bounds to this text.
  btnFilters = new QPushButton("Si&ze and dates...");
  btnFilters->setObjectName("btnFilters");
  btnFilters->setToolTip("Show only files of a size or modified between dates");
  search->addWidget(btnFilters);
  search->addWidget(chkGoodOnly);
  search->addWidget(btnSearch);
  grid->addLayout(search);
  return panel5;

}

// The pop-up menus: the tree's act on the whole tree, the list's on the
// folder it shows.
void TViewSourcePage::MakeMenus() {
  // The tree's actions click the page's buttons, so they act on the whole tree just as the buttons
  // do.
  tvFiles->setContextMenuPolicy(Qt::ActionsContextMenu);
  for (auto [text, slot] : {std::pair<const char*, QPushButton*>{"Select good files only", btnSelectGood},
                            {"Select All", btnSelectAll},
                            {"Deselect All", btnDeselectAll}}) {
    auto* a = new QAction(text, tvFiles);
    connect(a, &QAction::triggered, slot, &QPushButton::click);
    tvFiles->addAction(a);
  }
  lvFiles->setContextMenuPolicy(Qt::ActionsContextMenu);
  // Wraps an action for the list's folder, which does nothing without a shown folder that has
  // entries. Afterwards the folder's ancestors and subtree in the tree, the list's ticks and the
  // total are repainted.
  auto inFolder = [this](auto action) {
    return [this, action] {
      if (!FListViewParent || !FListViewParent->SubItems) return;
      action(FListViewParent->SubItems);
      FFolders->TicksChanged(FListViewParent);
      FFiles->TicksChanged();
      RefreshView();
    };
  };
  auto* good = new QAction("Select good files only", lvFiles);
  connect(good, &QAction::triggered, this, inFolder([this](const PExList& l) { FContext.SmartCheck(l); }));
  auto* all = new QAction("Select All", lvFiles);
  connect(all, &QAction::triggered, this, inFolder([this](const PExList& l) { FContext.CheckAll(l, true); }));
  auto* none = new QAction("Deselect All", lvFiles);
  connect(none, &QAction::triggered, this, inFolder([this](const PExList& l) { FContext.CheckAll(l, false); }));
  // Both views show their actions as their right-click menu.
  lvFiles->addActions({good, all, none});
}

// What the controls do.
void TViewSourcePage::Connect() {
  // A tick in one view shows in the other.
  FFolders->OnTicked = [this](PTreeItemInfo) {
    // A tree tick can change any row of the list, so the whole tick column repaints.
    FFiles->TicksChanged();
    RefreshView();
  };
  FFiles->OnTicked = [this](PTreeItemInfo ANode) {
    // A list tick repaints the node's ancestors and subtree in the tree.
    FFolders->TicksChanged(ANode);
    RefreshView();
  };
  connect(tvFiles->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    // When ShowFolder moves the tree to follow the list, FFollowingList is set and this does
    // nothing, so ShowFolder does not run twice for one folder.
    if (!FFollowingList) ShowFolder(FFolders->Node(current));
  });
  connect(btnBack, &QPushButton::clicked, this, &TViewSourcePage::Up);
  // Only folder rows open; OpenSelectedRow ignores files.
  connect(lvFiles, &QTableView::doubleClicked, this, [this] { OpenSelectedRow(); });
  connect(btnSearch, &QPushButton::clicked, this, &TViewSourcePage::Search);
  connect(edtSearchMask, &QLineEdit::returnPressed, this, &TViewSourcePage::Search);
  // A kind or the good-files view applies at once, with the mask as typed.
  connect(cbKind, &QComboBox::activated, this, &TViewSourcePage::Search);
  connect(chkGoodOnly, &QCheckBox::clicked, this, &TViewSourcePage::Search);
  connect(btnFilters, &QPushButton::clicked, this, &TViewSourcePage::AskFilters);
  // The preview defaults to shown, and the setting is saved each time it is toggled.
  const bool preview = QSettings("Velmoran", "VelmoranApp").value("Browser/Preview", true).toBool();
  chkPreview->setChecked(preview);
  FPreview->setVisible(preview);
  connect(chkPreview, &QCheckBox::toggled, this, [this](bool AOn) {
    QSettings("Velmoran", "VelmoranApp").setValue("Browser/Preview", AOn);
    FPreview->setVisible(AOn);
    if (!AOn) {
      // Hiding the pane also drops the item it showed.
      FPreview->ShowItem(nullptr, {});
      return;
    }
    GrowForPreview();
    PreviewCurrent();
  });
  connect(lvFiles->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { PreviewCurrent(); });
  FPreview->OnShown = [this](const TPreviewResult& AResult) {
    // The kind the preview found is passed to the context for the shown item.
    if (AResult.Content && AResult.Item) FContext.NoteContentKind(AResult.Item, AResult.Content->Kind);
  };
  connect(chkFlat, &QCheckBox::toggled, this, [this](bool AOn) {
    FFiles->SetFlat(AOn);
    // The shown folder is reloaded in the new mode, and the Folder column is widened to 200 pixels
    // when it is under 60.
    ShowFolder(FListViewParent);
    if (AOn && lvFiles->columnWidth(6) < 60) lvFiles->setColumnWidth(6, 200);
  });
  // Wraps an action on the whole tree: all tree rows and the list's ticks are repainted and the
  // total is recounted.
  auto whole = [this](auto action) {
    return [this, action] {
      action();
      FFolders->TicksChanged(nullptr);
      FFiles->TicksChanged();
      RefreshView();
    };
  };
  connect(btnSelectGood, &QPushButton::clicked, this, whole([this] { FContext.SmartCheck(FContext.TreeItems()); }));
  connect(btnSelectAll, &QPushButton::clicked, this, whole([this] { FContext.CheckAll(FContext.TreeItems(), true); }));
  connect(btnDeselectAll, &QPushButton::clicked, this,
          whole([this] { FContext.CheckAll(FContext.TreeItems(), false); }));
  MakeMenus();
  // Mouse events reach the viewports and key events reach the views themselves, so the filter
  // watches both.
  lvFiles->installEventFilter(this);
  lvFiles->viewport()->installEventFilter(this);
  tvFiles->viewport()->installEventFilter(this);
  tvFiles->installEventFilter(this);
}

TViewSourcePage::~TViewSourcePage() {
  // The list's six widths are saved for SizeColumns in a later run.
  QVariantList widths;
  for (int c = 0; c < 6; ++c) widths << lvFiles->columnWidth(c);
  QSettings("Velmoran", "VelmoranApp").setValue("Browser/ColumnWidths", widths);
  // The views go first: they must not paint items the context frees later.
  lvFiles->setModel(nullptr);
  tvFiles->setModel(nullptr);
}

void TViewSourcePage::PageBeforeEnter(bool AForward, bool& AllowEnter) {
  TWizardPage::PageBeforeEnter(AForward, AllowEnter);
  // A Back entry keeps the last scan and the views as they were.
  if (!AForward) return;
  // The mask, kind and good-files view come back from the context.
  edtSearchMask->setText(QString::fromStdU16String(FContext.Mask()));
  cbKind->setCurrentIndex(std::max(0, cbKind->findData(static_cast<int>(FContext.Filter().Kind))));
  chkGoodOnly->setChecked(FContext.Filter().GoodOnly);
  ShowFilterCount();
  // The views let go of the old nodes before the scan frees them.
  ClearView();
  // The scan's warnings and errors pass by in the progress window: they are
  // kept to be told once the list shows.
  struct TScanNotes final : IProgressExView {
    QStringList Problems;
    bool Cancelled = false;
    std::int32_t Outer = -1;
    void AddItem(IProgressExInfo& AItem) override {
      if (Outer < 0) Outer = AItem.GetId();
    }
    void UpdateItem(IProgressExInfo&) override {}
    void CloseItem(IProgressExInfo& AItem) override {
      if (AItem.GetId() == Outer && AItem.IsCanceled()) Cancelled = true;
    }
    void Detail(IProgressExInfo&, const std::string& AMessage, TProgressDetailStatus AStatus) override {
      const QString text = QString::fromStdString(AMessage);
      // Information lines, the "canceled" message and repeats are left out.
      if (AStatus != pdsInformation && AMessage != "canceled" && !Problems.contains(text)) Problems << text;
    }
  };
  auto notes = std::make_shared<TScanNotes>();
  ProgressEx::AddView(notes);
  TScopeExit removeNotes([&] { ProgressEx::RemoveView(notes); });
  // The cluster size starts at 0 for each scan; a nonzero size is set only after
  // EClusterSizeNeeded and the person's choice.
  FContext.SetClusterSize(0);
  // The preview reads what the scan is about to free.
  FPreview->Reset();
  try {
    try {
      // EClusterSizeNeeded gets one retry with the size the person picks. A cancelled choice
      // rethrows it, and that or any other failure, including one from the retry, lands in the
      // outer handler.
      FContext.ProcessScan();
    } catch (const EClusterSizeNeeded& e) {
      const std::uint32_t size = AskClusterSize(QString::fromStdString(e.Message()));
      if (size == 0) throw;
      // The first attempt's notes are dropped so only the retry's problems are told.
      notes->Problems.clear();
      FContext.SetClusterSize(size);
      FContext.ProcessScan();
    }
  } catch (const std::exception& e) {
    // Entry is refused and the reason is shown.
    AllowEnter = false;
    ShowPlainMessage(this, QString::fromStdString(e.what()));
  }
  // Kept for TellAboutTheScan after entry; a refused entry stores them too.
  FScanProblems = notes->Problems;
  FScanCancelled = notes->Cancelled;
}

// Returns the chosen size in bytes, or 0 when the person cancels; the choice is found again by its
// text.
std::uint32_t TViewSourcePage::AskClusterSize(const QString& AWhy) {
  QInputDialog dialog(this);
  dialog.setObjectName("dlgClusterSize");
  dialog.setWindowTitle("Cluster size");
  dialog.setLabelText(AWhy + "\n\nChoose the cluster size the volume was formatted with. If you do not know it, "
                             "choose 4 KiB: most volumes have it. With a wrong size the files come back with wrong "
                             "contents; scan again with another.");
  const QList<std::pair<QString, std::uint32_t>> sizes = {
      {"512 bytes", 512u}, {"1 KiB", 1024u}, {"2 KiB", 2048u}, {"4 KiB (most volumes)", 4096u},
      {"8 KiB", 8192u}, {"16 KiB", 16384u}, {"32 KiB", 32768u}, {"64 KiB", 65536u}};
  QStringList names;
  for (const auto& [name, bytes] : sizes) names << name;
  dialog.setComboBoxItems(names);
  // The 4 KiB entry is preselected.
  dialog.setTextValue(names[3]);
  dialog.setOkButtonText("Scan");
  // The text wraps at a readable width.
  for (auto* label : dialog.findChildren<QLabel*>()) {
    label->setWordWrap(true);
    // A fixed width of 460 pixels makes the long text wrap instead of widening the dialog.
    label->setFixedWidth(460);
  }
  if (dialog.exec() != QDialog::Accepted) return 0;
  for (const auto& [name, bytes] : sizes)
    if (name == dialog.textValue()) return bytes;
  // A text not in the list gives 0, the same answer as a cancel.
  return 0;
}

void TViewSourcePage::PageAfterEnter(bool AForward) {
  TWizardPage::PageAfterEnter(AForward);
  // Only a forward entry, after a fresh scan, fills the tree and tells about the scan.
  if (!AForward) return;
  if (chkPreview->isChecked()) GrowForPreview();
  FillTree();
  TellAboutTheScan();
}

void TViewSourcePage::PageAfterExit(bool AForward) {
  TWizardPage::PageAfterExit(AForward);
  // Going Back drops the preview and its reader; a forward exit keeps them.
  if (!AForward) {
    FPreview->ShowItem(nullptr, {});
    FPreview->Reset();
  }
}

void TViewSourcePage::TellAboutTheScan() {
  QStringList parts;
  // With a cancel and 11 problems, the message holds the cancel note, then 8 problems and "- and 3
  // more".
  if (FScanCancelled)
    parts << (FFolders->rowCount() > 0 ? "The scan was cancelled. The list shows what was found until then; go Back "
                                         "and Next to scan the whole drive."
                                       : "The scan was cancelled before it found anything. Go Back and Next to scan "
                                         "again.");
  if (!FScanProblems.isEmpty()) {
    constexpr int kShown = 8;
    QString list;
    for (int i = 0; i < FScanProblems.size() && i < kShown; ++i) list += "\n- " + FScanProblems[i];
    if (FScanProblems.size() > kShown) list += QString("\n- and %1 more").arg(FScanProblems.size() - kShown);
    parts << "The scan met problems on this drive; the list may miss files, and the restore reports every file it "
             "cannot read whole:" + list;
  }
  // Cleared after use, so the message comes once per scan.
  FScanProblems.clear();
  FScanCancelled = false;
  if (!parts.isEmpty()) ShowPlainMessage(this, parts.join("\n\n"));
}

void TViewSourcePage::ClearView() {
  // A progress level shows while the models are emptied.
  TProgressLevel level("Clearing previous data...", 0, "", 100);
  lblViewPath->clear();
  // The shown folder is forgotten along with the rows.
  FListViewParent = nullptr;
  FPreview->ShowItem(nullptr, {});
  FFiles->Clear();
  FFolders->Clear();
}

void TViewSourcePage::FillTree() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The cursor is restored on every way out, also when Fill throws.
  TScopeExit restore([] { QApplication::restoreOverrideCursor(); });
  FFolders->Fill();
  RefreshView();
  if (FFolders->rowCount() > 0) {
    const QModelIndex first = FFolders->index(0, 0);
    tvFiles->expand(first);
    tvFiles->setCurrentIndex(first); // the selection change shows the folder
  }
}

void TViewSourcePage::ShowFolder(PTreeItemInfo AInfo) {
  const PTreeItemInfo previous = FListViewParent;
  FListViewParent = AInfo;
  // The tree follows the list (a folder opened there, Up): its folder is
  // the tree's current one, opened out to it.
  if (const QModelIndex inTree = AInfo ? FFolders->IndexOf(AInfo) : QModelIndex();
      inTree.isValid() && tvFiles->currentIndex() != inTree) {
    // Set while the tree moves, so its currentChanged handler does not call ShowFolder again.
    FFollowingList = true;
    TScopeExit done([this] { FFollowingList = false; });
    // Every ancestor is expanded so the folder's row is visible before it becomes current.
    for (QModelIndex p = inTree.parent(); p.isValid(); p = p.parent()) tvFiles->expand(p);
    tvFiles->setCurrentIndex(inTree);
    tvFiles->scrollTo(inTree);
  }
  lblViewPath->clear();
  // Up works only where the shown folder has a parent.
  btnBack->setEnabled(AInfo && AInfo->Parent);
  if (!AInfo) {
    FFiles->Clear();
    return;
  }
  const QString path = QString::fromStdU16String(TNTFSRecoveryContext::GetFullName(AInfo, true));
  // A long path is shortened in the middle to the label's width, and the tooltip keeps it whole.
  lblViewPath->setText(QFontMetrics(lblViewPath->font()).elidedText(path, Qt::ElideMiddle, lblViewPath->width()));
  lblViewPath->setToolTip(path);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TScopeExit restore([] { QApplication::restoreOverrideCursor(); });
  // A cancelled load still shows the rows found until then.
  FFiles->Show(AInfo);
  // After Up, the folder just left is selected.
  int row = FFiles->RowOf(previous);
  // Otherwise the first row is selected, when there is one.
  if (row < 0 && FFiles->rowCount() > 0) row = 0;
  if (row >= 0) lvFiles->selectRow(row);
}

void TViewSourcePage::RefreshView() {
  // (The models told their views which ticks changed.) As file managers do: what the ticks add up to.
  std::int64_t bytes = 0, files = 0;
  // The context counts the ticked files and their bytes: with 2 files totalling 700 bytes the
  // label reads "2 files ticked, 700 bytes".
  FContext.CountChecked(files, bytes);
  lblTicked->setText(files == 0 ? QString("No file ticked")
                                : QString("%1 %2 ticked, %3").arg(QLocale().toString(files))
                                      .arg(files == 1 ? "file" : "files")
                                      .arg(QLocale().formattedDataSize(bytes)));
  if (FApp) FApp->UpdateStatus();
}

void TViewSourcePage::Search() {
  // Both views are emptied first, and FillTree refills them once the context has searched.
  ClearView();
  FContext.SetMask(edtSearchMask->text().toStdU16String());
  // The size and date bounds come from the context as last set; only the kind and the good-files
  // view are taken from the controls.
  TItemFilter filter = FContext.Filter();
  filter.Kind = static_cast<TFileKind>(cbKind->currentData().toInt());
  filter.GoodOnly = chkGoodOnly->isChecked();
  FContext.SetFilter(filter);
  FContext.Search();
  ShowFilterCount();
  FillTree();
}

void TViewSourcePage::GrowForPreview() {
  // Room for the preview: a window at its first size grows, where the
  // screen lets it.
  QWidget* top = window();
  // Nothing happens when the page has no separate window, or when the window is hidden, maximized
  // or already 1100 pixels wide.
  if (!top || top == this || !top->isVisible() || top->isMaximized() || top->width() >= 1100) return;
  // The screen's usable width must exceed 1160 pixels, and the height grows to at least 660.
  if (const QScreen* screen = top->screen(); screen && screen->availableGeometry().width() > 1160) {
    top->resize(1100, std::max(top->height(), 660));
    FSplitter->setSizes({190, 470, 440});
  }
}

void TViewSourcePage::PreviewCurrent() {
  if (!chkPreview->isChecked()) return;
  const QModelIndex current = lvFiles->currentIndex();
  const PTreeItemInfo node = FFiles->Node(current.row());
  // The name comes from column 0's display text, so a Recycle Bin file is previewed under its
  // original name.
  FPreview->ShowItem(node ? node->Data : nullptr, current.siblingAtColumn(0).data().toString());
}

void TViewSourcePage::AskFilters() {
  TItemFilter filter = FContext.Filter();
  QDialog dialog(this);
  dialog.setObjectName("dlgFilters");
  dialog.setWindowTitle("Size and dates");
  auto* form = new QFormLayout(&dialog);
  // Sizes are edited in KiB, with 0 shown as "any": a MinSize of 5000 bytes shows as 4 and is
  // stored back as 4096, and a negative size shows as any.
  const auto sizeBox = [](std::int64_t ABytes) {
    auto* box = new QSpinBox;
    // The upper limit, 100 × 1024 × 1024 KiB, is 100 GiB.
    box->setRange(0, 100 * 1024 * 1024);
    box->setSuffix(" KiB");
    box->setSpecialValueText("any");
    box->setValue(ABytes < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ABytes / 1024, 100 * 1024 * 1024)));
    return box;
  };
  QSpinBox* minSize = sizeBox(filter.MinSize);
  minSize->setObjectName("spnMinSize");
  QSpinBox* maxSize = sizeBox(filter.MaxSize);
  maxSize->setObjectName("spnMaxSize");
  form->addRow("At &least:", minSize);
  form->addRow("At &most:", maxSize);
  const auto dateRow = [&](const QString& ALabel, std::int64_t AFileTime, const char* AName, int ADays) {
    auto* on = new QCheckBox(ALabel);
    on->setObjectName(QString(AName) + "On");
    auto* date = new QDateEdit;
    date->setObjectName(AName);
    date->setCalendarPopup(true);
    date->setDisplayFormat("yyyy-MM-dd");
    on->setChecked(AFileTime != 0);
    date->setEnabled(AFileTime != 0);
    // A stored bound is turned back into its UTC date plus ADays; an unset one starts at today,
    // disabled.
    date->setDate(AFileTime != 0 ? LocalTime(AFileTime).toUTC().date().addDays(ADays) : QDate::currentDate());
    connect(on, &QCheckBox::toggled, date, &QWidget::setEnabled);
    form->addRow(on, date);
    return std::pair{on, date};
  };
  const auto [fromOn, from] = dateRow("Modified &on or after:", filter.ModifiedFrom, "dteModifiedFrom", 0);
  // The bound is kept as the day after, exclusive.
  const auto [toOn, to] = dateRow("Modified on or &before:", filter.ModifiedTo, "dteModifiedTo", -1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Reset);
  buttons->button(QDialogButtonBox::Reset)->setText("&Clear");
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // Clear resets the controls only; the dialog stays open until OK or Cancel.
  connect(buttons->button(QDialogButtonBox::Reset), &QPushButton::clicked, &dialog, [&] {
    minSize->setValue(0);
    maxSize->setValue(0);
    fromOn->setChecked(false);
    toOn->setChecked(false);
  });
  form->addRow(buttons);
  // Cancel leaves the context's filter as it was.
  if (dialog.exec() != QDialog::Accepted) return;
  const auto fileTime = [](QDate ADate) {
    // The inverse of LocalTime's scaling: UTC midnight of the day in ms, times 10,000, plus the
    // epoch constant.
    return QDateTime(ADate, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() * 10000 + kUnixEpochFileTime;
  };
  // A size of 0 ("any") is stored as -1, which ShowFilterCount does not count as a bound.
  filter.MinSize = minSize->value() == 0 ? -1 : static_cast<std::int64_t>(minSize->value()) * 1024;
  filter.MaxSize = maxSize->value() == 0 ? -1 : static_cast<std::int64_t>(maxSize->value()) * 1024;
  filter.ModifiedFrom = fromOn->isChecked() ? fileTime(from->date()) : 0;
  // Choosing the 10th stores the UTC midnight that starts the 11th.
  filter.ModifiedTo = toOn->isChecked() ? fileTime(to->date().addDays(1)) : 0;
  FContext.SetFilter(filter);
  // The search reapplies the mask, kind and good-files view together with the new bounds.
  Search();
}

void TViewSourcePage::ShowFilterCount() {
  const TItemFilter& f = FContext.Filter();
  // Each active bound counts once, from 0 to 4: a minimum size and an upper date give "Si&ze and
  // dates (2)...".
  const int count = (f.MinSize >= 0) + (f.MaxSize >= 0) + (f.ModifiedFrom != 0) + (f.ModifiedTo != 0);
  btnFilters->setText(count == 0 ? QString("Si&ze and dates...") : QString("Si&ze and dates (%1)...").arg(count));
}

void TViewSourcePage::Up() {
  if (FListViewParent && FListViewParent->Parent) ShowFolder(FListViewParent->Parent);
}

bool TViewSourcePage::OverCheckPicture(QAbstractItemView& AView, QPoint APos, QModelIndex* AIndex) const {
  const QModelIndex index = AView.indexAt(APos);
  // The index is reported even when the point misses the check picture.
  if (AIndex) *AIndex = index;
  // Only the name column has a check picture to hit.
  return index.isValid() && index.column() == 0 && FCheckDelegate->CheckRect(AView, index).contains(APos);
}

bool TViewSourcePage::CheckPictureMouseEvent(QAbstractItemView& AView, QEvent* AEvent) {
  const auto type = AEvent->type();
  // Other events pass on to the view.
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
    return false;
  auto* mouse = static_cast<QMouseEvent*>(AEvent);
  QModelIndex index;
  // Outside the check picture the view handles the click as usual.
  if (!OverCheckPicture(AView, mouse->position().toPoint(), &index)) return false;
  // The second press of a double click is a press too.
  if (type != QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
    AView.model()->setData(index, {}, Qt::CheckStateRole); // toggles, then refreshes the view
  return true;
}

void TViewSourcePage::OpenSelectedRow() {
  PTreeItemInfo node = FFiles->Node(lvFiles->currentIndex().row());
  // File rows do nothing; a folder row opens in the list and the tree follows it.
  if (node && node->Data->IsDirectory) ShowFolder(node);
}

bool TViewSourcePage::eventFilter(QObject* AObject, QEvent* AEvent) {
  // Viewport mouse events go to the check-picture handling, which passes everything else on.
  if (AObject == lvFiles->viewport()) return CheckPictureMouseEvent(*lvFiles, AEvent);
  if (AObject == tvFiles->viewport()) return CheckPictureMouseEvent(*tvFiles, AEvent);
  // Space ticks the selected row, in the tree and in the list, as a click
  // on its check picture does.
  if ((AObject == lvFiles || AObject == tvFiles) && AEvent->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(AEvent)->key() == Qt::Key_Space) {
    auto* view = static_cast<QAbstractItemView*>(AObject);
    const QModelIndex current = view->currentIndex();
    // The list ticks only through column 0, so the row's name cell is used whatever column is
    // current.
    if (current.isValid()) view->model()->setData(current.siblingAtColumn(0), {}, Qt::CheckStateRole);
    // Space is swallowed even without a current row, so the views never act on it themselves.
    return true;
  }
  if (AObject == lvFiles && AEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(AEvent)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // As a double click: nothing opens while the mouse rests on a check
      // picture.
      if (!OverCheckPicture(*lvFiles, lvFiles->viewport()->mapFromGlobal(QCursor::pos()))) OpenSelectedRow();
      return true;
    }
    if (key == Qt::Key_Backspace) {
      // Backspace goes up one folder, as the Up button does.
      Up();
      return true;
    }
  }
  return TWizardPage::eventFilter(AObject, AEvent);
}

} // namespace velmoran::wizard
