/*
 * Collects one entry per finished file, as an observer, and renders the list as CSV or DFXML.
 * FileDone first passes each file on to the next observer, then records it unless it was
 * cancelled. Write builds the text entry by entry and hands it to a callback in pieces of about 1
 * MiB. Text joins those pieces into one string. Save streams them into a temporary file in the
 * target folder and gives that file the report's name only once it is closed. The helpers above
 * format times and escape fields for both formats.
 */
#include "recovery/recovery_report.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "common/text.h"
#include "platform/exception.h"
#include "platform/target_files.h"

namespace velmoran {
namespace {

// A FILETIME as "2024-05-01T05:31:58Z" (UTC, with its 100 ns ticks when any);
// empty for 0 or a time the calendar cannot show.
std::string UtcTime(std::int64_t AFileTime) {
  if (AFileTime <= 0) return {};
  // FILETIME counts 100 ns ticks, so dividing by 10,000,000 gives whole seconds. The epoch
  // constant, divided the same way, is subtracted from them.
  const std::int64_t seconds = AFileTime / 10000000 - kUnixEpochFileTime / 10000000;
  // The remainder is the sub-second part. For a positive input it lies between 0 and 9,999,999, so
  // seven digits hold it.
  const std::int64_t ticks = AFileTime % 10000000;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Years outside 1601..9999 give the empty string, as does a time gmtime_r cannot convert, so the
  // year always prints as four digits.
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1601) return {};
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  if (ticks != 0) {
    char fraction[16];
    // A remainder of 3,456,789 ticks (for example from an input of 123,456,789) prints as
    // ".3456789". A remainder of 5 prints as ".0000005".
    std::snprintf(fraction, sizeof fraction, ".%07lld", static_cast<long long>(ticks));
    out += fraction;
  }
  return out + "Z";
}

std::string Xml(std::string_view AText) {
  std::string out;
  for (const char c : AText) {
    switch (c) {
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '&': out += "&amp;"; break;
    case '\'': out += "&apos;"; break;
    case '"': out += "&quot;"; break;
    default:
      // Control characters have no place in XML 1.0: shown as their code.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
        out += code;
      } else {
        out += c;
      }
    }
  }
  return out;
}

// One CSV field, quoted when it must be. A field that a spreadsheet would
// take for a formula (a name from the volume may begin with "=") starts
// with an apostrophe, as spreadsheets themselves mark text.
std::string Csv(std::string AText) {
  // "=SUM(A1)" becomes "'=SUM(A1)". The apostrophe is added before quoting, so it ends up inside
  // any quotes added below.
  if (!AText.empty() && std::string_view("=+-@\t\r").find(AText.front()) != std::string_view::npos)
    AText.insert(AText.begin(), '\'');
  // Only commas, quotes and line breaks force quoting. Every other field is returned as it stands.
  if (AText.find_first_of(",\"\n\r") == std::string::npos) return AText;
  std::string out = "\"";
  for (const char c : AText) {
    // Each quote is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Percent(double AValue) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", AValue);
  return text;
}


} // namespace

TRecoveryReport::TFormat TRecoveryReport::FormatFor(const std::string& APath) {
  // "Report.XML" yields ".xml" and so DFXML. A name shorter than four characters is compared
  // whole, so "xml" yields CSV.
  std::string tail = APath.size() >= 4 ? APath.substr(APath.size() - 4) : APath;
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".xml" ? TFormat::Dfxml : TFormat::Csv;
}

TRecoveryReport::TRecoveryReport(std::string ASource, IRecoveryObserver* ANext)
    : FSource(std::move(ASource)), FNext(ANext) {}

