// The plain exception of the system: a fixed message text, shown to the user
// as it stands. More specific failures derive from it.
#pragma once

#include <stdexcept>
#include <string>

namespace velmoran {

class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& AMessage) : std::runtime_error(AMessage) {}
  std::string Message() const { return what(); }
};

} // namespace velmoran
