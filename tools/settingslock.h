// One owner per box: whoever runs the box (an in-process command, or the service) holds an
// exclusive lock tied to the device's settings file for its whole life, so that two runs never
// load the same settings and each write back its own copy over the other's.
#pragma once

#include <string>

#include "platform/ntstatus.h"

namespace vorska {

class SettingsLock {
 public:
  SettingsLock() = default;
  ~SettingsLock();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  // The file beside the settings file that carries the lock and its holder's process id while
  // the lock is held. The settings file itself cannot carry it: every save replaces it by a
  // rename. (Where the directory takes no new file, the settings file does carry it.)
  static std::string LockFileName(const std::string& settingsFile);

  // Takes the lock for `settingsFile`. Without `wait` it does not block: STATUS_DEVICE_BUSY
  // when another holder has it, with *holder its process id (0: not known). With `wait` it
  // waits until the holder lets go or an interrupt asks the program to stop (then
  // STATUS_CANCELLED). A lock that cannot be made (a directory the user cannot write) fails
  // with the file's status and *why naming it.
  NTSTATUS Acquire(const std::string& settingsFile, bool wait, long* holder, std::string* why);
  void Release();
  bool Held() const { return fd_ >= 0; }

  // The one-line reason a second run gives when the box is held.
  static std::string BusyMessage(const std::string& settingsFile, long holder);

 private:
  int fd_ = -1;
  std::string name_;  // the lock file to remove at the release; empty: none of ours
};

}  // namespace vorska
