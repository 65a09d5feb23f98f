/*
 * Holds the context's settings, its busy guard and its reset. Settings are saved to and read back
 * from an ini file, and any value read back that is out of range is replaced. Clear and TBusyScope
 * share FBusy: while a scope lives, Clear and any second scope raise EBusy. DoClear empties the
 * tree before the scan result because the tree's nodes point into the scan's items.
 */
#include "recovery/recovery_context.h"

#include <cstdio>

#include "platform/ascii.h"
#include "platform/paths.h"

namespace velmoran {
namespace {

constexpr char kDelimiter = '/';

} // namespace

TNTFSRecoveryContext::TNTFSRecoveryContext() = default;

// Calls DoClear directly rather than Clear, so the busy check and its EBusy are skipped while
// destroying.
TNTFSRecoveryContext::~TNTFSRecoveryContext() { DoClear(); }

TNTFSRecoveryContext::TBusyScope::TBusyScope(TNTFSRecoveryContext& AContext) : FContext(AContext) {
  // If this raises, the scope is never built and its destructor never runs, so the running scope's
  // flag stays set.
  if (FContext.FBusy) throw EBusy("A scan or a recovery is running; wait for it to end or cancel it first.");
  FContext.FBusy = true;
}

void TNTFSRecoveryContext::Clear() {
  if (FBusy) throw EBusy("A scan or a recovery is running; wait for it to end or cancel it first.");
  DoClear();
}

void TNTFSRecoveryContext::DoClear() {
  FTree.Clear(); // first: its nodes point into the items
  FScan = TScanResult();
  FContentKinds.clear();
}

void TNTFSRecoveryContext::SetTargetDir(const std::string& Value) {
  FTargetDir = Value;
  // Ensures exactly one trailing '/' is added when missing: "D:/out" becomes "D:/out/", and an
  // empty value becomes "/".
  if (FTargetDir.empty() || FTargetDir.back() != kDelimiter) FTargetDir += kDelimiter;
}

bool TNTFSRecoveryContext::TargetDirIsValid(const std::string& Value) const {
  // The drives are compared in upper case, so "d:" and "D:" count as the same drive and make the
  // folder invalid.
  return platform::AsciiUpper(platform::DriveOfPath(Value)) != platform::AsciiUpper(platform::DriveOfPath(FSourceDrive));
}

void TNTFSRecoveryContext::StoreState(platform::TIniFile& AIniFile) const {
  AIniFile.WriteString("Source", "Drive", FSourceDrive);
  AIniFile.WriteString("Target", "Dir", FTargetDir);
  AIniFile.WriteInteger("Target", "Mode", FRestoreMode);
  AIniFile.WriteInteger("Target", "ResolveConflict", FResolveConflictMode);
  AIniFile.WriteInteger("Target", "KeepDates", FKeepTimes ? 1 : 0);
  AIniFile.WriteInteger("Target", "Streams", static_cast<int>(FStreams));
}

void TNTFSRecoveryContext::RestoreState(const platform::TIniFile& AIniFile) {
  FSourceDrive = AIniFile.ReadString("Source", "Drive", "c:\\");
  FTargetDir = AIniFile.ReadString("Target", "Dir", "");
  // A hand-edited file may hold anything: values out of range give the defaults.
  const long long mode = AIniFile.ReadInteger("Target", "Mode", 0);
  // Any stored value other than rmFlat, such as 5, gives rmTree.
  FRestoreMode = mode == rmFlat ? rmFlat : rmTree;
  const long long conflict = AIniFile.ReadInteger("Target", "ResolveConflict", 1);
  FResolveConflictMode = conflict >= rcmOvewrite && conflict <= rcmDontSave
                             ? static_cast<TResolveConflictMode>(conflict)
                             : rcmRename;
  FKeepTimes = AIniFile.ReadInteger("Target", "KeepDates", 1) != 0;
  const long long streams = AIniFile.ReadInteger("Target", "Streams", 0);
  // Only 0, 1 and 2 are accepted; 7 gives TStreamsMode::Xattr.
  FStreams = streams >= 0 && streams <= 2 ? static_cast<TStreamsMode>(streams) : TStreamsMode::Xattr;
}

void TNTFSRecoveryContext::ShowMessage(const std::string& AText) {
  // With no messages interface set, the text goes to stderr on a line of its own.
  if (FMessages)
    FMessages->ShowMessage(AText);
  else
    std::fprintf(stderr, "%s\n", AText.c_str());
}

} // namespace velmoran