void TRecoveryReport::FileDone(const TRecoveredFile& AFile) {
  if (FNext) FNext->FileDone(AFile);
  // Cancelled files still reach the next observer above, but get no entry.
  if (AFile.Status == TRecoveredStatus::rsCancelled) return;
  // AFile.Node must be non-null and carry Data: both are dereferenced without a check.
  const TItemInfo& item = *AFile.Node->Data;
  // Paths with "/", as the file-system reports of other tools give them.
  std::u16string path = GetFullName(AFile.Node, false);
  std::replace(path.begin(), path.end(), u'\\', u'/');
  // Positional aggregate initialisation: the order must follow TEntry's fields. Bytes fills
  // Written, IsFound fills Found and OverwritePercent fills Overwritten.
  FFiles.push_back({std::move(path), AFile.TargetPath, MFTRefNumber(item.MFTNumber), item.DataSize, AFile.Bytes,
                    AFile.Status, AFile.Message, AFile.Sha256, AFile.Runs, AFile.TroubleAt, AFile.Times, item.IsFound,
                    item.OverwritePercent});
}

std::string TRecoveryReport::Text(TFormat AFormat) const {
  std::string all;
  Write(AFormat, [&](std::string_view APiece) { all += APiece; });
  return all;
}

void TRecoveryReport::Write(TFormat AFormat, const std::function<void(std::string_view)>& AWrite) const {
  // One entry at a time: a report of a million files never stands whole in
  // memory.
  std::string out;
  // After the last entry, flush can pass an empty piece if the loop has just flushed.
  const auto flush = [&] {
    AWrite(out);
    out.clear();
  };
  if (AFormat == TFormat::Csv) {
    out = "target_path,source_path,mft_record,found_by_deep_scan,size,bytes_written,status,overwritten_percent,"
          "sha256,modified,record_changed,accessed,created,trouble_at,byte_runs,message\n";
    for (const TEntry& e : FFiles) {
      std::string runs;
      // Each run is written as offset:source:length, with runs separated by spaces. A run at
      // offset 0 read from byte 1048576 for 4096 bytes gives "0:1048576:4096". A negative source
      // is written as "resident" or "hole".
      for (const TByteRun& r : e.Runs)
        runs += (runs.empty() ? "" : " ") + std::to_string(r.FileOffset) + ":" +
                (r.Resident ? std::string("resident") : r.SourceOffset < 0 ? std::string("hole")
                                                               : std::to_string(r.SourceOffset)) + ":" +
                std::to_string(r.Length);
      out += Csv(e.TargetPath) + "," + Csv(ToUtf8(e.SourcePath)) + "," + std::to_string(e.Record) + "," +
             (e.Found ? "yes" : "no") + "," + std::to_string(e.Size) + "," + std::to_string(e.Written) + "," +
             StatusName(e.Status) + "," + Percent(e.Overwritten) + "," + e.Sha256 + "," + UtcTime(e.Times.Modified) + "," +
             UtcTime(e.Times.RecordChanged) + "," + UtcTime(e.Times.Accessed) + "," + UtcTime(e.Times.Created) + "," +
             (e.TroubleAt >= 0 ? std::to_string(e.TroubleAt) : std::string()) + "," + Csv(runs) + "," +
             Csv(e.Message) + "\n";
      // 1 << 20 is 1,048,576 bytes, so the buffer holds about one entry beyond that limit.
      if (out.size() > (1 << 20)) flush();
    }
    flush();
    return;
  }
  out = "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<dfxml xmloutputversion='1.0' xmlns='http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:velmoran='https://velmoran.org/dfxml'>\n"
        "  <metadata>\n    <dc:type>Recovered files</dc:type>\n  </metadata>\n"
        "  <creator>\n    <program>velmoran</program>\n  </creator>\n"
        "  <source>\n    <image_filename>" + Xml(FSource) + "</image_filename>\n  </source>\n";
  for (const TEntry& e : FFiles) {
    out += "  <fileobject>\n    <filename>" + Xml(ToUtf8(e.SourcePath)) + "</filename>\n";
    out += "    <filesize>" + std::to_string(e.Size) + "</filesize>\n";
    // Every entry is written as unallocated.
    out += "    <alloc>0</alloc>\n";
    out += "    <inode>" + std::to_string(e.Record) + "</inode>\n";
    // Times that UtcTime renders empty (zero or out of range) are left out instead of written as
    // empty elements.
    for (const auto& [name, time] : {std::pair{"mtime", e.Times.Modified}, {"ctime", e.Times.RecordChanged},
                                     {"atime", e.Times.Accessed}, {"crtime", e.Times.Created}})
      if (const std::string t = UtcTime(time); !t.empty())
        out += std::string("    <") + name + ">" + t + "</" + name + ">\n";
    if (!e.Runs.empty()) {
      out += "    <byte_runs>\n";
      for (const TByteRun& r : e.Runs) {
        out += "      <byte_run file_offset='" + std::to_string(r.FileOffset) + "'";
        // fs_offset appears only when the run lies on the volume. Negative sources get type or
        // fill below instead.
        if (r.SourceOffset >= 0) out += " fs_offset='" + std::to_string(r.SourceOffset) + "'";
        out += " len='" + std::to_string(r.Length) + "'";
        // Bytes inside the record, or a hole that reads as zeros.
        if (r.SourceOffset < 0) out += r.Resident ? " type='resident'" : " fill='0'";
        out += "/>\n";
      }
      out += "    </byte_runs>\n";
    }
    if (!e.Sha256.empty()) out += "    <hashdigest type='sha256'>" + e.Sha256 + "</hashdigest>\n";
    out += "    <velmoran:target>" + Xml(e.TargetPath) + "</velmoran:target>\n";
    out += std::string("    <velmoran:status>") + StatusName(e.Status) + "</velmoran:status>\n";
    // Written only when it differs from the size, as with incomplete or failed files.
    if (e.Written != e.Size) out += "    <velmoran:bytes_written>" + std::to_string(e.Written) + "</velmoran:bytes_written>\n";
    if (e.Overwritten > 0)
      out += "    <velmoran:overwritten_percent>" + Percent(e.Overwritten) + "</velmoran:overwritten_percent>\n";
    if (e.TroubleAt >= 0) out += "    <velmoran:trouble_at>" + std::to_string(e.TroubleAt) + "</velmoran:trouble_at>\n";
    if (e.Found) out += "    <velmoran:found_by_deep_scan>1</velmoran:found_by_deep_scan>\n";
    if (!e.Message.empty()) out += "    <velmoran:message>" + Xml(e.Message) + "</velmoran:message>\n";
    out += "  </fileobject>\n";
    if (out.size() > (1 << 20)) flush();
  }
  // The closing tag always goes out, in the final flush, even when there are no entries.
  out += "</dfxml>\n";
  flush();
}

