// The commands of the velmoran command line.
#pragma once

#include <string>
#include <vector>

namespace velmoran::cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

int RunScan(const std::vector<std::string>& AArgs);
int RunRecover(const std::vector<std::string>& AArgs);
int RunDrives(const std::vector<std::string>& AArgs);
int RunVolumes(const std::vector<std::string>& AArgs);
// The file that keeps each volume's drive letter across runs.
std::string DrivesMapPath();

// Raised for a command line that cannot be understood; main prints the
// message with a pointer to --help and exits with kExitUsage.
struct TUsageError {
  std::string Message;
};

} // namespace velmoran::cli
