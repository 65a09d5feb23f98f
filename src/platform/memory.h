// Memory the process no longer uses, handed back to the system.
#pragma once

namespace velmoran::platform {

// Returns the free parts of the heap to the system, so that a large
// structure that was just freed does not stay in the process's resident size
// while the next one is built.
void ReturnFreeMemory() noexcept;

} // namespace velmoran::platform
