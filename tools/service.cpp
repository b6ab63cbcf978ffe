// The service (see service.h): the sessions that carry clients' messages to the runtime, the
// stream pumps behind each data socket, and the listener.
#include "tools/service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <thread>

#include "platform/kernel.h"
#include "tools/console.h"
#include "tools/driverlog.h"
#include "tools/signals.h"
#include "tools/text.h"

namespace vorska {

using wire::Op;

namespace {

// A connection that holds the exclusive bracket and sends nothing for this long loses it (and
// its connection): the bracket covers a few requests, never a pause.
constexpr int ExclusiveIdleMs = 2000;
// Bounds how long the listener's loop sleeps, and with it how late a stop request is noticed or a
// finished connection's thread is joined.
constexpr int ListenPollMs = 100;
// How long a client that wants a pin waits for a holder that is gone to be cleared away.
constexpr int DeadHolderWaitMs = 2000;
// The listener's own thread waits this long for a refused client's hello, so the value also bounds
// how long one refused client holds up the others.
constexpr int RefusedHelloWaitMs = 200;
// 1 MiB, asked for in both directions on both ends of a stream's data socket.
constexpr int DataSocketBuffer = 1 << 20;
constexpr char BoxLeftText[] = "the box left the bus";

// Any pin but the capture pin reads as playback, so the caller checks the pin number first, as
// OpenStream does.
const char* PinWord(ULONG pin) { return pin == CapturePin ? "capture" : "playback"; }

// Resets the variable to -1, so a second call on it does nothing. The teardown paths rely on that.
void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A descriptor closed at the end of the scope, unless Fd is set to -1 first (taken over).
struct ScopedFd {
  int Fd;
  ~ScopedFd() { CloseFd(&Fd); }
};

}  // namespace

// ---- shared state ----------------------------------------------------------------------------

ServiceState::ServiceState(std::string socketPath)
    : socketPath_(std::move(socketPath)), started_(std::chrono::steady_clock::now()) {}

// Claims a pin for one client, or names the present holder. A live holder is refused at once. One
// whose connection has hung up gets up to DeadHolderWaitMs for its session to finish closing its
// streams, and wait_for drops lock_ meanwhile so that ReleasePin can run. A pin nobody holds also
// counts as gone, but then the wait's condition is already true and it returns immediately.
bool ServiceState::TakePin(ULONG pin, long pid, int fd, long* holder) {
  std::unique_lock guard(lock_);
  auto gone = [this, pin] {
    const auto found = pinOwners_.find(pin);
    if (found == pinOwners_.end()) return true;
    pollfd p{found->second.Fd, POLLRDHUP, 0};
    // A zero timeout makes this a question, not a wait. The holder's descriptor is still open
    // here: the listener closes it after joining the connection's thread, and by then the session
    // has released its pins.
    return found->second.Fd >= 0 && ::poll(&p, 1, 0) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  if (gone())
    released_.wait_for(guard, std::chrono::milliseconds(DeadHolderWaitMs),
                       [this, pin] { return pinOwners_.count(pin) == 0; });
  const auto found = pinOwners_.find(pin);
  if (found != pinOwners_.end()) {
    *holder = found->second.Pid;
    return false;
  }
  pinOwners_[pin] = Owner{pid, fd};
  return true;
}

// Releases the pin if `pid` is still its owner; a release from anyone else leaves the owner in
// place. The waiters in TakePin are woken either way and test the table again for themselves.
void ServiceState::ReleasePin(ULONG pin, long pid) {
  std::lock_guard guard(lock_);
  const auto found = pinOwners_.find(pin);
  if (found != pinOwners_.end() && found->second.Pid == pid) pinOwners_.erase(found);
  released_.notify_all();
}

// Taken from the steady clock, so a change of the system time does not move it.
ULONGLONG ServiceState::UptimeMs() const {
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started_)
                                    .count());
}

// ---- a served stream ---------------------------------------------------------------------------

// One open stream of a client: its data socket, its buffers (the client's shared memory, mapped
// here), and two threads behind it. The reader takes the client's data requests off the socket
// and sends them to the driver; the completer waits for them in the order they were sent and
// writes each completion back. A malformed request, or the client's end of the socket closing,
// ends the reader; the teardown stops the stream so that whatever the driver still holds
// completes.
struct ServedStream {
  // The reader and the completer keep Slot pointers after they drop Lock. That works because a
  // std::map does not move its elements and no slot is erased before the stream itself is
  // destroyed.
  struct Slot {
    ULONG Id = 0;
    void* Mapping = nullptr;  // the client's memory
    ULONG Size = 0;
    std::unique_ptr<DataBuffer> Buffer;
    bool InFlight = false;  // under Lock
  };

