// `vorska serve`: the box runtime kept for as long as the box is attached, and its clients
// served over a Unix socket (wire.h). Control clients at once, any number; a pin's stream to
// one client at a time; the service alone loads and saves the settings file. A client that
// goes away ends its streams (stopped, closed); the others go on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/session.h"
#include "tools/wire.h"

namespace vorska {

// What the connections of one service share.
class ServiceState {
 public:
  explicit ServiceState(std::string socketPath);
  // Takes `pin` for the client `pid` on the connection `fd`; false with *holder the pid that
  // has it. A holder whose connection is gone (a killed client whose streams are still being
  // ended) is waited for, briefly.
  bool TakePin(ULONG pin, long pid, int fd, long* holder);
  void ReleasePin(ULONG pin, long pid);
  void ClientCame() { ++clients_; }
  void ClientLeft() { --clients_; }
  ULONG Clients() const { return clients_.load(); }
  ULONGLONG UptimeMs() const;
  const std::string& SocketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<ULONG> clients_{0};
  struct Owner {
    long Pid;
    int Fd;
  };
  std::mutex lock_;
  std::condition_variable released_;
  std::map<ULONG, Owner> pinOwners_;
};

struct ServedStream;

// One client's conversation: each control message is carried out on an in-process client of
// the runtime and answered. Not thread-safe: the connection's thread calls it.
class ServiceSession {
 public:
  // `fd`: the client's connection (-1: none, as for the fuzz target).
  ServiceSession(BoxRuntime& runtime, ServiceState& state, long peerPid, int fd = -1);
  // Ends what the client left: its streams stopped and closed, its bracket left.
  ~ServiceSession();
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // One message in (with `receivedFd`, a descriptor that came with it, -1: none; taken over
  // here), its reply out, and in *passFd a descriptor to pass along with the reply (the new
  // stream's data socket; -1: none; the caller closes it after sending). False: the
  // connection is to be closed once the reply is sent (a refused hello, a malformed or
  // out-of-order message).
  bool Handle(const std::vector<UCHAR>& message, std::vector<UCHAR>* reply, int* passFd,
              int receivedFd = -1);
  // The reply for a message that did not fit (ReceiveMessage's -2).
  static std::vector<UCHAR> TooLong();
  // The client holds the exclusive bracket (its connection then gets a bounded idle time).
  bool HoldsExclusive() const { return exclusiveDepth_ > 0; }
  long PeerPid() const { return peerPid_; }

 private:
  bool Dispatch(const wire::MessageHeader& header, wire::Reader& in, wire::Writer* out,
                NTSTATUS* status, std::string* text, int* passFd, int* receivedFd);
  NTSTATUS OpenStream(ULONG pin, const std::vector<UCHAR>& format, ULONG* id, int* passFd,
                      std::string* text);
  NTSTATUS CloseStream(ULONG id);
  ServedStream* FindStream(ULONG id);

  ServiceState& state_;
  long peerPid_;
  int fd_;
  std::unique_ptr<HostClient> client_;
  bool greeted_ = false;
  ULONG exclusiveDepth_ = 0;
  std::map<ULONG, std::unique_ptr<ServedStream>> streams_;
};

struct ServeOptions {
  std::string SocketPath;   // empty: DefaultSocketPath()
  // The drivers' debug output on the log: 0 warnings and errors only, 1 their steps too
  // (--foreground, -v), 2 their detail (-vv).
  int Verbosity = 0;
};

// $XDG_RUNTIME_DIR/vorska/box0.sock; without an absolute XDG_RUNTIME_DIR,
// /tmp/vorska-UID/box0.sock.
std::string DefaultSocketPath();

// Makes the socket's directory (mode 0700) when it is missing and checks that it is the
// user's own and closed to others; false with *why.
bool PrepareSocketDirectory(const std::string& socketPath, std::string* why);

// Runs the service: the runtime started, the socket listening, clients served until SIGINT or
// SIGTERM (InstallSignalHandling), then the clients' streams ended, the box unplugged, the
// settings saved. Messages go to `log`. Returns the exit code (0 after a clean stop).
int RunService(const SessionOptions& session, const ServeOptions& serve, std::ostream& log);

}  // namespace vorska
