// The command line's view of the progress service: a one-line bar on
// standard error when it is a terminal (title, percentage, elapsed and
// remaining time), warnings and errors always, and Ctrl-C turned into a
// cancel of the running level.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "progress/progress_ex.h"

namespace velmoran::cli {

class TTerminalProgressView final : public IProgressExView {
public:
  // ADetails: also print detail messages (warnings and errors always,
  // information on a terminal); off when a log view prints them.
  explicit TTerminalProgressView(std::FILE* AOut = stderr, bool ADetails = true);
  void AddItem(IProgressExInfo& AInfo) override;
  void UpdateItem(IProgressExInfo& AInfo) override;
  void CloseItem(IProgressExInfo& AInfo) override;
  void Detail(IProgressExInfo& AInfo, const std::string& AMessage, TProgressDetailStatus AStatus) override;

  // Ctrl-C (and SIGTERM, SIGHUP) sets a flag that the view turns into a
  // cancel at its next call; a second one removes the unfinished file and
  // ends the program at once.
  static void InstallInterruptHandler();
  static bool Interrupted();
  // 128 + the signal that interrupted the run (130 for Ctrl-C).
  static int InterruptedExitCode();

  // Warnings and errors reported while the view was registered.
  std::int64_t Problems() const { return FProblems; }
  // Whether the view prints details itself (off once a log prints them).
  void SetDetails(bool ADetails) { FDetails = ADetails; }
  // Quiet: no bar, and of the details only errors.
  void SetQuiet(bool AQuiet) { FQuiet = AQuiet; }
  // Prints a line on AStream (standard output or error) with the bar out of
  // the way: the bar is cleared first and drawn again below the line, so
  // the two never share a line of the terminal.
  void Print(std::FILE* AStream, const std::string& ALine);

private:
  void CheckInterrupt(IProgressExInfo& AInfo);
  void Draw(IProgressExInfo& AInfo, bool AForce);
  void ClearLine();
  int Width(); // the terminal's columns

  std::FILE* FOut;
  bool FTerminal;
  bool FDetails;
  bool FLineShown = false;
  bool FQuiet = false;
  int FWidth = 0;
  std::string FLastText; // the bar as last drawn
  std::int64_t FProblems = 0;
  std::chrono::steady_clock::time_point FLastDraw{};
};

} // namespace velmoran::cli