  // Not owned: the session's client, which must outlive the stream. The session's destructor
  // closes its streams before anything else for this reason.
  HostClient* Client = nullptr;
  StreamHandle Handle;
  int DataFd = -1;
  // Touched by the session's thread alone, in SetState and Stop, so it needs no lock.
  bool Stopped = true;  // the last state the client set was KSSTATE_STOP
  std::thread Reader;
  std::thread Completer;
  std::mutex Lock;
  // One condition for several events: a request sent, a slot freed, the reader done, the teardown
  // begun. Both threads may wait on it for different ones, hence notify_all at each change.
  std::condition_variable Changed;
  // Requests handed to the driver and not yet taken up by the completer, oldest first. A slot
  // leaves this queue before its wait ends, so an empty queue does not mean that the driver holds
  // nothing; InFlight tells that.
  std::deque<Slot*> Outstanding;
  bool ReaderDone = false;
  bool Ending = false;  // the teardown began: the reader waits for nothing more
  std::map<ULONG, Slot> Slots;  // under Lock (the control thread adds, the reader looks up)
  // The sum of the sizes of all slots, kept under Lock and held to wire::MaxStreamBytes by
  // AddBuffer.
  ULONGLONG SlotBytes = 0;

  // Both threads must have been joined by Stop before this runs, since they use the slots, and
  // destroying a joinable std::thread ends the process.
  ~ServedStream() {
    for (auto& [id, slot] : Slots) {
      // The buffer goes before the mapping, because it was made over that memory and does not own
      // it.
      slot.Buffer.reset();
      ::munmap(slot.Mapping, slot.Size);
    }
  }
  // Maps the client's memory `fd` (closed here) as buffer `id` of `size` bytes.
  NTSTATUS AddBuffer(ULONG id, ULONG size, int fd, std::string* why);
  void ReadRequests();
  void WriteCompletions();
  void Start() {
    // The threads capture `this`, so a started stream must stay at its address; the session holds
    // it through a unique_ptr.
    Reader = std::thread([this] { ReadRequests(); });
    Completer = std::thread([this] { WriteCompletions(); });
  }
  // Ends both threads and the stream's requests; the stream stays open.
  void Stop();
};

// Checks the client's memory, maps it and makes a driver buffer over it. Nothing is entered in
// Slots until every step has succeeded, so a failure leaves the stream as it was. The descriptor
// is closed on each path, success included: a mapping stays valid without it.
NTSTATUS ServedStream::AddBuffer(ULONG id, ULONG size, int fd, std::string* why) {
  ScopedFd closer{fd};
  if (fd < 0) {
    *why = "a buffer without its memory";
    return STATUS_INVALID_PARAMETER;
  }
  if (id == 0 || size == 0 || size > wire::MaxDataBuffer) {
    *why = "a buffer of " + std::to_string(size) + " bytes (1.." +
           std::to_string(wire::MaxDataBuffer) + ")";
    return STATUS_INVALID_PARAMETER;
  }
  // Memory the client could shrink under the driver would fault here: only sealed memory.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat info {};
  // The seal alone is not enough, since a file that is already too short would fault too. Both
  // must hold: it cannot shrink, and it has at least `size` bytes now.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &info) != 0 ||
      info.st_size < static_cast<off_t>(size)) {
    *why = "a buffer's memory must be a memfd sealed against shrinking, of its size";
    return STATUS_INVALID_PARAMETER;
  }
  {
    // The lock is dropped again for the mapping below. The checks still hold at the insertion,
    // because the session's thread is the one that adds slots and it handles one message at a
    // time.
    std::lock_guard guard(Lock);
    if (Slots.count(id) != 0) {
      *why = "buffer " + std::to_string(id) + " is there already";
      return STATUS_OBJECT_NAME_COLLISION;
    }
    if (Slots.size() >= wire::MaxStreamBuffers || SlotBytes + size > wire::MaxStreamBytes) {
      *why = "more buffers than a stream may have";
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // MAP_SHARED makes both sides see the same pages: what a read puts in the buffer reaches the
  // client without being sent over the socket.
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
  std::unique_ptr<DataBuffer> buffer =
      Client->NewBufferOver(Handle, static_cast<UCHAR*>(mapping), size);
  if (buffer == nullptr) {
    ::munmap(mapping, size);
    return STATUS_INVALID_HANDLE;
  }
  std::lock_guard guard(Lock);
  Slot& slot = Slots[id];
  slot.Id = id;
  slot.Mapping = mapping;
  slot.Size = size;
  slot.Buffer = std::move(buffer);
  SlotBytes += size;
  return STATUS_SUCCESS;
}

// The reader thread. It takes one fixed-size record at a time and passes it to the driver until
// the socket ends, a record is not acceptable or the teardown begins. Each of these ways out leads
// to ReaderDone, without which the completer would wait forever.
void ServedStream::ReadRequests() {
  const ULONG expected = Handle.Pin == CapturePin ? wire::DataRead : wire::DataWrite;
  wire::RecordReader records;
  for (;;) {
    wire::DataRequest request{};
    if (!records.Next(DataFd, &request, sizeof request)) break;
    // A stream carries requests in one direction, fixed by its pin. A write may use part of its
    // buffer but no more than its size, and a read brings no data, so its Used must be 0.
    if (request.Kind != expected || request.Used > request.Size ||
        (expected == wire::DataRead && request.Used != 0))
      break;
    Slot* slot = nullptr;
    {
      // The client may send a buffer again as soon as its completion arrived, a moment
      // before the completer marks it free.
      std::unique_lock guard(Lock);
      const auto found = Slots.find(request.Buffer);
      // The size must repeat the one the buffer was registered with. Together with the Used check
      // this keeps a write inside the mapping.
      if (found == Slots.end() || found->second.Size != request.Size) break;
      slot = &found->second;
      // A buffer sent again while it is in flight is held here, not refused. Until it is free the
      // reader takes no further records, so the client's later requests wait in the socket. Ending
      // breaks the wait during a teardown.
      Changed.wait(guard, [&] { return !slot->InFlight || Ending; });
      if (Ending) break;
      // Marked before the send and under the lock, so that Stop counts this request as held even
      // if the completer has already taken it off the queue.
      slot->InFlight = true;
    }
    if (expected == wire::DataWrite) {
      Client->SendWrite(slot->Buffer.get(), request.Used, request.Options);
    } else {
      Client->SendRead(slot->Buffer.get());
    }
    std::lock_guard guard(Lock);
    // Queued after the send: the completer waits on whatever it finds here, so the request must
    // already be with the driver.
    Outstanding.push_back(slot);
    Changed.notify_all();
  }
  std::lock_guard guard(Lock);
  ReaderDone = true;
  Changed.notify_all();
}

// The completer thread. It waits for requests in the order they were sent, so a later buffer that
// finishes first is reported after the earlier one. It ends when the reader is done and the queue
// is empty, which means that every request sent is also waited for.
void ServedStream::WriteCompletions() {
  bool broken = false;  // the client's end is gone: completions are only collected
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock guard(Lock);
      Changed.wait(guard, [this] { return !Outstanding.empty() || ReaderDone; });
      // The wait above ends with an empty queue in one case, when the reader is done, and then
      // nothing more can be added.
      if (Outstanding.empty()) break;
      slot = Outstanding.front();
      Outstanding.pop_front();
    }
    ULONG bytes = 0;
    // Waits without the lock: the driver may take long, and the reader and AddBuffer need the lock
    // meanwhile.
    const NTSTATUS status = Client->Wait(slot->Buffer.get(), &bytes);
    {
      std::lock_guard guard(Lock);
      // Freed before the completion is written, so a client that sends the buffer again on seeing
      // it does not find it still marked.
      slot->InFlight = false;
      Changed.notify_all();
    }
    const wire::DataDone done{slot->Id, status, bytes};
    // After the first failed write the loop goes on without writing, because the remaining
    // requests must still be collected from the driver before their buffers can go.
    if (!broken) broken = !wire::WriteAll(DataFd, &done, sizeof done);
  }
  // The reader is done (the client's end closed, or it sent what it must not): the client
  // sees the end of the socket instead of waiting for more.
  ::shutdown(DataFd, SHUT_WR);
}

