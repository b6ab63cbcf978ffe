// The client of the service (see socketclient.h).
#include "tools/socketclient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorska {

using wire::Op;

// A stream the service opened for this client, and the buffers it has.
struct SocketClient::Stream {
  ULONG Id = 0;
  ULONG Pin = 0;
  // Owned by the stream: Open hands the descriptor over and the destructor closes it, so erasing a
  // stream from streams_ is what closes its data socket.
  int DataFd = -1;
  bool Broken = false;  // the data socket failed or ended
  // Keeps bytes already taken off the data socket between calls, which is why WaitFor asks it
  // before polling the descriptor.
  wire::RecordReader Completions;
  // Counts up per stream and is used up even when the service then refuses the buffer, so a
  // completion cannot name an id that was handed to another buffer meanwhile.
  ULONG NextBuffer = 1;
  // Does not own: the buffers belong to whoever called NewBuffer, and each takes its entry out
  // when it is destroyed.
  std::map<ULONG, Buffer*> Buffers;
  ~Stream() {
    if (DataFd >= 0) ::close(DataFd);
  }
};

// One shared mapping and the completion last read for it. It knows its stream by id, not by
// pointer, because Close may destroy the stream while the caller still holds the buffer.
class SocketClient::Buffer final : public DataBuffer {
 public:
  Buffer(SocketClient* owner, ULONG stream, ULONG id) : owner_(owner), stream_(stream), id_(id) {}
  // The lookup goes through the client, so every buffer must be destroyed before its SocketClient.
  // A buffer should also have its completion collected first: one that arrives for an id no longer
  // in the map makes ReadCompletion mark the whole stream Broken.
  ~Buffer() override {
    if (Stream* s = owner_->FindStream(stream_)) s->Buffers.erase(id_);
    if (Data.data() != nullptr) ::munmap(Data.data(), Data.size());
  }
  ULONG Id() const { return id_; }
  ULONG StreamId() const { return stream_; }
  // Its completion, once read off the data socket.
  bool Done = false;
  // Status and Bytes hold a result only while Done is set; Wait hands them out and clears Done.
  NTSTATUS Status = STATUS_SUCCESS;
  ULONG Bytes = 0;

 private:
  SocketClient* owner_;
  ULONG stream_;
  ULONG id_;
};

namespace {

// The one status for every kind of loss. WithLossReason in streaming.cpp compares against this
// very value before it asks for the service's closing word.
constexpr NTSTATUS LostService = STATUS_DEVICE_NOT_CONNECTED;
constexpr int LossReasonWaitMs = 1000;

}  // namespace

NTSTATUS SocketClient::Connect(const std::string& path, std::unique_ptr<SocketClient>* client,
                               std::string* why) {
  client->reset();
  sockaddr_un address{};
  if (!wire::SocketAddress(path, &address)) {
    *why = "the socket path " + path + " is too long";
    return STATUS_NAME_TOO_LONG;
  }
  // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole message and the
  // control connection needs no length framing.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED) {
      *why = "no service answers at " + path;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *why = "cannot connect to the service at " + path + " (" + std::strerror(e) + ")";
    return e == EACCES ? STATUS_ACCESS_DENIED : STATUS_DEVICE_NOT_CONNECTED;
  }
  // From here the client object owns the descriptor, and the error return below closes it through
  // the destructor.
  std::unique_ptr<SocketClient> made(new SocketClient(fd));
  // Request numbers from 1 (the hello), which leaves 0 for what the service says unasked.
  wire::Writer hello = made->Request(Op::Hello);
  hello.U16(wire::ProtocolVersion);
  hello.U32(static_cast<ULONG>(::getpid()));
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = made->Call(hello, &reply, &at);
  if (!NT_SUCCESS(status)) {
    *why = made->refusal_.empty() ? "the service at " + path + " did not answer"
                                  : "the service at " + path + " refused this client: " +
                                        made->refusal_;
    if (status == STATUS_REVISION_MISMATCH)
      *why += " (this vorska speaks protocol " + std::to_string(wire::ProtocolVersion) + ")";
    return status;
  }
  *client = std::move(made);
  return STATUS_SUCCESS;
}

