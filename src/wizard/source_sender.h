// Sending files to technical support: packed into ZIP archives in the
// user's temporary folder (one archive per item of a packet) and handed with
// a subject and a body to the user's mail program (xdg-email), which shows
// the message before it goes out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/exception.h"

struct zip;

namespace velmoran {

// A failure of the mail system: "MAPI Error: (code) "description"".
class EMailError : public Exception {
public:
  EMailError(int ACode, const std::string& ADescription);
  int Code() const { return FCode; }

private:
  int FCode;
};

class TSendSourceItem {
public:
  explicit TSendSourceItem(std::string AName) : FName(std::move(AName)) {}
  // An archive left open (an update never ended) goes, and so does its file.
  ~TSendSourceItem();
  TSendSourceItem(const TSendSourceItem&) = delete;
  TSendSourceItem& operator=(const TSendSourceItem&) = delete;

  // Stored under its bare file name.
  void AddFile(const std::string& AFileName);
  // Every file of the folder whose name matches the mask (without regard
  // to case), stored relative to the folder.
  void AddFiles(const std::string& ADir, const std::string& AFileMask);
  // The outermost BeginUpdate makes the archive anew; the matching
  // EndUpdate writes it.
  void BeginUpdate();
  void EndUpdate();
  const std::string& GetFileName() const { return FName; }
  int UpdateCounter() const { return FUpdateCounter; }

private:
  void Add(const std::string& AText, const std::string& ADir, const std::string& AFileMask);
  int FUpdateCounter = 0;
  std::string FName;
  zip* FArchive = nullptr;
  std::vector<std::string> FPending; // names added in this update, for the progress
};

class TSendSourcePacket {
public:
  TSendSourcePacket();
  // The item's archive is the temporary folder + AName + ".zip".
  TSendSourceItem& AddItem(const std::string& AName);
  void Clear() { FItems.clear(); }
  int GetItemCount() const { return static_cast<int>(FItems.size()); }
  TSendSourceItem& GetItem(int i) { return *FItems.at(static_cast<std::size_t>(i)); }
  const std::string& TempPath() const { return FTempPath; }

private:
  std::string FTempPath; // ends in "/"
  std::vector<std::unique_ptr<TSendSourceItem>> FItems;
};

class SourceSender {
public:
  static std::unique_ptr<TSendSourcePacket> CreatePacket() { return std::make_unique<TSendSourcePacket>(); }
  // One message to AEMail (empty: the person fills in the recipient) with
  // every item's archive attached. False without doing anything for a
  // packet without items; raises EMailError when the mail program cannot
  // take the message.
  static bool SendPacket(TSendSourcePacket& APacket, const std::string& AEMail, const std::string& ASubject,
                         const std::string& ABody);
};

} // namespace velmoran
