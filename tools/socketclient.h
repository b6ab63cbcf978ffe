// The client of `vorska serve`: the BoxClient requests carried over the service's socket
// (wire.h), a stream's data over the data socket the service passes with the open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/boxclient.h"
#include "tools/wire.h"

namespace vorska {

// What `status` shows about the service that answered.
struct ServiceInfo {
  std::string SocketPath;
  long Pid = 0;
  ULONGLONG UptimeMs = 0;
  ULONG Clients = 0;
};

class SocketClient final : public BoxClient {
 public:
  // Connects to the service at `path` and greets it. STATUS_OBJECT_NAME_NOT_FOUND: nothing
  // answers there (no socket, or a stale one); other failures with *why (a refused client, a
  // service of another protocol version).
  static NTSTATUS Connect(const std::string& path, std::unique_ptr<SocketClient>* client,
                          std::string* why);
  ~SocketClient() override;
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  NTSTATUS Get(const GUID& set, ULONG id, PropertyData* data, ULONG* bytes = nullptr) override;
  NTSTATUS Set(const GUID& set, ULONG id, PropertyData* data) override;
  NTSTATUS BasicSupport(const GUID& set, ULONG id, ULONG itemSize, PropertyRange* range) override;
  NTSTATUS GetStream(StreamHandle stream, const GUID& set, ULONG id, PropertyData* data) override;
  std::vector<DataRange> Ranges(ULONG pin) override;
  NTSTATUS Intersect(ULONG pin, const DataRange& range, std::vector<UCHAR>* format) override;
  NTSTATUS Open(ULONG pin, const std::vector<UCHAR>& format, StreamHandle* stream) override;
  NTSTATUS Close(StreamHandle* stream) override;
  NTSTATUS SetState(StreamHandle stream, KSSTATE state) override;
  std::unique_ptr<DataBuffer> NewBuffer(StreamHandle stream, ULONG size) override;
  void SendRead(DataBuffer* buffer) override;
  void SendWrite(DataBuffer* buffer, ULONG used, ULONG options = 0) override;
  NTSTATUS Wait(DataBuffer* buffer, ULONG* bytes) override;
  bool WaitFor(DataBuffer* buffer, ULONG realTimeMs) override;
  BoxReport Report() override;
  void ArrivalStatus(BoxStatus* status) override;
  void BeginExclusive() override;
  void EndExclusive() override;
  std::string Refusal() const override { return refusal_; }
  // The service's closing word: taken as a reply of sequence 0, or waited for (briefly: a
  // service going away closes the connection right after it).
  std::string LossReason() override;

  NTSTATUS Info(ServiceInfo* info);

 private:
  struct Stream;
  class Buffer;
  explicit SocketClient(int fd);
  // Sends the request and takes its reply: returns the reply's status (the service's text in
  // refusal_) and in *fields where the operation's own fields begin. A lost connection is
  // STATUS_DEVICE_NOT_CONNECTED.
  // `sendFd` (>= 0) goes along with the request.
  NTSTATUS Call(const wire::Writer& request, std::vector<UCHAR>* reply, size_t* fields,
                int* passedFd = nullptr, int sendFd = -1);
  void SendRequest(Buffer* buffer, ULONG kind, ULONG used, ULONG options);
  wire::Writer Request(wire::Op op) { return wire::Writer(op, ++sequence_, false); }
  Stream* FindStream(ULONG id);
  // Reads one completion off the stream's data socket into the buffer it names; false when
  // the socket ended or broke (the stream is then Broken).
  bool ReadCompletion(Stream* opened);

  int fd_;
  ULONG sequence_ = 0;
  bool broken_ = false;
  std::string refusal_;
  std::string closing_;  // the text of the last reply of sequence 0 after the hello
  std::map<ULONG, std::unique_ptr<Stream>> streams_;
};

}  // namespace vorska