SocketClient::SocketClient(int fd) : fd_(fd) {}

std::string SocketClient::LossReason() {
  // A word already taken is returned at once, and a connection known to be broken is not waited on
  // again, so an empty result is also final there.
  if (!closing_.empty() || broken_) return closing_;
  pollfd p{fd_, POLLIN, 0};
  std::vector<UCHAR> message;
  // The data socket can fail before the word on the control connection was read, hence the bounded
  // wait. Silence or an ended connection sets broken_, and later calls then fail without sending.
  if (::poll(&p, 1, LossReasonWaitMs) != 1 || wire::ReceiveMessage(fd_, &message) != 1) {
    broken_ = true;
    return closing_;
  }
  wire::Reader in(message.data(), message.size());
  wire::MessageHeader header{};
  NTSTATUS status;
  std::string text;
  if (wire::ReadReply(in, &header, &status, &text) && header.Sequence == 0 && !NT_SUCCESS(status))
    closing_ = text;
  return closing_;
}

SocketClient::~SocketClient() {
  // The service ends whatever the client left open when the connection goes.
  streams_.clear();
  ::close(fd_);
}

// Sends one request and blocks, without a time limit, until its reply comes or the connection
// ends. Nothing here locks, so calls must not overlap. A descriptor stored in *passedFd belongs to
// the caller whatever the status; without passedFd it is closed here.
NTSTATUS SocketClient::Call(const wire::Writer& request, std::vector<UCHAR>* reply,
                            size_t* fields, int* passedFd, int sendFd) {
  // Refusal() therefore speaks of the latest call only.
  refusal_.clear();
  if (passedFd != nullptr) *passedFd = -1;
  if (broken_) return LostService;
  // A service that refused this client before reading anything (another user) has sent
  // why and closed: the send fails, the reason still waits to be read.
  const bool sent = wire::SendMessage(fd_, request.Bytes(), sendFd);
  // This is the number of the last Request built, not one read from `request`: build a request and
  // call it before building the next, or the wait is for the wrong reply.
  const ULONG sequence = sequence_;
  for (;;) {
    int passed = -1;
    const int got = wire::ReceiveMessage(fd_, reply, &passed);
    if (got != 1) {
      if (passed >= 0) ::close(passed);
      broken_ = true;
      return LostService;
    }
    wire::Reader in(reply->data(), reply->size());
    wire::MessageHeader header{};
    NTSTATUS status;
    // An unreadable message, or one that is no reply, leaves no way to tell which answer comes
    // next, so the connection is given up for good.
    if (!wire::ReadReply(in, &header, &status, &refusal_) || (header.Op & wire::ReplyBit) == 0) {
      if (passed >= 0) ::close(passed);
      broken_ = true;
      return LostService;
    }
    // A refusal sent before the hello was read (a refused peer) carries sequence 0, and so
    // does the word a service sends its clients before it closes them.
    if (header.Sequence == 0 && !NT_SUCCESS(status)) closing_ = refusal_;
    if (!sent) broken_ = true;  // what came is the refusal; nothing more will
    // While waiting for 7, a reply numbered 6 is dropped and the loop reads on, but one numbered 0
    // ends the call, as no reply to 7 need follow it.
    if (header.Sequence != sequence && header.Sequence != 0) {
      if (passed >= 0) ::close(passed);
      continue;
    }
    if (passedFd != nullptr) {
      *passedFd = passed;
    } else if (passed >= 0) {
      ::close(passed);
    }
    // Where the fields begin: after the header, the status and the text.
    *fields = sizeof(wire::MessageHeader) + 4 + 4 + refusal_.size();
    return status;
  }
}

SocketClient::Stream* SocketClient::FindStream(ULONG id) {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second.get();
}

