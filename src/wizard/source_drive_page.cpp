#include "wizard/source_drive_page.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>
#include <filesystem>

#include "common/path_macros.h"
#include "ntfs/physical_file.h"
#include "ntfs/volume.h"
#include "ntfs/volume_search.h"
#include "platform/drive_table.h"
#include "platform/file_id.h"
#include "platform/fs_probe.h"
#include "platform/private_profile.h"
#include "wizard/artwork.h"

namespace velmoran::wizard {

namespace {

// Whether the drive holds an NTFS volume whose boot sector is damaged but
// whose copy in its last sector is whole: what the system's probe cannot
// name, the engine reads.
bool HoldsNtfsByItsCopy(const std::string& ADrive) {
  try {
    TPhysicalFile device(ADrive);
    const auto copy = ReadBootSectorCopy(device);
    return copy && ParseBootSector(*copy);
  } catch (const std::exception&) {
  }
  return false;
}

} // namespace

std::vector<TVolumeInformationRecord> TMachineDrives::ReadVolumes() {
  auto& table = platform::DriveTable::Instance();
  table.RefreshDevices(DataFolder() + "/drives.map");
  std::vector<TVolumeInformationRecord> volumes = table.Volumes();
  // Images are attached by the windows of their volumes, so that a copy at
  // a window's end is that volume's (a whole disk's last sector may hold
  // the copy of its last partition's boot sector instead).
  for (auto& v : volumes)
    if (v.IsImage && v.FileSystemName.empty() && v.ReadError == 0 && v.Letter &&
        HoldsNtfsByItsCopy(std::string{v.Letter, ':'}))
      v.FileSystemName = "NTFS";
  return volumes;
}

IDriveSource::TAttached TMachineDrives::AttachImage(const std::string& APath, bool AWhole) {
  auto& table = platform::DriveTable::Instance();
  TAttached out;
  const std::string name = std::filesystem::path(APath).filename().string();
  // The NTFS volumes of the image: each NTFS partition of a disk image, or
  // the image itself.
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  for (const auto& p : platform::ListPartitions(APath))
    if (p.Type == "ntfs") windows.emplace_back(p.Offset, p.Size);
  if (windows.empty()) {
    const auto probe = platform::ProbeSource(APath);
    if (!probe) {
      out.Problem = "\"" + name + "\" cannot be read. Check that the file exists and that you may read it.";
      return out;
    }
    if (probe->Type == "ntfs") {
      windows.emplace_back(0, 0);
    } else {
      // A disk image whose table no longer shows its NTFS volumes: the
      // search for lost volumes finds them by their boot sectors.
      for (const auto& v : FindNtfsVolumes(StreamEx::GetFileStream(APath), false)) windows.emplace_back(v.Offset, v.Size);
    }
    // Searched for lost files, the image is read whole: the deep scan finds
    // the records of a volume whose boot sectors are all gone.
    if (windows.empty() && AWhole) windows.emplace_back(0, 0);
    if (windows.empty()) {
      const std::string what = platform::DescribeContents(*probe);
      out.Problem = "\"" + name + "\" holds no NTFS volume" + (what.empty() ? "" : ": " + what) +
                    ". Velmoran recovers files from NTFS volumes only.";
      return out;
    }
  }
  // An image attached before keeps its letter: the same file (by device
  // and inode, whatever the path) with the same window.
  const auto id = platform::FileIdOf(APath);
  for (const auto& [offset, size] : windows) {
    char letter = 0;
    for (const auto& v : table.Volumes()) {
      const auto drive = std::string{v.Letter, ':'};
      const auto path = table.PathOf(drive);
      if (v.IsImage && path && id && platform::FileIdOf(*path) == id &&
          table.WindowOf(drive) == std::pair<std::int64_t, std::int64_t>{offset, size})
        letter = v.Letter;
    }
    if (!letter)
      if (const auto attached = table.AttachFree(APath, offset, size)) letter = (*attached)[0];
    if (!letter) {
      out.Problem = "No drive letter is left for \"" + name + "\". Detach a disk image or a device first.";
      return out;
    }
    if (!out.Letter) out.Letter = letter;
  }
  return out;
}

std::function<void(QWidget*, const QString&)> TSelectSourceDrivePage::MessageHook;

TDriveWatcher::TDriveWatcher(QObject* AWindow, const QString& APartitions) : FWindow(AWindow), FPath(APartitions) {
  QFile f(FPath);
  if (f.open(QIODevice::ReadOnly)) FLast = f.readAll();
  connect(&FTimer, &QTimer::timeout, this, &TDriveWatcher::Poll);
  // Twice a second: a plugged disk shows within a second.
  FTimer.start(500);
}

void TDriveWatcher::Poll() {
  QFile f(FPath);
  if (!f.open(QIODevice::ReadOnly)) return;
  const QByteArray now = f.readAll();
  if (now == FLast) return;
  // More lines: something arrived; fewer or other lines: something went.
  const auto kind = now.count('\n') > FLast.count('\n') ? TDeviceChangeEvent::dcArrival : TDeviceChangeEvent::dcRemoval;
  FLast = now;
  QCoreApplication::postEvent(FWindow, new TDeviceChangeEvent(kind));
}

TSelectSourceDrivePage::TSelectSourceDrivePage(ISupportSourceDrive& AContext, IDriveSource& ADrives,
                                               std::string AStateFile)
    : FContext(AContext), FDrives(ADrives), FStateFile(std::move(AStateFile)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  lblDriveCaption = new QLabel("Please select drive you want to restore files from.");
  lblDriveCaption->setObjectName("lblDriveCaption");
  lblDriveCaption->setWordWrap(true);
  lblDriveCaption->setContentsMargins(4, 4, 4, 4);
  box->addWidget(lblDriveCaption);
  tvDrive = new QTreeWidget;
  tvDrive->setObjectName("tvDrive");
  tvDrive->setHeaderHidden(true);
  tvDrive->setRootIsDecorated(false);
  tvDrive->setIndentation(27);
  tvDrive->setIconSize(QSize(24, 24));
  tvDrive->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvDrive->setSelectionBehavior(QAbstractItemView::SelectRows);
  box->addWidget(tvDrive, 1);
  auto* row = new QHBoxLayout;
  chkDeepScan = new QCheckBox("Search for lost files (formatted or damaged volumes; reads the whole drive)");
  chkDeepScan->setObjectName("chkDeepScan");
  chkDeepScan->setToolTip("Also reads every sector of the drive for the records of its former file table: the files "
                          "of a quick-formatted or damaged volume are listed in a \"Deep scan\" folder. It takes "
                          "as long as reading the whole drive.");
  chkDeepScan->setChecked(FContext.DeepScan());
  row->addWidget(chkDeepScan);
  row->addStretch();
  btnAddImage = new QPushButton("Add disk image...");
  btnAddImage->setObjectName("btnAddImage");
  row->addWidget(btnAddImage);
  box->addLayout(row);
  connect(tvDrive, &QTreeWidget::currentItemChanged, this, [this] {
    if (FApp) FApp->UpdateStatus();
  });
  connect(btnAddImage, &QPushButton::clicked, this, &TSelectSourceDrivePage::AddImage);
  connect(chkDeepScan, &QCheckBox::toggled, this, [this](bool AOn) {
    // The list changes; the drive the user chose stays chosen.
    const QTreeWidgetItem* chosen = tvDrive->currentItem();
    const char letter = chosen ? FTable[static_cast<std::size_t>(chosen->data(0, Qt::UserRole).toInt())].Letter : '\0';
    FContext.SetDeepScan(AOn);
    FDriveListChanged = true;
    RebuildDriveList();
    for (int i = 0; i < tvDrive->topLevelItemCount(); ++i) {
      QTreeWidgetItem* node = tvDrive->topLevelItem(i);
      if (letter && FTable[static_cast<std::size_t>(node->data(0, Qt::UserRole).toInt())].Letter == letter)
        tvDrive->setCurrentItem(node);
    }
  });
  for (auto& e : FTable) e = TVolumeInformationRecord{};
  RefreshDriveTable();
}

void TSelectSourceDrivePage::RefreshDriveTable() {
  for (auto& e : FTable) e = TVolumeInformationRecord{};
  for (auto v : FDrives.ReadVolumes()) {
    if (v.Letter < 'C' || v.Letter > 'Z') continue; // A: and B: stay empty
    if (v.DriveType == platform::dtNetwork) v.DriveType = platform::dtUnknown;
    FTable[static_cast<std::size_t>(v.Letter - 'A')] = v;
  }
}

QString TSelectSourceDrivePage::GetDriveCaption(const TVolumeInformationRecord& AEntry) {
  const QString name = QString::fromStdString(AEntry.VolumeName);
  const QString letter(QChar(AEntry.Letter));
  if (!AEntry.FileSystemName.empty())
    return QString("%1 (%2: [%3])").arg(name, letter, QString::fromStdString(AEntry.FileSystemName));
  return QString("%1 (%2:)").arg(name, letter);
}

void TSelectSourceDrivePage::RebuildDriveList() {
  if (!FDriveListChanged) return;
  tvDrive->clear();
  for (std::size_t i = 2; i < FTable.size(); ++i) {
    const auto& e = FTable[i];
    // The search for lost files also offers what holds no readable NTFS
    // volume: a volume whose boot sectors are gone, a disk without its table.
    if (e.DriveType < platform::dtFloppy ||
        (e.FileSystemName.find("NTFS") == std::string::npos && !FContext.DeepScan()))
      continue;
    auto* node = new QTreeWidgetItem(tvDrive, QStringList{GetDriveCaption(e)});
    node->setData(0, Qt::UserRole, static_cast<int>(i));
    const char* picture = e.IsImage ? "drive-image"
                          : e.DriveType == platform::dtFloppy ? "drive-removable"
                          : e.DriveType == platform::dtCDROM ? "drive-optical" : "drive-fixed";
    node->setIcon(0, ArtIcon(picture));
  }
  // Without a drive the page keeps its layout and says what to do.
  const bool any = tvDrive->topLevelItemCount() > 0;
  lblDriveCaption->setText(any ? "Please select drive you want to restore files from."
                               : "No NTFS drive was found. Connect the disk that held the deleted files, or choose "
                                 "\"Add disk image...\" to open an image of it. Disks that this user may not read "
                                 "are not listed: start Velmoran as administrator to see them.");
  // The context's drive, compared letter for letter, else the first.
  QTreeWidgetItem* selected = nullptr;
  const char wanted = FContext.GetSourceDriveLetter();
  for (int i = 0; i < tvDrive->topLevelItemCount() && !selected; ++i) {
    QTreeWidgetItem* node = tvDrive->topLevelItem(i);
    if (FTable[static_cast<std::size_t>(node->data(0, Qt::UserRole).toInt())].Letter == wanted) selected = node;
  }
  if (!selected && any) selected = tvDrive->topLevelItem(0);
  tvDrive->setCurrentItem(selected);
  FDriveListChanged = false;
  if (FApp) FApp->UpdateStatus();
}

void TSelectSourceDrivePage::WizardRun(IWizardApplication* AApp) {
  TWizardPage::WizardRun(AApp);
  try {
    platform::TIniFile ini(FStateFile);
    FContext.RestoreState(ini);
  } catch (...) {
    // a missing or unreadable state file leaves the context as it was
  }
}

void TSelectSourceDrivePage::WizardStop(IWizardApplication* AApp) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(FStateFile).parent_path(), ec);
    platform::TIniFile ini(FStateFile);
    FContext.StoreState(ini);
  } catch (...) {
    // nor does one that cannot be written stop the program
  }
  TWizardPage::WizardStop(AApp);
}

