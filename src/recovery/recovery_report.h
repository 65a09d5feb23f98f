// A report of what a recovery wrote, file by file, that lets a careful user
// or an examiner prove afterwards which bytes came from where: DFXML (the
// `fileobject` vocabulary of digital-forensics tools) or CSV.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_id.h"
#include "recovery/recovery_run.h"

namespace velmoran {

class TRecoveryReport final : public IRecoveryObserver {
public:
  enum class TFormat { Dfxml, Csv };
  // DFXML for a name ending in ".xml" (any case), CSV otherwise.
  static TFormat FormatFor(const std::string& APath);

  // ASource names the source (a device or an image) in the report; ANext
  // hears of every file too (null: nobody).
  TRecoveryReport(std::string ASource, IRecoveryObserver* ANext = nullptr);
  void FileDone(const TRecoveredFile& AFile) override;
  std::size_t Count() const { return FFiles.size(); }
  // The report as text.
  std::string Text(TFormat AFormat) const;
  // The same in pieces, to AWrite, without the whole text in memory.
  void Write(TFormat AFormat, const std::function<void(std::string_view)>& AWrite) const;
  // Writes it to APath (replacing a file there, never following a link at
  // the name, never over any of ASourceFiles); raises when it cannot.
  void Save(const std::string& APath, const std::vector<platform::TFileId>& ASourceFiles) const;

private:
  struct TEntry {
    std::u16string SourcePath; // the file's path on the volume
    std::string TargetPath;
    std::int64_t Record = 0;
    std::int64_t Size = 0;    // the file's size on the volume
    std::int64_t Written = 0; // bytes written (or kept as incomplete)
    TRecoveredStatus Status = TRecoveredStatus::rsWritten;
    std::string Message, Sha256;
    std::vector<TByteRun> Runs;
    std::int64_t TroubleAt = -1;
    TFileTimes Times;
    bool Found = false;
    double Overwritten = 0; // the share later files took, in percent
  };
  std::string FSource;
  IRecoveryObserver* FNext;
  std::vector<TEntry> FFiles;
};

} // namespace velmoran
