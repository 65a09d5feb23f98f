/*
 * Maps a CSIDL number to a Linux path, choosing one of three sources for each number: an XDG base
 * directory, a user directory read from user-dirs.dirs, or a fixed system path. The base
 * directories come from an environment variable when it holds an absolute path, else from a fixed
 * folder below the home folder. Trailing slashes are stripped before the path is returned, and
 * numbers that are not listed give an empty string.
 */
#include "platform/special_folders.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace velmoran::platform {
namespace {

// Only an absolute value counts: an unset variable, an empty one or a relative one such as
// XDG_CONFIG_HOME=config gives "", so Or picks the fallback below the home folder.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

// HOME wins when set and not empty, then the password entry of the real user id, then "/", so
// callers never get an empty string.
std::string Home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string Or(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

// For example, with XDG_CONFIG_HOME unset and HOME=/home/u, ConfigHome gives "/home/u/.config".
std::string ConfigHome() { return Or(Env("XDG_CONFIG_HOME"), Home() + "/.config"); }
std::string DataHome() { return Or(Env("XDG_DATA_HOME"), Home() + "/.local/share"); }
std::string CacheHome() { return Or(Env("XDG_CACHE_HOME"), Home() + "/.cache"); }
std::string StateHome() { return Or(Env("XDG_STATE_HOME"), Home() + "/.local/state"); }

// A user directory from user-dirs.dirs (XDG_DOCUMENTS_DIR="$HOME/Documents").
std::string UserDir(const std::string& key, const std::string& fallback) {
  // The file is read again on every call; when it cannot be opened, the loop reads nothing and the
  // fallback below the home folder is returned.
  std::ifstream in(ConfigHome() + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test, so only lines starting exactly with the key and "="
    // count; an indented or commented line is skipped.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    // One pair of surrounding double quotes is stripped; other shell quoting is kept as it is.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // A value that is neither absolute nor based on "$HOME" is skipped and the search goes on; the
    // first absolute value wins.
    if (v.rfind("$HOME", 0) == 0) v = Home() + v.substr(5);
    if (!v.empty() && v.front() == '/') return v;
  }
  return Home() + "/" + fallback;
}

// "/home/u" gives "/home"; "/u", with its slash at 0, or a path without any slash gives "/".
std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

// The loop after the switch removes trailing slashes but keeps a lone "/": HOME="/home/u/" gives
// "/home/u", and a home of "/" stays "/".
std::string SpecialFolderPath(std::uint16_t ACsidl) {
  std::string path;
  switch (ACsidl) {
  case 0x00: case 0x10: path = UserDir("XDG_DESKTOP_DIR", "Desktop"); break;          // DESKTOP, DESKTOPDIRECTORY
  case 0x05: case 0x0c: path = UserDir("XDG_DOCUMENTS_DIR", "Documents"); break;      // PERSONAL, MYDOCUMENTS
  case 0x0d: path = UserDir("XDG_MUSIC_DIR", "Music"); break;                         // MYMUSIC
  case 0x27: path = UserDir("XDG_PICTURES_DIR", "Pictures"); break;                   // MYPICTURES
  case 0x0e: path = UserDir("XDG_VIDEOS_DIR", "Videos"); break;                       // MYVIDEO
  case 0x15: path = UserDir("XDG_TEMPLATES_DIR", "Templates"); break;                 // TEMPLATES
  case 0x2e: case 0x35: case 0x36: case 0x37: path = UserDir("XDG_PUBLICSHARE_DIR", "Public"); break; // COMMON_*
  case 0x1a: path = ConfigHome(); break;                                              // APPDATA
  case 0x1c: path = DataHome(); break;                                                // LOCAL_APPDATA
  case 0x20: path = CacheHome(); break;                                               // INTERNET_CACHE
  case 0x22: path = StateHome(); break;                                               // HISTORY
  case 0x21: path = DataHome() + "/cookies"; break;                                   // COOKIES
  case 0x06: path = DataHome() + "/favorites"; break;                                 // FAVORITES
  case 0x08: path = DataHome() + "/recent"; break;                                    // RECENT
  case 0x09: path = DataHome() + "/sendto"; break;                                    // SENDTO
  case 0x13: path = DataHome() + "/nethood"; break;                                   // NETHOOD
  case 0x1b: path = DataHome() + "/printhood"; break;                                 // PRINTHOOD
  case 0x3b: path = CacheHome() + "/cdburn"; break;                                   // CDBURN_AREA
  case 0x02: case 0x0b: case 0x30: path = DataHome() + "/applications"; break;        // PROGRAMS, STARTMENU, ADMINTOOLS
  case 0x07: case 0x1d: path = ConfigHome() + "/autostart"; break;                    // STARTUP, ALTSTARTUP
  case 0x17: case 0x16: case 0x2f: path = "/usr/share/applications"; break;           // COMMON_PROGRAMS, _STARTMENU, _ADMINTOOLS
  case 0x18: case 0x1e: path = "/etc/xdg/autostart"; break;                           // COMMON_STARTUP, _ALTSTARTUP
  case 0x19: path = "/usr/share/desktop-directories"; break;                          // COMMON_DESKTOPDIRECTORY
  case 0x1f: path = "/usr/share/favorites"; break;                                    // COMMON_FAVORITES
  case 0x2d: path = "/usr/share/templates"; break;                                    // COMMON_TEMPLATES
  case 0x23: path = "/usr/local/share"; break;                                        // COMMON_APPDATA
  case 0x14: path = "/usr/share/fonts"; break;                                        // FONTS
  case 0x28: path = Home(); break;                                                    // PROFILE
  case 0x3e: path = Parent(Home()); break;                                            // PROFILES
  case 0x26: path = "/opt"; break;                                                    // PROGRAM_FILES
  case 0x2b: path = "/usr/lib"; break;                                                // PROGRAM_FILES_COMMON
  case 0x25: path = "/usr/lib"; break;                                                // SYSTEM
  case 0x24: path = "/usr"; break;                                                    // WINDOWS
  default: return {};                                                                 // virtual folders
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

} // namespace velmoran::platform
