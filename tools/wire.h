// The wire between a vorska command and `vorska serve`. Two kinds of socket:
//
// - The control socket, AF_UNIX SOCK_SEQPACKET: the kernel keeps each message whole (no
//   partial reads, no framing of our own), so one message is one request or one reply. A
//   message is a MessageHeader and a payload of little-endian fields; a reply carries the
//   request's operation with ReplyBit, its sequence number, a status and a text (why the
//   service refused, empty otherwise) before the operation's own fields. Property data, data
//   ranges and formats travel as the stream class requests' own byte-exact structures.
// - One data socket per open stream, AF_UNIX SOCK_STREAM, passed to the client with the open's
//   reply (SCM_RIGHTS): the stream's data requests (DataRequest) and their completions
//   (DataDone), small fixed records. The bytes themselves never cross a socket: each buffer is
//   memory the client shares with the service (a sealed memfd passed with the Buffer request),
//   and the driver reads and fills the client's buffer itself.
//
// The first request is Hello with the client's protocol version; a service of another version
// refuses it naming both, and closes.
#pragma once

#include <sys/un.h>

#include <string>
#include <vector>

#include "platform/ks.h"

namespace vorska::wire {

inline constexpr ULONG Magic = 0x4B535256;  // "VRSK"
inline constexpr USHORT ProtocolVersion = 1;
// Bounds: a control message (property items and ranges are far smaller), a data buffer, the
// buffers and bytes one stream may have in the service.
inline constexpr ULONG MaxMessage = 64 * 1024;
inline constexpr ULONG MaxText = 1024;
inline constexpr ULONG MaxDataBuffer = 4 * 1024 * 1024;
inline constexpr ULONG MaxStreamBuffers = 64;
inline constexpr ULONGLONG MaxStreamBytes = 64ull * 1024 * 1024;

enum class Op : USHORT {
  Hello = 1,       // version u16, client pid u32 -> version u16, service pid u32
  Get,             // set guid, id u32, data blob -> bytes u32, data blob
  Set,             // set guid, id u32, data blob -> data blob
  BasicSupport,    // set guid, id u32, item size u32 -> PropertyRange fields
  GetStream,       // stream u32, set guid, id u32, data blob -> data blob
  Ranges,          // pin u32 -> count u32, blobs
  Intersect,       // pin u32, range blob -> format blob
  Open,            // pin u32, format blob -> stream u32 (and the data socket)
  Close,           // stream u32 -> nothing
  SetState,        // stream u32, state u32 -> nothing
  Report,          // nothing -> BoxReport fields
  Arrival,         // nothing -> the arrival's BoxStatus fields
  BeginExclusive,  // nothing -> nothing
  EndExclusive,    // nothing -> nothing
  Info,            // nothing -> pid u32, uptime ms u64, clients u32, socket text
  Buffer,          // stream u32, buffer u32, size u32, and the buffer's memory: a memfd sealed
                   // against shrinking, at least `size` bytes -> nothing
  Last = Buffer,
};
inline constexpr USHORT ReplyBit = 0x8000;

struct MessageHeader {
  ULONG Magic;
  USHORT Version;
  USHORT Op;
  ULONG Sequence;
};
static_assert(sizeof(MessageHeader) == 12);

// On a data socket.
inline constexpr ULONG DataRead = 1;
inline constexpr ULONG DataWrite = 2;
struct DataRequest {
  ULONG Kind;     // DataRead or DataWrite
  ULONG Buffer;   // the client's buffer number, as its Buffer request named it
  ULONG Size;     // the buffer's size (FrameExtent), as registered
  ULONG Used;     // a write's bytes, at the buffer's start
  ULONG Options;  // a write's header option flags
};
static_assert(sizeof(DataRequest) == 20);
struct DataDone {
  ULONG Buffer;
  NTSTATUS Status;
  ULONG Bytes;  // DataUsed: a read's bytes are in the buffer
};
static_assert(sizeof(DataDone) == 12);

// Builds a message.
class Writer {
 public:
  Writer(Op op, ULONG sequence, bool reply);
  void U16(USHORT value);
  void U32(ULONG value);
  void U64(ULONGLONG value);
  void Guid(const GUID& value);
  void Blob(const UCHAR* bytes, ULONG length);
  void Blob(const std::vector<UCHAR>& bytes) { Blob(bytes.data(), static_cast<ULONG>(bytes.size())); }
  void Text(const std::string& text);
  const std::vector<UCHAR>& Bytes() const { return bytes_; }

 private:
  std::vector<UCHAR> bytes_;
};

// Reads a message's fields in order; a field past the end (or a blob or text longer than its
// bound) makes Good() false and every later read return zeros.
class Reader {
 public:
  Reader(const UCHAR* bytes, size_t length);
  // The header: false for a short message or a wrong magic.
  bool Header(MessageHeader* header);
  USHORT U16();
  ULONG U32();
  ULONGLONG U64();
  GUID Guid();
  std::vector<UCHAR> Blob(ULONG maximum = MaxMessage);
  std::string Text();
  bool Good() const { return good_; }
  bool AtEnd() const { return at_ == length_; }

 private:
  bool Take(size_t count);
  const UCHAR* bytes_;
  size_t length_;
  size_t at_ = 0;
  bool good_ = true;
};

// A reply's start: its header, the status and the text; the operation's fields follow. A
// reply of sequence 0 answers no request: the service's word before it closes a client.
Writer Reply(Op op, ULONG sequence, NTSTATUS status, const std::string& text);
// Reads that start off `in`; false for a message that is not framed as one.
bool ReadReply(Reader& in, MessageHeader* header, NTSTATUS* status, std::string* text);

// ---- socket helpers (EINTR retried; MSG_NOSIGNAL: a closed peer is an error, not SIGPIPE) ----

// The AF_UNIX address of the socket at `path`; false when the path is too long for one.
bool SocketAddress(const std::string& path, sockaddr_un* address);
// Sends one message, with `passFd` (>= 0) attached as SCM_RIGHTS. False on a failure.
bool SendMessage(int fd, const std::vector<UCHAR>& message, int passFd = -1);
// Receives one message of at most MaxMessage bytes into *message, and a passed descriptor into
// *passedFd (when given; -1 when none came, extra ones closed). Returns 1 for a message, 0 at
// the peer's end, -1 on an error, -2 for a message longer than MaxMessage (dropped).
int ReceiveMessage(int fd, std::vector<UCHAR>* message, int* passedFd = nullptr);
// Fixed records off a stream socket, read in as large pieces as the socket has, so that a
// burst of records costs one read.
class RecordReader {
 public:
  // The next `size` bytes into `record`; false at an error or the end.
  bool Next(int fd, void* record, size_t size);
  // A whole record is here already (no read needed).
  bool Buffered(size_t size) const { return pending_.size() - at_ >= size; }

 private:
  std::vector<UCHAR> pending_;
  size_t at_ = 0;
};

// Writes or reads exactly `length` bytes on a stream socket; false at an error or the end.
bool WriteAll(int fd, const void* bytes, size_t length);
bool ReadAll(int fd, void* bytes, size_t length);

}  // namespace vorska::wire
