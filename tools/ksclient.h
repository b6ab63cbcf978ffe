// The vorska tool as an application of the capture filter in this process (see boxclient.h):
// property requests (get, set, basic support), format negotiation and stream open, state
// changes, and read and write data requests, each through the stream class host exactly as
// the stream class would send them. Nothing here looks inside the driver.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ks.h"
#include "platform/streamhost.h"
#include "tools/boxclient.h"

namespace vorska {

// What in-process clients take from whoever owns the host and the box: the box's reports, how
// it arrived, and the one bracket all clients of the host share.
class HostOwner {
 public:
  virtual ~HostOwner() = default;
  virtual BoxReport Report() = 0;
  virtual void ArrivalStatus(BoxStatus* status) = 0;
  virtual std::mutex& Exclusive() = 0;
};

// The in-process client: each request goes to the stream class host of this process, on the
// caller's thread, exactly as the stream class would send it. `owner` may be nullptr (no
// reports, a bracket of its own). One thread at a time uses it, but for a stream's data
// requests: a buffer may be sent from one thread and waited for on another.
class HostClient final : public BoxClient {
 public:
  HostClient(StreamClassHost& host, HostOwner* owner);
  // Stops and closes what the client left open (CloseAll).
  ~HostClient() override;
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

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
  // The same over `size` bytes at `memory` (not owned; it must outlive the buffer): the
  // service's buffers are the clients' shared memory.
  std::unique_ptr<DataBuffer> NewBufferOver(StreamHandle stream, UCHAR* memory, ULONG size);
  void SendRead(DataBuffer* buffer) override;
  void SendWrite(DataBuffer* buffer, ULONG used, ULONG options = 0) override;
  NTSTATUS Wait(DataBuffer* buffer, ULONG* bytes) override;
  bool WaitFor(DataBuffer* buffer, ULONG realTimeMs) override;
  BoxReport Report() override;
  void ArrivalStatus(BoxStatus* status) override;
  void BeginExclusive() override;
  void EndExclusive() override;

  // Stops and closes every stream this client opened (what the driver held completes) and
  // leaves a bracket it still held. For a client that went away mid-stream.
  void CloseAll();

 private:
  HostStream* Find(StreamHandle stream) const;

  StreamClassHost& host_;
  HostOwner* owner_;
  std::mutex ownExclusive_;
  ULONG exclusiveDepth_ = 0;
  // The stream table: the service sends data requests of a stream from threads of its own.
  mutable std::mutex streamsLock_;
  ULONG nextStream_ = 1;
  std::map<ULONG, HostStream*> streams_;
};

}  // namespace vorska