namespace {

// The fields of a reply from `at`.
wire::Reader Fields(const std::vector<UCHAR>& reply, size_t at) {
  // The sizes are unsigned: without the test, an offset past the end would wrap to a huge length.
  return at <= reply.size() ? wire::Reader(reply.data() + at, reply.size() - at)
                            : wire::Reader(reply.data(), 0);
}

void CopyInto(PropertyData* data, const std::vector<UCHAR>& bytes) {
  // The smaller size wins: a 12-byte answer into 8 bytes of data copies 8, and a 4-byte answer
  // leaves the last 4 as they were.
  const size_t n = bytes.size() < data->Size() ? bytes.size() : data->Size();
  if (n > 0) std::memcpy(data->Bytes(), bytes.data(), n);
}

// A property request's fields: the item and its data, its header written for `flags`.
void PutProperty(wire::Writer* request, const GUID& set, ULONG id, ULONG flags, PropertyData* data) {
  // Must come before the Blob, which sends the data's whole size with the header in it.
  data->PutHeader(set, id, flags);
  request->Guid(set);
  request->U32(id);
  request->Blob(data->Bytes(), data->Size());
}

}  // namespace

NTSTATUS SocketClient::Get(const GUID& set, ULONG id, PropertyData* data, ULONG* bytes) {
  wire::Writer request = Request(Op::Get);
  PutProperty(&request, set, id, KSPROPERTY_TYPE_GET, data);
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = Call(request, &reply, &at);
  // Read whatever the status, so that a refusal that carries a byte count or partial data still
  // gets them to the caller.
  wire::Reader in = Fields(reply, at);
  const ULONG moved = in.U32();
  const std::vector<UCHAR> answer = in.Blob();
  if (in.Good()) CopyInto(data, answer);
  if (bytes != nullptr) *bytes = moved;
  return status;
}

NTSTATUS SocketClient::Set(const GUID& set, ULONG id, PropertyData* data) {
  wire::Writer request = Request(Op::Set);
  PutProperty(&request, set, id, KSPROPERTY_TYPE_SET, data);
  std::vector<UCHAR> reply;
  size_t at = 0;
  return Call(request, &reply, &at);
}

NTSTATUS SocketClient::BasicSupport(const GUID& set, ULONG id, ULONG itemSize,
                                    PropertyRange* range) {
  *range = PropertyRange{};
  wire::Writer request = Request(Op::BasicSupport);
  request.Guid(set);
  request.U32(id);
  request.U32(itemSize);
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = Call(request, &reply, &at);
  if (!NT_SUCCESS(status)) return status;
  wire::Reader in = Fields(reply, at);
  range->HasRange = in.U32() != 0;
  // Signed limits travel as their 32-bit pattern: -1 arrives as 0xFFFFFFFF and the cast turns it
  // back.
  range->Minimum = static_cast<LONG>(in.U32());
  range->Maximum = static_cast<LONG>(in.U32());
  range->Step = in.U32();
  range->HasDefault = in.U32() != 0;
  range->Default = static_cast<LONG>(in.U32());
  // A reply cut short gives an empty range, never a mix of read and missing values; the status
  // stays the service's.
  if (!in.Good()) *range = PropertyRange{};
  return status;
}

NTSTATUS SocketClient::GetStream(StreamHandle stream, const GUID& set, ULONG id,
                                 PropertyData* data) {
  wire::Writer request = Request(Op::GetStream);
  request.U32(stream.Id);
  PutProperty(&request, set, id, KSPROPERTY_TYPE_GET, data);
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = Call(request, &reply, &at);
  wire::Reader in = Fields(reply, at);
  const std::vector<UCHAR> answer = in.Blob();
  if (in.Good()) CopyInto(data, answer);
  return status;
}