void TSelectSourceDrivePage::PageAfterEnter(bool AForward) {
  TWizardPage::PageAfterEnter(AForward);
  if (AForward) RebuildDriveList();
}

void TSelectSourceDrivePage::PageBeforeExit(bool AForward, bool& AllowExit) {
  TWizardPage::PageBeforeExit(AForward, AllowExit);
  if (AForward && tvDrive->currentItem())
    FContext.SetSourceDrive(FTable[static_cast<std::size_t>(tvDrive->currentItem()->data(0, Qt::UserRole).toInt())]
                                .RootPathName);
}

void TSelectSourceDrivePage::ListenWizardMessage(TWizardMessage& AMessage) {
  if (AMessage.Event->type() != TDeviceChangeEvent::EventType()) return;
  RefreshDriveTable();
  FDriveListChanged = true;
  if (IsActive()) RebuildDriveList();
}

void TSelectSourceDrivePage::AddImage() {
  const QString file = QFileDialog::getOpenFileName(this, "Add disk image", QString(),
                                                    "Disk images (*.img *.raw *.dd *.bin *.iso *.001 *.aa *.E01 *.e01 *.L01 *.vhd "
                                                    "*.vhdx *.vmdk *.qcow *.qcow2 *.qcow2c);;All files (*)");
  if (file.isEmpty()) return;
  AttachImageFile(file.toStdString());
}

void TSelectSourceDrivePage::AttachImageFile(const std::string& APath) {
  const IDriveSource::TAttached attached = FDrives.AttachImage(APath, FContext.DeepScan());
  if (!attached.Problem.empty()) {
    const QString text = QString::fromStdString(attached.Problem);
    if (MessageHook)
      MessageHook(this, text);
    else
      QMessageBox::warning(this, "Add disk image", text);
    return;
  }
  RefreshDriveTable();
  FDriveListChanged = true;
  RebuildDriveList();
  // The image's drive is the one to go on with.
  for (int i = 0; i < tvDrive->topLevelItemCount(); ++i) {
    QTreeWidgetItem* node = tvDrive->topLevelItem(i);
    if (FTable[static_cast<std::size_t>(node->data(0, Qt::UserRole).toInt())].Letter == attached.Letter)
      tvDrive->setCurrentItem(node);
  }
}

} // namespace velmoran::wizard