// Ends the stream in a fixed order. The reader is stopped first so that no new request can reach
// the driver, then the driver is stopped so that it completes what it holds, and then the
// completer is joined. Joining the completer before the driver's stop could block, as it may be
// waiting for a request that completes only at that stop.
void ServedStream::Stop() {
  {
    std::lock_guard guard(Lock);
    Ending = true;
    // Wakes a reader that waits for a busy slot. One that is blocked reading the socket is woken
    // by the shutdown that follows.
    Changed.notify_all();
  }
  ::shutdown(DataFd, SHUT_RDWR);
  if (Reader.joinable()) Reader.join();
  bool held;
  {
    std::lock_guard guard(Lock);
    // Looks at the queue and at the slots, as the request the completer is waiting for is no
    // longer in the queue. With no reader left, no new request can appear after this look.
    held = !Outstanding.empty();
    for (const auto& [id, slot] : Slots) held = held || slot.InFlight;
  }
  // What the driver still holds completes at the stop.
  if (held || !Stopped) {
    (void)Client->SetState(Handle, KSSTATE_STOP);
    // Set whatever the driver answered.
    Stopped = true;
  }
  if (Completer.joinable()) Completer.join();
  // Closed last, since both threads used the descriptor until they were joined.
  CloseFd(&DataFd);
}

// ---- a session -----------------------------------------------------------------------------------

ServiceSession::ServiceSession(BoxRuntime& runtime, ServiceState& state, long peerPid, int fd)
    : state_(state), peerPid_(peerPid), fd_(fd), client_(runtime.NewClient()) {}

// Streams go first, each through CloseStream, which erases its entry and so ends the loop.
// CloseAll then clears what the client itself still has, including an exclusive bracket that a
// vanished client left open.
ServiceSession::~ServiceSession() {
  while (!streams_.empty()) (void)CloseStream(streams_.begin()->first);
  if (client_ != nullptr) client_->CloseAll();
}

// Looks in this session's own table, so a stream id that belongs to another client is unknown
// here.
ServedStream* ServiceSession::FindStream(ULONG id) {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second.get();
}

// A reply for a message that was not taken in whole: its operation and sequence are not known, so
// it goes out as a hello reply with sequence 0.
std::vector<UCHAR> ServiceSession::TooLong() {
  return wire::Reply(Op::Hello, 0, STATUS_INVALID_BUFFER_SIZE,
                     "message longer than " + std::to_string(wire::MaxMessage) + " bytes")
      .Bytes();
}