std::vector<DataRange> SocketClient::Ranges(ULONG pin) {
  std::vector<DataRange> ranges;
  wire::Writer request = Request(Op::Ranges);
  request.U32(pin);
  std::vector<UCHAR> reply;
  size_t at = 0;
  // A failed request and a pin without ranges look the same to the caller: an empty list.
  if (!NT_SUCCESS(Call(request, &reply, &at))) return ranges;
  wire::Reader in = Fields(reply, at);
  const ULONG count = in.U32();
  // The count comes off the wire, so Good() bounds the loop: a count of 1000 with data for 3
  // ranges stops at the fourth and returns 3.
  for (ULONG i = 0; i < count && in.Good(); ++i) {
    DataRange range{in.Blob()};
    if (in.Good()) ranges.push_back(std::move(range));
  }
  return ranges;
}

NTSTATUS SocketClient::Intersect(ULONG pin, const DataRange& range, std::vector<UCHAR>* format) {
  wire::Writer request = Request(Op::Intersect);
  request.U32(pin);
  request.Blob(range.Bytes);
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = Call(request, &reply, &at);
  if (!NT_SUCCESS(status)) return status;
  wire::Reader in = Fields(reply, at);
  *format = in.Blob();
  return in.Good() ? status : LostService;
}

NTSTATUS SocketClient::Open(ULONG pin, const std::vector<UCHAR>& format, StreamHandle* stream) {
  *stream = StreamHandle{};
  wire::Writer request = Request(Op::Open);
  request.U32(pin);
  request.Blob(format);
  std::vector<UCHAR> reply;
  size_t at = 0;
  int dataFd = -1;
  const NTSTATUS status = Call(request, &reply, &at, &dataFd);
  wire::Reader in = Fields(reply, at);
  const ULONG id = in.U32();
  // Success needs all of it: a whole reply, a nonzero id and the data socket. A descriptor that
  // came with anything less is closed here, as Call passed on its ownership.
  if (!NT_SUCCESS(status) || !in.Good() || id == 0 || dataFd < 0) {
    if (dataFd >= 0) ::close(dataFd);
    return NT_SUCCESS(status) ? LostService : status;
  }
  auto opened = std::make_unique<Stream>();
  opened->Id = id;
  opened->Pin = pin;
  opened->DataFd = dataFd;
  streams_[id] = std::move(opened);
  stream->Id = id;
  stream->Pin = pin;
  return STATUS_SUCCESS;
}

NTSTATUS SocketClient::Close(StreamHandle* stream) {
  Stream* opened = FindStream(stream->Id);
  // Closing a stream twice, or one never opened, succeeds without asking the service.
  if (opened == nullptr) return STATUS_SUCCESS;
  wire::Writer request = Request(Op::Close);
  request.U32(stream->Id);
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = Call(request, &reply, &at);
  // The buffers outlive the stream, and no completion can reach them once its socket is closed.
  // This has to precede the erase, which destroys the map being walked. Both happen even when the
  // service did not answer.
  for (auto& [id, buffer] : opened->Buffers) buffer->Outstanding = false;
  streams_.erase(stream->Id);
  *stream = StreamHandle{};
  return status;
}

NTSTATUS SocketClient::SetState(StreamHandle stream, KSSTATE state) {
  wire::Writer request = Request(Op::SetState);
  request.U32(stream.Id);
  request.U32(static_cast<ULONG>(state));
  std::vector<UCHAR> reply;
  size_t at = 0;
  return Call(request, &reply, &at);
}

