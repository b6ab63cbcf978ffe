// The settings lock (see settingslock.h): flock on "<settings>.lock". flock conflicts between
// open files, so two runs in one process exclude each other too, and the kernel lets it go
// when its holder dies however it dies. The holder removes the lock file while it still holds
// it; a taker therefore checks that the file it locked is still the one the name shows, and
// starts again when it is not (it locked a file just removed).
#include "tools/settingslock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/signals.h"

namespace vorska {

namespace {

constexpr mode_t LockFileMode = 0644;
constexpr int HolderReadTries = 20;  // the holder writes its id just after it took the lock
constexpr auto RetryPause = std::chrono::milliseconds(10);
constexpr auto WaitPause = std::chrono::milliseconds(100);

long ReadHolder(int fd) {
  for (int attempt = 0; attempt < HolderReadTries; ++attempt) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      const long pid = std::strtol(text, &end, 10);
      if (pid > 0 && end != text && *end == '\n') return pid;
    }
    std::this_thread::sleep_for(RetryPause);
  }
  return 0;
}

// The lock file names the file `fd` holds (it was not removed or replaced meanwhile).
bool StillNamed(int fd, const std::string& name) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A directory in which no file can be made: no run can save the settings there either.
bool CannotMakeFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC ||
         error == EDQUOT;
}

}  // namespace

SettingsLock::~SettingsLock() { Release(); }

std::string SettingsLock::LockFileName(const std::string& settingsFile) {
  return settingsFile + ".lock";
}

NTSTATUS SettingsLock::Acquire(const std::string& settingsFile, bool wait, long* holder,
                               std::string* why) {
  *holder = 0;
  Release();
  const std::string name = LockFileName(settingsFile);
  auto failed = [&](int error) {
    *why = "cannot lock settings file " + settingsFile + " (" + name + ": " +
           std::strerror(error) + ")";
    return NtStatusFromErrno(error);
  };
  for (;;) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LockFileMode);
    bool own = true;  // fd is the lock file (else the settings file itself)
    if (fd < 0 && CannotMakeFiles(errno)) {
      // Where no file can be made the settings file is never replaced, so it can carry the
      // lock itself; without one there is nothing to guard (the run's save fails).
      fd = ::open(settingsFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return STATUS_SUCCESS;
      own = false;
    }
    if (fd < 0) return failed(errno);
    int error = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (error = errno) == EINTR) {
    }
    if (error == 0 && (!own || StillNamed(fd, name))) {
      if (own) {
        // Without the id the lock still holds; a second run then names no process.
        const std::string id = std::to_string(::getpid()) + "\n";
        const bool named = ::ftruncate(fd, 0) == 0 &&
                           ::pwrite(fd, id.data(), id.size(), 0) ==
                               static_cast<ssize_t>(id.size());
        (void)named;
        name_ = name;
      }
      fd_ = fd;
      return STATUS_SUCCESS;
    }
    if (error == 0) {  // locked a lock file its holder had just removed
      ::close(fd);
      continue;
    }
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return failed(error);
    }
    if (!wait) {
      *holder = own ? ReadHolder(fd) : 0;
      ::close(fd);
      *why = BusyMessage(settingsFile, *holder);
      return STATUS_DEVICE_BUSY;
    }
    ::close(fd);
    // Waiting in steps keeps an interrupt able to end the wait.
    if (StopRequested()) {
      *why = "interrupted while waiting for settings file " + settingsFile;
      return STATUS_CANCELLED;
    }
    std::this_thread::sleep_for(WaitPause);
  }
}

void SettingsLock::Release() {
  if (fd_ < 0) return;
  if (!name_.empty()) ::unlink(name_.c_str());  // still held: a taker sees it went
  ::close(fd_);                                   // lets the lock go
  fd_ = -1;
  name_.clear();
}

std::string SettingsLock::BusyMessage(const std::string& settingsFile, long holder) {
  const std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
  return "the box is in use by " + who + " (settings file " + settingsFile +
         "); `vorska serve` lets several commands share the box, or --wait waits for it";
}

}  // namespace vorska