// Turns one message into one reply. It decodes the header, handles the hello itself and leaves the
// other operations to Dispatch. The result tells whether the connection stays open; the reply is
// filled in both cases, so the client hears the reason before the end. A descriptor left in
// `passFd` belongs to the caller, which sends it along and closes it.
bool ServiceSession::Handle(const std::vector<UCHAR>& message, std::vector<UCHAR>* reply,
                            int* passFd, int receivedFd) {
  *passFd = -1;
  // A descriptor that came with the message belongs to it (a buffer's memory); any other is
  // closed here.
  ScopedFd received{receivedFd};
  wire::Reader in(message.data(), message.size());
  wire::MessageHeader header{};
  const bool framed = in.Header(&header);
  const USHORT opNumber = header.Op;
  const bool known = opNumber >= static_cast<USHORT>(Op::Hello) &&
                     opNumber <= static_cast<USHORT>(Op::Last);
  const Op op = known ? static_cast<Op>(opNumber) : Op::Hello;
  NTSTATUS status = STATUS_SUCCESS;
  std::string text;
  bool keep = true;
  wire::Writer fields(op, header.Sequence, true);  // the operation's own fields, without status

  if (!framed) {
    status = STATUS_INVALID_PARAMETER;
    text = "not a vorska message";
    keep = false;
  } else if (op == Op::Hello || !greeted_) {
    if (op != Op::Hello || !known) {
      status = STATUS_INVALID_DEVICE_REQUEST;
      text = "the first message must be a hello";
      keep = false;
    } else {
      const USHORT version = in.U16();
      (void)in.U32();  // the client's own word for its pid; the socket's is the one used
      // The version is compared twice, in the message header and in the hello's own field; both
      // must match this service's.
      if (!in.Good() || version != wire::ProtocolVersion || header.Version != wire::ProtocolVersion) {
        status = STATUS_REVISION_MISMATCH;
        text = "this service speaks vorska protocol " + std::to_string(wire::ProtocolVersion) +
               ", the client protocol " + std::to_string(version);
        keep = false;
      } else if (client_ == nullptr) {
        // The runtime had no client to give when the session began. The connection ends here, so
        // Dispatch can use client_ without testing it.
        status = STATUS_DEVICE_NOT_CONNECTED;
        text = "the box is not attached";
        keep = false;
      } else {
        greeted_ = true;
      }
      // Written after a refusal as well, and sent because a hello's fields go out even when the
      // connection ends: a client with the wrong version still learns which one is spoken here.
      fields.U16(wire::ProtocolVersion);
      fields.U32(static_cast<ULONG>(::getpid()));
    }
  } else if (!known || header.Version != wire::ProtocolVersion) {
    status = STATUS_INVALID_DEVICE_REQUEST;
    text = "unknown request " + std::to_string(opNumber);
    keep = false;
  } else {
    keep = Dispatch(header, in, &fields, &status, &text, passFd, &received.Fd);
    if (keep && !in.Good()) {
      // A field the operation needs was missing: nothing was done (Dispatch reads first).
      status = STATUS_INVALID_PARAMETER;
      text = "truncated request";
      keep = false;
    }
  }

  // The reply: header, status, text, then the operation's fields (none after a failure to
  // parse).
  std::vector<UCHAR> bytes = wire::Reply(op, header.Sequence, status, text).Bytes();
  // `fields` was built as a message of its own, so its header is skipped here; the reply already
  // starts with one.
  const std::vector<UCHAR>& extra = fields.Bytes();
  if (keep || op == Op::Hello)
    bytes.insert(bytes.end(), extra.begin() + sizeof(wire::MessageHeader), extra.end());
  *reply = std::move(bytes);
  // With the connection ending, no descriptor goes to the client, so the stream's client end is
  // closed here instead.
  if (!keep && *passFd >= 0) CloseFd(passFd);
  return keep;
}