std::unique_ptr<DataBuffer> SocketClient::NewBuffer(StreamHandle stream, ULONG size) {
  Stream* opened = FindStream(stream.Id);
  if (opened == nullptr || size == 0 || size > wire::MaxDataBuffer) return nullptr;
  // The buffer's bytes: memory shared with the service, sealed at its size so that the
  // service may map it safely; the driver reads and fills it there.
  const int fd = ::memfd_create("vorska-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  void* mapping = MAP_FAILED;
  // The order matters: the size is set before F_SEAL_GROW forbids changing it, and F_SEAL_SEAL
  // fixes the set of seals.
  if (::ftruncate(fd, size) == 0 &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto buffer = std::make_unique<Buffer>(this, stream.Id, opened->NextBuffer++);
  // From here the buffer's destructor unmaps the memory, also on the refusal below.
  buffer->Data.Reset(static_cast<UCHAR*>(mapping), size);
  wire::Writer request = Request(Op::Buffer);
  request.U32(stream.Id);
  request.U32(buffer->Id());
  request.U32(size);
  std::vector<UCHAR> reply;
  size_t at = 0;
  // The service receives its own duplicate of the descriptor, and the mapping keeps the memory
  // alive, so ours can be closed whatever the answer.
  const NTSTATUS status = Call(request, &reply, &at, nullptr, fd);
  ::close(fd);
  if (!NT_SUCCESS(status)) return nullptr;
  // Only an accepted buffer is entered; ReadCompletion finds buffers through this map alone.
  opened->Buffers[buffer->Id()] = buffer.get();
  return buffer;
}

// Sends a buffer's data request; a broken stream completes it at once with the loss.
void SocketClient::SendRequest(Buffer* b, ULONG kind, ULONG used, ULONG options) {
  Stream* opened = FindStream(b->StreamId());
  b->Outstanding = true;
  b->Done = false;
  const wire::DataRequest request{kind, b->Id(), static_cast<ULONG>(b->Data.size()), used,
                                  options};
  if (opened == nullptr || opened->Broken ||
      !wire::WriteAll(opened->DataFd, &request, sizeof request)) {
    // Ends the stream for its other buffers too: completions not yet read off the socket are no
    // longer looked at, and their Wait reports the loss.
    if (opened != nullptr) opened->Broken = true;
    b->Done = true;
    b->Status = LostService;
    b->Bytes = 0;
  }
}

void SocketClient::SendRead(DataBuffer* buffer) {
  // The cast holds only for buffers made by this class's NewBuffer.
  SendRequest(static_cast<Buffer*>(buffer), wire::DataRead, 0, 0);
}

void SocketClient::SendWrite(DataBuffer* buffer, ULONG used, ULONG options) {
  if (used > buffer->Data.size()) used = static_cast<ULONG>(buffer->Data.size());
  SendRequest(static_cast<Buffer*>(buffer), wire::DataWrite, used, options);
}

bool SocketClient::ReadCompletion(Stream* opened) {
  wire::DataDone done{};
  if (opened->Broken || !opened->Completions.Next(opened->DataFd, &done, sizeof done)) {
    opened->Broken = true;
    return false;
  }
  // A completion for another buffer is kept in that buffer until it is waited for.
  const auto target = opened->Buffers.find(done.Buffer);
  Buffer* into = target == opened->Buffers.end() ? nullptr : target->second;
  // Callers read Bytes bytes from Data, so a count beyond the buffer must never be stored.
  if (into == nullptr || done.Bytes > into->Data.size()) {
    opened->Broken = true;
    return false;
  }
  into->Done = true;
  into->Status = done.Status;
  into->Bytes = done.Bytes;
  return true;
}

NTSTATUS SocketClient::Wait(DataBuffer* buffer, ULONG* bytes) {
  auto* b = static_cast<Buffer*>(buffer);
  Stream* opened = FindStream(b->StreamId());
  // With buffers 1 and 2 out, Wait on 2 may first read the completion of 1; it is stored there,
  // and a later Wait on 1 returns without touching the socket. Done is tested first, so a result
  // that arrived before a break still counts.
  while (!b->Done && opened != nullptr && ReadCompletion(opened)) {
  }
  if (!b->Done) {
    // The data socket ended or broke: the service is gone, or the stream with it.
    b->Status = LostService;
    b->Bytes = 0;
  }
  b->Outstanding = false;
  // Cleared for the next send: each send allows one Wait.
  b->Done = false;
  *bytes = b->Bytes;
  return b->Status;
}

// True means that Wait will not block, false that the time ran out or the poll was interrupted.
// The completion stays in the buffer for Wait to collect.
bool SocketClient::WaitFor(DataBuffer* buffer, ULONG realTimeMs) {
  auto* b = static_cast<Buffer*>(buffer);
  Stream* opened = FindStream(b->StreamId());
  // Fixed once, so completions for other buffers do not lengthen the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeMs);
  while (!b->Done) {
    if (opened == nullptr || opened->Broken) return true;  // Wait reports the loss at once
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{opened->DataFd, POLLIN, 0};
    // A record already buffered is invisible to poll, which could sleep with the completion in
    // hand; hence this test first, even when no time is left.
    if (!opened->Completions.Buffered(sizeof(wire::DataDone)) &&
        (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0))
      return b->Done;
    (void)ReadCompletion(opened);
  }
  return true;
}

BoxReport SocketClient::Report() {
  BoxReport report;
  std::vector<UCHAR> reply;
  size_t at = 0;
  if (!NT_SUCCESS(Call(Request(Op::Report), &reply, &at))) return report;
  wire::Reader in = Fields(reply, at);
  // The reads must keep the order in which the service writes the fields, as nothing on the wire
  // names them.
  report.EncoderDroppedBytes = in.U64();
  report.DecoderReceivedBytes = in.U64();
  report.FramesDecoded = in.U64();
  report.DecodeErrors = in.U64();
  report.DecoderBufferFill = in.U32();
  return in.Good() ? report : BoxReport{};
}

void SocketClient::ArrivalStatus(BoxStatus* s) {
  std::vector<UCHAR> reply;
  size_t at = 0;
  // On failure *s keeps what the caller put there.
  if (!NT_SUCCESS(Call(Request(Op::Arrival), &reply, &at))) return;
  wire::Reader in = Fields(reply, at);
  s->Variant = static_cast<UCHAR>(in.U32());
  s->UnprogrammedVendorId = static_cast<USHORT>(in.U32());
  s->UnprogrammedProductId = static_cast<USHORT>(in.U32());
  s->WorkingVendorId = static_cast<USHORT>(in.U32());
  s->WorkingProductId = static_cast<USHORT>(in.U32());
  s->WorkingDeviceRelease = static_cast<USHORT>(in.U32());
  // Compared value by value, so an unknown number becomes BuiltIn instead of an enumerator that
  // does not exist.
  const ULONG firmware = in.U32();
  s->Firmware = firmware == static_cast<ULONG>(FirmwareSource::ReleaseFile)
                    ? FirmwareSource::ReleaseFile
                : firmware == static_cast<ULONG>(FirmwareSource::DebugFile)
                    ? FirmwareSource::DebugFile
                    : FirmwareSource::BuiltIn;
  s->DownloadRequests = in.U32();
  s->DownloadBytes = in.U32();
  s->BoardCode = in.U32();
}

// Reports no failure itself; a refusal's text can be read through Refusal() until the next call.
void SocketClient::BeginExclusive() {
  std::vector<UCHAR> reply;
  size_t at = 0;
  (void)Call(Request(Op::BeginExclusive), &reply, &at);
}

void SocketClient::EndExclusive() {
  std::vector<UCHAR> reply;
  size_t at = 0;
  (void)Call(Request(Op::EndExclusive), &reply, &at);
}

NTSTATUS SocketClient::Info(ServiceInfo* info) {
  std::vector<UCHAR> reply;
  size_t at = 0;
  const NTSTATUS status = Call(Request(Op::Info), &reply, &at);
  if (!NT_SUCCESS(status)) return status;
  wire::Reader in = Fields(reply, at);
  info->Pid = static_cast<long>(in.U32());
  info->UptimeMs = in.U64();
  info->Clients = in.U32();
  info->SocketPath = in.Text();
  // A success whose fields are cut short counts as a lost service; *info may then be partly
  // filled.
  return in.Good() ? status : LostService;
}

}  // namespace vorska
