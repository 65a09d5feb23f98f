// The second page: the local NTFS volume to recover from, from the drive
// table, rebuilt when a device arrives or goes away.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <array>
#include <functional>

#include "platform/volumes.h"
#include "recovery/recovery_context.h"
#include "wizard/wizard.h"

namespace velmoran::wizard {

using platform::TVolumeInformationRecord;

// Where the page's drives come from: the machine (the drive table) or, in
// tests, a fake.
class IDriveSource {
public:
  virtual ~IDriveSource() = default;
  // The volumes of the machine now, with their letters.
  virtual std::vector<TVolumeInformationRecord> ReadVolumes() = 0;
  // What attaching an image came to: the letter of its (first) NTFS
  // volume, which may be one attached before, or why there is none.
  struct TAttached {
    char Letter = 0;
    std::string Problem;
  };
  // Attaches an image file's NTFS volumes under free letters; with AWhole
  // (a search for lost files), an image without any as one drive.
  virtual TAttached AttachImage(const std::string& APath, bool AWhole) = 0;
};

// The drive table of the machine, its letters kept in the data folder.
class TMachineDrives final : public IDriveSource {
public:
  std::vector<TVolumeInformationRecord> ReadVolumes() override;
  TAttached AttachImage(const std::string& APath, bool AWhole) override;
};

// Posts a device event to a window whenever the list of block devices
// changes: /proc/partitions is looked at twice a second, which sees plugged
// disks and loop devices with or without a udev daemon.
class TDriveWatcher final : public QObject {
  Q_OBJECT
public:
  explicit TDriveWatcher(QObject* AWindow, const QString& APartitions = "/proc/partitions");

private:
  void Poll();
  QObject* FWindow;
  QString FPath;
  QByteArray FLast;
  QTimer FTimer;
};

class TSelectSourceDrivePage final : public TWizardPage {
  Q_OBJECT
public:
  // AStateFile: "history.ini" in the data folder.
  TSelectSourceDrivePage(ISupportSourceDrive& AContext, IDriveSource& ADrives, std::string AStateFile);

  QString GetTitle() override { return "Select source disk"; }
  QString GetDescription() override { return "Selection of disk where deleted files placed"; }
  void WizardRun(IWizardApplication* AApp) override;
  void WizardStop(IWizardApplication* AApp) override;
  void PageAfterEnter(bool AForward) override;
  void PageBeforeExit(bool AForward, bool& AllowExit) override;
  bool GetAllowNext() override { return tvDrive->currentItem() != nullptr; }
  bool NeedToListenMessages() override { return true; }
  void ListenWizardMessage(TWizardMessage& AMessage) override;

  // Reads the drive table again: 26 entries, only C to Z filled, network
  // drives never offered.
  void RefreshDriveTable();
  static QString GetDriveCaption(const TVolumeInformationRecord& AEntry);
  void RebuildDriveList();
  const std::array<TVolumeInformationRecord, 26>& Table() const { return FTable; }

  bool FDriveListChanged = true;

  // What "Add disk image..." does once a file is chosen: the image's drive
  // is selected, or a message says why there is none.
  void AttachImageFile(const std::string& APath);
  // Shows a message box; tests put their own in its place.
  static std::function<void(QWidget*, const QString&)> MessageHook;

private:
  // The page's widgets (each named like its field).
  QLabel* lblDriveCaption;
  QTreeWidget* tvDrive;
  QPushButton* btnAddImage;
  QCheckBox* chkDeepScan;
  void AddImage();
  ISupportSourceDrive& FContext;
  IDriveSource& FDrives;
  std::string FStateFile;
  std::array<TVolumeInformationRecord, 26> FTable{};
};

} // namespace velmoran::wizard