// Reads the request's fields first and acts only on a whole request; returns false when the
// connection is to be closed.
bool ServiceSession::Dispatch(const wire::MessageHeader& header, wire::Reader& in,
                              wire::Writer* out, NTSTATUS* status, std::string* text,
                              int* passFd, int* receivedFd) {
  HostClient& client = *client_;
  switch (static_cast<Op>(header.Op)) {
    case Op::Hello:
      *status = STATUS_INVALID_DEVICE_REQUEST;
      *text = "a second hello";
      return false;
    case Op::Get:
    case Op::Set: {
      const GUID set = in.Guid();
      const ULONG id = in.U32();
      std::vector<UCHAR> bytes = in.Blob();
      if (!in.Good() || !in.AtEnd()) return true;
      // The property header is part of the blob, so a shorter one cannot hold a request.
      if (bytes.size() < sizeof(KSPROPERTY)) {
        *status = STATUS_INVALID_BUFFER_SIZE;
        return true;
      }
      PropertyData data(static_cast<ULONG>(bytes.size()));
      std::memcpy(data.Bytes(), bytes.data(), bytes.size());
      // Stays 0 for a set, and for a get that does not fill it in. The fields are written whatever
      // the status, so the reply has the same shape after a failure.
      ULONG moved = 0;
      *status = static_cast<Op>(header.Op) == Op::Get ? client.Get(set, id, &data, &moved)
                                                       : client.Set(set, id, &data);
      out->U32(moved);
      out->Blob(data.Bytes(), data.Size());
      return true;
    }
    case Op::BasicSupport: {
      const GUID set = in.Guid();
      const ULONG id = in.U32();
      const ULONG itemSize = in.U32();
      if (!in.Good() || !in.AtEnd()) return true;
      // The client chooses this size, so it is limited before it is passed on.
      if (itemSize > wire::MaxText) {
        *status = STATUS_INVALID_BUFFER_SIZE;
        return true;
      }
      PropertyRange range;
      *status = client.BasicSupport(set, id, itemSize, &range);
      out->U32(range.HasRange ? 1 : 0);
      // Minimum, maximum and default are cast to unsigned for the wire: a value of -1 travels as
      // 4294967295, and the receiver must cast it back.
      out->U32(static_cast<ULONG>(range.Minimum));
      out->U32(static_cast<ULONG>(range.Maximum));
      out->U32(range.Step);
      out->U32(range.HasDefault ? 1 : 0);
      out->U32(static_cast<ULONG>(range.Default));
      return true;
    }
    case Op::GetStream: {
      const ULONG stream = in.U32();
      const GUID set = in.Guid();
      const ULONG id = in.U32();
      std::vector<UCHAR> bytes = in.Blob();
      if (!in.Good() || !in.AtEnd()) return true;
      ServedStream* served = FindStream(stream);
      if (served == nullptr) {
        *status = STATUS_INVALID_HANDLE;
        return true;
      }
      if (bytes.size() < sizeof(KSPROPERTY)) {
        *status = STATUS_INVALID_BUFFER_SIZE;
        return true;
      }
      PropertyData data(static_cast<ULONG>(bytes.size()));
      std::memcpy(data.Bytes(), bytes.data(), bytes.size());
      *status = client.GetStream(served->Handle, set, id, &data);
      out->Blob(data.Bytes(), data.Size());
      return true;
    }
    case Op::Ranges: {
      const ULONG pin = in.U32();
      if (!in.Good() || !in.AtEnd()) return true;
      const std::vector<DataRange> ranges = client.Ranges(pin);
      // The count goes first so that the receiver knows how many blobs follow.
      out->U32(static_cast<ULONG>(ranges.size()));
      for (const DataRange& range : ranges) out->Blob(range.Bytes);
      return true;
    }
    case Op::Intersect: {
      const ULONG pin = in.U32();
      DataRange range{in.Blob()};
      if (!in.Good() || !in.AtEnd()) return true;
      // The driver reads FormatSize bytes of the range: it must be the bytes that came.
      if (range.Bytes.size() < sizeof(KSDATARANGE) ||
          range.Header().FormatSize != range.Bytes.size()) {
        *status = STATUS_INVALID_PARAMETER;
        return true;
      }
      std::vector<UCHAR> format;
      *status = client.Intersect(pin, range, &format);
      out->Blob(format);
      return true;
    }
    case Op::Open: {
      const ULONG pin = in.U32();
      const std::vector<UCHAR> format = in.Blob();
      if (!in.Good() || !in.AtEnd()) return true;
      // Copied out because the vector's bytes need not be aligned for the structure. Being zeroed
      // first, `given` has a defined FormatSize even when the format is too short to copy.
      KSDATAFORMAT given{};
      if (format.size() >= sizeof given) std::memcpy(&given, format.data(), sizeof given);
      // The format must state its own length exactly: 88 bytes that claim 200 are refused before
      // anything reads beyond what came.
      if (format.size() < sizeof given || given.FormatSize != format.size()) {
        *status = STATUS_INVALID_PARAMETER;
        return true;
      }
      ULONG id = 0;
      *status = OpenStream(pin, format, &id, passFd, text);
      // After a failure the id goes out as 0; the status is what tells the client.
      out->U32(id);
      return true;
    }
    case Op::Close: {
      const ULONG stream = in.U32();
      if (!in.Good() || !in.AtEnd()) return true;
      *status = CloseStream(stream);
      return true;
    }
    case Op::SetState: {
      const ULONG stream = in.U32();
      const ULONG state = in.U32();
      if (!in.Good() || !in.AtEnd()) return true;
      ServedStream* served = FindStream(stream);
      if (served == nullptr) {
        *status = STATUS_INVALID_HANDLE;
      } else if (state > KSSTATE_RUN) {
        *status = STATUS_INVALID_PARAMETER;
      } else {
        *status = client.SetState(served->Handle, static_cast<KSSTATE>(state));
        // Recorded after a success only. If a change fails, Stop still goes by the last state that
        // was reached.
        if (NT_SUCCESS(*status)) served->Stopped = state == KSSTATE_STOP;
      }
      return true;
    }
    case Op::Report: {
      if (!in.AtEnd()) return true;
      const BoxReport report = client.Report();
      // The order of these fields is the format of the reply: there are no names on the wire, so a
      // change here needs the same change in the client.
      out->U64(report.EncoderDroppedBytes);
      out->U64(report.DecoderReceivedBytes);
      out->U64(report.FramesDecoded);
      out->U64(report.DecodeErrors);
      out->U32(report.DecoderBufferFill);
      return true;
    }
    case Op::Arrival: {
      if (!in.AtEnd()) return true;
      BoxStatus s;
      client.ArrivalStatus(&s);
      out->U32(s.Variant);
      out->U32(s.UnprogrammedVendorId);
      out->U32(s.UnprogrammedProductId);
      out->U32(s.WorkingVendorId);
      out->U32(s.WorkingProductId);
      out->U32(s.WorkingDeviceRelease);
      out->U32(static_cast<ULONG>(s.Firmware));
      out->U32(s.DownloadRequests);
      out->U32(s.DownloadBytes);
      out->U32(s.BoardCode);
      return true;
    }
    case Op::BeginExclusive:
      if (!in.AtEnd()) return true;
      client.BeginExclusive();
      // Counted after the bracket is held. While the count is above zero, Serve applies its idle
      // limit to this connection.
      ++exclusiveDepth_;
      return true;
    case Op::EndExclusive:
      if (!in.AtEnd()) return true;
      // An end without a begin is refused here and does not reach the client object, whose bracket
      // may be held by another session.
      if (exclusiveDepth_ == 0) {
        *status = STATUS_INVALID_DEVICE_STATE;
        return true;
      }
      --exclusiveDepth_;
      client.EndExclusive();
      return true;
    case Op::Buffer: {
      const ULONG stream = in.U32();
      const ULONG id = in.U32();
      const ULONG size = in.U32();
      if (!in.Good() || !in.AtEnd()) return true;
      ServedStream* served = FindStream(stream);
      if (served == nullptr) {
        *status = STATUS_INVALID_HANDLE;
        return true;
      }
      *status = served->AddBuffer(id, size, *receivedFd, text);
      *receivedFd = -1;  // AddBuffer took it
      return true;
    }
    case Op::Info:
      if (!in.AtEnd()) return true;
      out->U32(static_cast<ULONG>(::getpid()));
      out->U64(state_.UptimeMs());
      out->U32(state_.Clients());
      out->Text(state_.SocketPath());
      return true;
  }
  return true;
}

