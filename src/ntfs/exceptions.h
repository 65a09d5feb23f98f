// Exceptions of the NTFS engine: structural errors of the file system, and
// errors of the drive that holds it.
#pragma once

#include "platform/exception.h"

namespace velmoran {

class FSError : public Exception {
public:
  using Exception::Exception;
};

// Errors of the drive; raised only as one of the classes below.
class CustomDriveException : public FSError {
public:
  using FSError::FSError;
};

class NoDriveException : public CustomDriveException {
public:
  NoDriveException() : CustomDriveException("Drive is not available.") {}
  using CustomDriveException::CustomDriveException;
};

} // namespace velmoran
