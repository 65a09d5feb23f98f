// Test entry point: runs the tests, then fails the run if any engine buffer
// is still allocated, so every test process doubles as a leak check.
#include <cstdio>
#include <gtest/gtest.h>

#include "ntfs/memory_ex.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const auto leaked = velmoran::MemoryEx::AllocatedBytes();
  if (leaked != 0) {
    std::fprintf(stderr, "Memory leak: %lld bytes of engine memory still allocated\n",
                 static_cast<long long>(leaked));
    return 1;
  }
  return rc;
}