// Claims the pin, makes the data socket, opens the driver's stream and starts the threads, in that
// order. Each failure undoes the steps before it. The socket comes before the driver's stream so
// that running out of descriptors leaves no open stream to close again.
NTSTATUS ServiceSession::OpenStream(ULONG pin, const std::vector<UCHAR>& format, ULONG* id,
                                    int* passFd, std::string* text) {
  // Checked before TakePin, so the owner table holds no other pin numbers.
  if (pin != CapturePin && pin != PlaybackPin) return STATUS_INVALID_PARAMETER;
  long holder = 0;
  if (!state_.TakePin(pin, peerPid_, fd_, &holder)) {
    *text = Format("busy: a %s is running (client PID %ld)", PinWord(pin), holder);
    return STATUS_DEVICE_BUSY;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state_.ReleasePin(pin, peerPid_);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (int fd : pair) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &DataSocketBuffer, sizeof DataSocketBuffer);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &DataSocketBuffer, sizeof DataSocketBuffer);
  }
  StreamHandle handle;
  const NTSTATUS status = client_->Open(pin, format, &handle);
  if (!NT_SUCCESS(status)) {
    ::close(pair[0]);
    ::close(pair[1]);
    state_.ReleasePin(pin, peerPid_);
    return status;
  }
  auto served = std::make_unique<ServedStream>();
  served->Client = client_.get();
  served->Handle = handle;
  served->DataFd = pair[0];
  // The threads find nothing to do yet: the client gets its end of the socket with the reply, and
  // its buffers come in later messages.
  served->Start();
  *id = handle.Id;
  *passFd = pair[1];
  streams_[handle.Id] = std::move(served);
  return STATUS_SUCCESS;
}

// The table entry goes first, so the id is unknown from here on. Then the threads end, the
// driver's stream is closed, and the pin is released last: a client waiting in TakePin must not
// open the pin while the driver still has the old stream.
NTSTATUS ServiceSession::CloseStream(ULONG id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return STATUS_INVALID_HANDLE;
  std::unique_ptr<ServedStream> served = std::move(found->second);
  streams_.erase(found);
  served->Stop();
  // Close gets a pointer to a copy, because served->Handle.Pin is still needed for the release
  // below.
  StreamHandle handle = served->Handle;
  const NTSTATUS status = client_->Close(&handle);
  state_.ReleasePin(served->Handle.Pin, peerPid_);
  return status;
}

// ---- the listener --------------------------------------------------------------------------------

std::string DefaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is not used, as the path would then depend on the working directory.
  // The fallback carries the user id: for uid 1000 it is /tmp/vorska-1000/box0.sock.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vorska/box0.sock";
  return "/tmp/vorska-" + std::to_string(::getuid()) + "/box0.sock";
}

namespace {

// One log for the service's own lines and the connections' threads.
class ServiceLog {
 public:
  explicit ServiceLog(std::ostream& out) : out_(out) {}
  void Line(const std::string& text) {
    std::lock_guard guard(lock_);
    out_ << "vorska serve: " << text << "\n";
    out_.flush();
  }

