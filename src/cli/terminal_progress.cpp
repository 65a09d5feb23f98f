#include "cli/terminal_progress.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "cli/names.h"
#include "platform/target_files.h"

namespace velmoran::cli {
namespace {

std::atomic<int> gSignal{0};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnInterrupt(int ASignal) {
  int none = 0;
  if (gSignal.compare_exchange_strong(none, ASignal)) return; // the first: cancel, and clean up on the way out
  // A second one ends the program at once (a read that hangs on a failing
  // disk), still without leaving a half-written file behind.
  platform::RemoveUnfinishedFiles();
  std::signal(ASignal, SIG_DFL);
  std::raise(ASignal);
}

std::string Clock(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return buf;
}

} // namespace

TTerminalProgressView::TTerminalProgressView(std::FILE* AOut, bool ADetails)
    : FOut(AOut), FTerminal(::isatty(::fileno(AOut)) == 1), FDetails(ADetails) {}

void TTerminalProgressView::InstallInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (const int signal : kEndingSignals) {
    // A signal ignored by whoever started us (nohup) stays ignored.
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &sa, nullptr);
  }
}

bool TTerminalProgressView::Interrupted() { return gSignal.load() != 0; }

int TTerminalProgressView::InterruptedExitCode() { return 128 + (gSignal.load() != 0 ? gSignal.load() : SIGINT); }

void TTerminalProgressView::CheckInterrupt(IProgressExInfo& AInfo) {
  if (gSignal.load() != 0 && !AInfo.IsCanceled()) AInfo.Cancel();
}

void TTerminalProgressView::ClearLine() {
  if (FTerminal && FLineShown) {
    std::fputs("\r\033[K", FOut);
    FLineShown = false;
  }
}

void TTerminalProgressView::Draw(IProgressExInfo& AInfo, bool AForce) {
  if (!FTerminal) return;
  const auto now = std::chrono::steady_clock::now();
  if (!AForce && now - FLastDraw < std::chrono::milliseconds(100)) return;
  FLastDraw = now;
  const double percent = std::min(std::max(AInfo.GetProgress(), 0.0), 100.0);
  const int width = 24;
  const int filled = static_cast<int>(percent / 100.0 * width);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '-');
  const std::int64_t left = AInfo.GetEstimatedSeconds() - AInfo.GetElapsedSeconds();
  char text[512];
  std::snprintf(text, sizeof text, "%s [%s] %5.1f%%  %s elapsed, %s left", TerminalText(AInfo.GetTitle()).c_str(), bar.c_str(),
                percent, Clock(AInfo.GetElapsedSeconds()).c_str(), Clock(left).c_str());
  FLastText = text;
  std::fprintf(FOut, "\r\033[K%s", FLastText.c_str());
  std::fflush(FOut);
  FLineShown = true;
}

void TTerminalProgressView::AddItem(IProgressExInfo& AInfo) {
  CheckInterrupt(AInfo);
  // Thousands of small files open a level each: the bar follows at most
  // ten times a second.
  Draw(AInfo, AInfo.GetLevel() == 0);
}

void TTerminalProgressView::UpdateItem(IProgressExInfo& AInfo) {
  CheckInterrupt(AInfo);
  Draw(AInfo, false);
}

void TTerminalProgressView::CloseItem(IProgressExInfo& AInfo) {
  CheckInterrupt(AInfo);
  ClearLine();
  FLastText.clear();
}

void TTerminalProgressView::Print(std::FILE* AStream, const std::string& ALine) {
  const bool redraw = FLineShown;
  ClearLine();
  std::fputs(TerminalText(ALine).c_str(), AStream);
  std::fputc('\n', AStream);
  std::fflush(AStream);
  if (redraw && FTerminal && !FLastText.empty()) {
    std::fprintf(FOut, "\r\033[K%s", FLastText.c_str());
    std::fflush(FOut);
    FLineShown = true;
  }
}

void TTerminalProgressView::Detail(IProgressExInfo& AInfo, const std::string& AMessage, TProgressDetailStatus AStatus) {
  CheckInterrupt(AInfo);
  if (AStatus != pdsInformation) ++FProblems;
  if (!FDetails || (AStatus == pdsInformation && !FTerminal)) {
    if (FTerminal && FLineShown) ClearLine();
    return;
  }
  const char* prefix = AStatus == pdsError ? "error: " : AStatus == pdsWarning ? "warning: " : "";
  Print(FOut, prefix + AMessage);
}

} // namespace velmoran::cli