void TRecoveryReport::Save(const std::string& APath, const std::vector<platform::TFileId>& ASourceFiles) const {
  // Made absolute and normalised so that parent_path and filename split a path such as
  // "a/../r.xml" correctly.
  const std::filesystem::path path = std::filesystem::absolute(APath).lexically_normal();
  const std::string folderPath = path.parent_path().string();
  const std::string name = path.filename().string();
  if (!platform::IsSingleName(name)) throw Exception("The report cannot be saved as " + APath + ": that is no file name.");
  platform::TTargetFolder folder(folderPath, {}, true);
  // Files are compared by identity, not by spelling, so another path to a source file is refused
  // as well.
  if (const auto id = folder.IdOf(name))
    for (const auto& source : ASourceFiles)
      if (*id == source) throw Exception("The report cannot be saved as " + APath + ": that is the volume being read.");
  // Written under a temporary name first: a failure leaves any report of
  // before as it was.
  std::string temporary;
  // CreateTemporary stores the chosen temporary name in temporary, which is needed for the rename
  // and for the cleanup.
  platform::TTargetFile file = folder.CreateTemporary(temporary, path.string());
  try {
    // The format comes from the normalised file name, so "x.XML" gives DFXML.
    Write(FormatFor(name), [&](std::string_view APiece) { file.Write(APiece.data(), APiece.size()); });
    file.Close();
    folder.Rename(temporary, name, /*AReplace=*/true);
  } catch (...) {
    folder.Remove(temporary);
    throw;
  }
}

} // namespace velmoran