 private:
  std::mutex lock_;
  std::ostream& out_;
};

// Kept in a std::list, because its thread holds a reference to it and the atomic cannot be moved.
// The thread uses Fd but does not close it; the listener does that after the join.
struct Connection {
  int Fd = -1;
  long Pid = 0;
  std::thread Thread;
  std::atomic<bool> Done{false};
};

// The thread of one connection: receive, handle, reply, until the client leaves or a message ends
// the connection. The session lives in an inner block, so its streams are closed and its pins
// released before the client is counted out and Done is set.
void Serve(Connection& connection, BoxRuntime& runtime, ServiceState& state, ServiceLog& log) {
  state.ClientCame();
  {
    ServiceSession session(runtime, state, connection.Pid, connection.Fd);
    std::vector<UCHAR> message;
    std::vector<UCHAR> reply;
    for (;;) {
      // The limit applies while the bracket is held. Without it the receive below blocks for as
      // long as the client stays silent.
      if (session.HoldsExclusive()) {
        pollfd p{connection.Fd, POLLIN, 0};
        if (::poll(&p, 1, ExclusiveIdleMs) == 0) {
          log.Line(Format("client PID %ld held the box's exclusive bracket %d ms without a "
                          "request; its connection is closed",
                          connection.Pid, ExclusiveIdleMs));
          break;
        }
      }
      int receivedFd = -1;
      const int got = wire::ReceiveMessage(connection.Fd, &message, &receivedFd);
      // A descriptor may have arrived even when the receive failed; it is passed to Handle, which
      // closes it, only with a whole message.
      if (got != 1 && receivedFd >= 0) ::close(receivedFd);
      if (got == 0 || got == -1) break;
      if (got == -2) {
        (void)wire::SendMessage(connection.Fd, ServiceSession::TooLong());
        log.Line(Format("client PID %ld sent a message too long; its connection is closed",
                        connection.Pid));
        break;
      }
      int passFd = -1;
      const bool keep = session.Handle(message, &reply, &passFd, receivedFd);
      const bool sent = wire::SendMessage(connection.Fd, reply, passFd);
      // Sending gives the client a duplicate, so this copy is closed whether or not the send
      // worked. Otherwise the client's end of the stream would never look closed.
      if (passFd >= 0) ::close(passFd);
      if (!keep) {
        // Handle returns no text of its own, so the reason for the log is read back from the
        // reply.
        wire::Reader r(reply.data(), reply.size());
        wire::MessageHeader h{};
        NTSTATUS refused;
        std::string why;
        (void)wire::ReadReply(r, &h, &refused, &why);
        log.Line(Format("client PID %ld: %s; its connection is closed", connection.Pid,
                        why.c_str()));
        break;
      }
      if (!sent) break;
    }
  }
  state.ClientLeft();
  ::shutdown(connection.Fd, SHUT_RDWR);
  // Set last: once it is seen, the listener joins this thread and destroys the connection.
  connection.Done = true;
}

// A socket at `path` that a service answers on.
bool Answers(const std::string& path) {
  sockaddr_un address{};
  if (!wire::SocketAddress(path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connect succeeds when someone listens. On a socket file left behind by a service that has
  // ended it fails, and such a file may be replaced.
  const bool answered =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

}  // namespace

// Makes sure that the socket's directory exists, is a real directory, belongs to this user and is
// closed to others. One level is created; a missing parent is an error.
bool PrepareSocketDirectory(const std::string& socketPath, std::string* why) {
  const std::string directory = DirectoryOf(socketPath);
  // A directory that is there already is no failure here, but it has not been checked yet; the
  // tests below apply to it just as to a new one.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create the socket directory " + directory + " (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the directory's place is refused even if
  // it leads to a directory.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *why = "the socket directory " + directory + " is not a directory";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    *why = "the socket directory " + directory + " belongs to another user";
    return false;
  }
  // Any group or other bit counts: mode 0755 leaves 055 under the mask and is set to 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    *why = "the socket directory " + directory + " is open to other users (chmod 700 it)";
    return false;
  }
  return true;
}

// Runs the service until a stop request or the box's departure. It starts the box before it
// listens, so no client can connect to a runtime that is not ready. At the end the connections are
// joined before the runtime stops, since their sessions use it. Returns 0 after a requested stop
// that succeeded, otherwise 1.
int RunService(const SessionOptions& sessionOptions, const ServeOptions& serve,
               std::ostream& logStream) {
  ServiceLog log(logStream);
  const std::string path = serve.SocketPath.empty() ? DefaultSocketPath() : serve.SocketPath;
  sockaddr_un address{};
  if (!wire::SocketAddress(path, &address)) {
    log.Line("the socket path " + path + " is too long");
    return 1;
  }
  std::string why;
  if (!PrepareSocketDirectory(path, &why)) {
    log.Line(why);
    return 1;
  }
  // Asked before the box is started and before the old socket file is removed, so that a second
  // service neither disturbs the first one's box nor takes its path away.
  if (Answers(path)) {
    log.Line("a service already answers at " + path);
    return 1;
  }

  // The drivers' debug output: warnings and errors always, more as asked.
  Console console(logStream, false);
  // Declared before the runtime, which gets a pointer to it through the options, and therefore
  // destroyed after it.
  DriverLog driverLog(&console, DriverLog::ConsoleLevel(serve.Verbosity), nullptr, 0);
  SessionOptions options = sessionOptions;
  options.Log = &driverLog;
  BoxRuntime runtime(options);
  BoxStatus status;
  SessionError error;
  NTSTATUS result = runtime.Start(&status, &error);
  if (!NT_SUCCESS(result)) {
    // NtStatusName can return nullptr, which must not be added to a string.
    log.Line(error.What + ": " + (NtStatusName(result) != nullptr ? NtStatusName(result) : ""));
    return 1;
  }

  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());  // a stale socket of a service that is gone (none answered)
  // Bind creates the file with mode 0777 less the mask: 0177 leaves 0600, so there is no moment in
  // which others could connect. The mask belongs to the whole process and is put back right
  // afterwards.
  const mode_t mask = ::umask(0177);
  const bool bound =
      listener >= 0 &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::chmod(path.c_str(), 0600) == 0 && ::listen(listener, 64) == 0;
  ::umask(mask);
  if (!bound) {
    log.Line("cannot listen on " + path + " (" + std::strerror(errno) + ")");
    if (listener >= 0) ::close(listener);
    (void)runtime.Stop(STATUS_SUCCESS, &error);
    return 1;
  }
  ServiceState state(path);
  // The box unplugged: its notice (on the USB event thread) wakes the loop below through a pipe.
  int departure[2] = {-1, -1};
  // Non-blocking, so the thread that brings the notice cannot get stuck on a full pipe.
  if (::pipe2(departure, O_CLOEXEC | O_NONBLOCK) != 0) {
    log.Line(std::string("cannot make a pipe (") + std::strerror(errno) + ")");
    ::close(listener);
    ::unlink(path.c_str());
    (void)runtime.Stop(STATUS_SUCCESS, &error);
    return 1;
  }
  const int departureWrite = departure[1];
  runtime.WatchDeparture([departureWrite] { (void)!::write(departureWrite, "x", 1); });
  bool boxGone = false;
  if (serve.Verbosity > 0)
    log.Line(Format("serving the box at %s (PID %ld)", path.c_str(), static_cast<long>(::getpid())));

