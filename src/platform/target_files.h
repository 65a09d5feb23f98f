// Files below a target directory, made without ever following a symbolic
// link inside it: each folder level is opened relative to the one above with
// O_NOFOLLOW, and files are created relative to their folder, exclusively
// when asked. Names must already be single, valid components.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_id.h"

namespace velmoran::platform {

// An open file for writing; closed with the object.
class TTargetFile {
public:
  TTargetFile(int AFd, std::string APath) : FFd(AFd), FPath(std::move(APath)) {}
  ~TTargetFile();
  TTargetFile(TTargetFile&& other) noexcept : FFd(other.FFd), FPath(std::move(other.FPath)) { other.FFd = -1; }
  TTargetFile(const TTargetFile&) = delete;
  TTargetFile& operator=(const TTargetFile&) = delete;
  // Writes every byte or raises an exception naming the file and the cause.
  void Write(const void* AData, std::size_t ASize);
  // The same at a position (the file's offset is left alone).
  void WriteAt(const void* AData, std::size_t ASize, std::int64_t APos);
  int Fd() const { return FFd; }
  // What the file is, whatever name it gets.
  std::optional<TFileId> Id() const;
  // Cuts the file to ASize bytes.
  void Truncate(std::int64_t ASize);
  // Closes the file, raising when the system reports a late write error.
  void Close();
  // Sets an extended attribute of the file; 0, or the system's error
  // number (ENOTSUP where the file system keeps no such attribute, E2BIG or
  // ENOSPC where the value does not fit).
  int SetAttribute(const std::string& AKey, const void* AValue, std::size_t ASize) noexcept;
  // Reads one into ADest; its size, or -1 with errno set.
  long GetAttribute(const std::string& AKey, void* ADest, std::size_t ASize) const noexcept;

private:
  int FFd;
  std::string FPath;
};

// Whether a name joined below a folder stays in it: one real name, not
// empty, "." or "..", without "/" or NUL. The one rule every name that comes
// from outside (a volume, a server) passes before a file is made.
bool IsSingleName(std::string_view AName);

// Removes the hidden files and placeholders of writes under way; safe in a
// signal handler, for a program that is about to end at once.
void RemoveUnfinishedFiles() noexcept;

class TTargetFolder {
public:
  // Whether unnamed files may be used where the file system makes them
  // (on by default; off makes every file system take the named way).
  static void SetUnnamedFilesAllowed(bool AValue);

  // Opens the target directory (creating it and its missing parents) and
  // then each component below it, creating missing ones when ACreate is set.
  // Raises an exception naming the folder when a level cannot be made or
  // opened, or is a symbolic link. With ACreate unset, a missing level gives
  // a folder for which Exists answers false.
  TTargetFolder(const std::string& ARoot, const std::vector<std::string>& AComponents, bool ACreate);
  ~TTargetFolder();
  // The folder AName in this one, made when missing if ACreate is set and
  // AKnown is not (the caller made it before); as the constructor does for
  // each level.
  std::unique_ptr<TTargetFolder> Child(const std::string& AName, bool ACreate, bool AKnown) const;
  TTargetFolder(const TTargetFolder&) = delete;
  TTargetFolder& operator=(const TTargetFolder&) = delete;

  // Whether an entry of that name exists (links are not followed).
  bool Exists(const std::string& AName) const;
  // What the entry of that name is (links are not followed); nullopt when
  // there is none, or it is neither a regular file nor a block device.
  std::optional<TFileId> IdOf(const std::string& AName) const;
  // Creates the file; AExclusive fails with AAlreadyExists set when any
  // entry of that name exists; otherwise an existing file is truncated. A
  // symbolic link at the name is never followed. AUnfinished marks a
  // placeholder: RemoveUnfinishedFiles removes it until Rename or Remove
  // is done with it.
  TTargetFile Create(const std::string& AName, bool AExclusive, bool& AAlreadyExists,
                     bool AUnfinished = false) const;
  // Creates a file without a name in this folder (O_TMPFILE): it vanishes
  // unless Link names it. nullopt where the file system cannot make one.
  std::optional<TTargetFile> CreateUnnamed(const std::string& APathForMessages) const;
  // Names an unnamed file, exclusively: false when the name exists. Raises
  // on any other failure.
  bool Link(const TTargetFile& AFile, const std::string& AName) const;
  // Creates a new file under a fresh hidden name in this folder, for data
  // that gets its real name only once complete; AName receives the name.
  // APathForMessages names the file in error messages.
  TTargetFile CreateTemporary(std::string& AName, const std::string& APathForMessages) const;
  // Gives AFrom the name ATo; with AReplace unset fails (false) when ATo
  // exists. Raises on any other failure.
  bool Rename(const std::string& AFrom, const std::string& ATo, bool AReplace) const;
  // Sets a file's access and modification times (ns since 1970, UTC).
  // Raises on failure.
  void SetTimes(const std::string& AName, std::int64_t AAccessNs, std::int64_t AModifiedNs) const;
  // Opens an existing regular file of this folder to set its attributes
  // (a symbolic link at the name is never followed). Raises on failure.
  TTargetFile OpenExisting(const std::string& AName) const;
  // Removes a file of this folder; failures are ignored.
  void Remove(const std::string& AName) const noexcept;
  const std::string& Path() const { return FPath; }

private:
  TTargetFolder() = default;
  bool RenameEntry(const std::string& AFrom, const std::string& ATo, bool AReplace) const;
  int FFd = -1;
  std::string FPath;
  mutable bool FNoUnnamed = false;        // the file system refused O_TMPFILE once
  mutable bool FNoEmptyPathLink = false;  // linkat(AT_EMPTY_PATH) was refused once
};

} // namespace velmoran::platform
