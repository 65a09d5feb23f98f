/*
 * Asks the UDisks2 service over the system bus to open a block device, and returns a private
 * duplicate of the descriptor it replies with. libsystemd's bus functions are looked up once, at
 * run time; when the library or any one of those functions is missing, every call reports that the
 * bus cannot be reached. Each call opens its own connection and makes one OpenDevice call on the
 * device's object path. It frees the error, the reply and the connection before returning either a
 * descriptor or an error text.
 */
#include "platform/udisks.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <type_traits>
#include <unistd.h>

namespace velmoran::platform {
namespace {

// UDisks2 names a device "/dev/sdb1" as ".../block_devices/sdb1", with
// bytes outside [A-Za-z0-9] written as _XX.
std::string ObjectPath(const std::string& APath) {
  // Only the last path component is used: "/dev/sdb1" gives "sdb1", and "/dev/mapper/x" gives "x".
  const auto slash = APath.rfind('/');
  const std::string name = slash == std::string::npos ? APath : APath.substr(slash + 1);
  std::string out = "/org/freedesktop/UDisks2/block_devices/";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // Any other byte becomes "_" and two lower-case hex digits, so "dm-0" gives "dm_2d0".
      std::snprintf(buf, sizeof buf, "_%02x", c);
      out += buf;
    }
  }
  return out;
}

// libsystemd's bus client, loaded the first time a device has to be asked
// for: most runs never need it, and linked it brings six more libraries into
// every process.
struct TSdBus {
  decltype(&sd_bus_open_system) open_system = nullptr;
  decltype(&sd_bus_call_method) call_method = nullptr;
  decltype(&sd_bus_message_read) message_read = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;

  static const TSdBus* Get() {
    // The library is loaded once, on the first call. Load clears every pointer when one symbol is
    // missing, so one pointer being set shows all six are set.
    static const TSdBus library = Load();
    return library.flush_close_unref ? &library : nullptr;
  }

private:
  static TSdBus Load() {
    TSdBus b;
    // The handle is never closed, so the resolved pointers stay valid for as long as the process
    // runs.
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return b;
    auto symbol = [handle](auto& AFunction, const char* AName) {
      // Each member is taken by reference, and dlsym's result is cast to that member's own
      // function pointer type.
      AFunction = reinterpret_cast<std::remove_reference_t<decltype(AFunction)>>(::dlsym(handle, AName));
      return AFunction != nullptr;
    };
    if (!(symbol(b.open_system, "sd_bus_open_system") && symbol(b.call_method, "sd_bus_call_method") &&
          symbol(b.message_read, "sd_bus_message_read") && symbol(b.error_free, "sd_bus_error_free") &&
          symbol(b.message_unref, "sd_bus_message_unref") && symbol(b.flush_close_unref, "sd_bus_flush_close_unref")))
      b = TSdBus{};
    return b;
  }
};

} // namespace

TUDisksResult OpenThroughUDisks(const std::string& APath) {
  TUDisksResult result;
  const TSdBus* sd = TSdBus::Get();
  if (!sd) {
    result.Error = "the system bus cannot be reached (libsystemd is not installed)";
    return result;
  }
  sd_bus* bus = nullptr;
  if (sd->open_system(&bus) < 0 || !bus) {
    result.Error = "the system bus cannot be reached (no UDisks2 to ask)";
    return result;
  }
  sd_bus_error error{}; // empty: no name, no message
  sd_bus_message* reply = nullptr;
  // The interactive-authorization option lets polkit ask the person.
  const int r = sd->call_method(bus, "org.freedesktop.UDisks2", ObjectPath(APath).c_str(),
                                   "org.freedesktop.UDisks2.Block", "OpenDevice", &error, &reply, "sa{sv}", "r", 1,
                                   "auth.no_user_interaction", "b", 0);
  // The D-Bus error name picks the text: a refused authorization, an unknown service or object, or
  // else the service's own message, with strerror of the negative return when there is none.
  if (r < 0) {
    const std::string name = error.name ? error.name : "";
    if (name.find("NotAuthorized") != std::string::npos || name.find("AccessDenied") != std::string::npos)
      result.Error = "reading it was not authorized";
    else if (name.find("ServiceUnknown") != std::string::npos || name.find("UnknownObject") != std::string::npos ||
             name.find("NameHasNoOwner") != std::string::npos)
      result.Error = "UDisks2 does not know it";
    else
      result.Error = std::string("UDisks2 could not open it: ") + (error.message ? error.message : std::strerror(-r));
  } else {
    int fd = -1;
    // "h" reads a Unix descriptor. The copy is made with F_DUPFD_CLOEXEC at 3 or above, so it
    // outlives message_unref and is not inherited across exec.
    if (sd->message_read(reply, "h", &fd) >= 0 && fd >= 0) {
      // The message owns its descriptor: ours is a duplicate.
      result.Fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (result.Fd < 0) result.Error = std::string("the descriptor could not be kept: ") + std::strerror(errno);
    } else {
      result.Error = "UDisks2 gave no descriptor";
    }
  }
  // The error, the reply and the connection are freed on every path, failed calls included.
  sd->error_free(&error);
  sd->message_unref(reply);
  sd->flush_close_unref(bus);
  return result;
}

} // namespace velmoran::platform