  std::list<Connection> connections;
  while (!StopRequested()) {
    pollfd p[2] = {{listener, POLLIN, 0}, {departure[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, ListenPollMs);
    // Looked at before new connections: once the box is gone, nobody else is accepted.
    if (ready > 0 && (p[1].revents & POLLIN) != 0) {
      boxGone = true;
      break;
    }
    for (auto it = connections.begin(); it != connections.end();) {
      // Done is set at the very end of the thread, so this join does not hold up the loop. The
      // descriptor is closed after it, when the thread can no longer use the number.
      if (it->Done) {
        it->Thread.join();
        ::close(it->Fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    // Also taken after a timeout or an interrupted poll, which leads back to the StopRequested
    // test.
    if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, so the client cannot choose them. This service's own
    // user and root are admitted.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
      log.Line(Format("refused a connection from uid %ld (PID %ld): not this service's user",
                      static_cast<long>(peer.uid), static_cast<long>(peer.pid)));
      (void)wire::SendMessage(fd, wire::Reply(Op::Hello, 0, STATUS_ACCESS_DENIED,
                                              "the service serves its own user only")
                                      .Bytes());
      // Its hello is taken off before the close: a close with unread data resets the
      // connection, and the peer would lose the reason.
      pollfd hello{fd, POLLIN, 0};
      std::vector<UCHAR> ignored;
      if (::poll(&hello, 1, RefusedHelloWaitMs) == 1) (void)wire::ReceiveMessage(fd, &ignored);
      ::close(fd);
      continue;
    }
    // The entry is filled in before its thread starts, as the thread reads Fd and Pid without a
    // lock.
    Connection& connection = connections.emplace_back();
    connection.Fd = fd;
    connection.Pid = peer.pid;
    connection.Thread = std::thread(Serve, std::ref(connection), std::ref(runtime),
                                    std::ref(state), std::ref(log));
  }

  // The stop: no new clients; each client's connection ends, which ends its streams. After an
  // unplug each client is told why first (a reply of sequence 0 answers whatever it asks next).
  ::close(listener);
  ::unlink(path.c_str());
  if (boxGone) {
    const wire::Writer gone = wire::Reply(Op::Hello, 0, STATUS_DEVICE_NOT_CONNECTED, BoxLeftText);
    // Sent before the shutdown below, after which nothing more could be written to these sockets.
    for (Connection& connection : connections)
      if (!connection.Done) (void)wire::SendMessage(connection.Fd, gone.Bytes());
  }
  // All are shut down before the first is joined, so the sessions wind up side by side. The
  // shutdown also wakes threads that are blocked in a receive.
  for (Connection& connection : connections) ::shutdown(connection.Fd, SHUT_RDWR);
  for (Connection& connection : connections) {
    connection.Thread.join();
    ::close(connection.Fd);
  }
  connections.clear();
  // The pipe is closed after this, because the departure notice may write to it while the runtime
  // is still running.
  result = runtime.Stop(STATUS_SUCCESS, &error);
  ::close(departure[0]);
  ::close(departure[1]);
  if (boxGone) {
    log.Line(std::string(BoxLeftText) + ": streams stopped, clients closed, " +
             (NT_SUCCESS(result) ? std::string("settings saved") : error.What));
    // A departure counts as a failure for the caller even when the runtime stopped in good order.
    return 1;
  }
  if (!NT_SUCCESS(result)) {
    log.Line(error.What + ": " + (NtStatusName(result) != nullptr ? NtStatusName(result) : ""));
    return 1;
  }
  if (serve.Verbosity > 0) log.Line("stopped: streams ended, the box unplugged, settings saved");
  return 0;
}

}  // namespace vorska
