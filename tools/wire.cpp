// The wire between a command and the service (see wire.h).
#include "tools/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/byteorder.h"

namespace vorska::wire {

Writer::Writer(Op op, ULONG sequence, bool reply) {
  bytes_.reserve(64);
  U32(Magic);
  U16(ProtocolVersion);
  U16(static_cast<USHORT>(static_cast<USHORT>(op) | (reply ? ReplyBit : 0)));
  U32(sequence);
}

void Writer::U16(USHORT value) {
  bytes_.push_back(ByteOf(value, 0));
  bytes_.push_back(ByteOf(value, 1));
}

void Writer::U32(ULONG value) {
  const size_t at = bytes_.size();
  bytes_.resize(at + 4);
  PutLe32(bytes_.data() + at, value);
}

void Writer::U64(ULONGLONG value) {
  U32(static_cast<ULONG>(value));
  U32(static_cast<ULONG>(value >> 32));
}

void Writer::Guid(const GUID& value) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(&value);
  bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
}

void Writer::Blob(const UCHAR* bytes, ULONG length) {
  U32(length);
  if (length > 0) bytes_.insert(bytes_.end(), bytes, bytes + length);
}

void Writer::Text(const std::string& text) {
  const ULONG length = text.size() > MaxText ? MaxText : static_cast<ULONG>(text.size());
  Blob(reinterpret_cast<const UCHAR*>(text.data()), length);
}

Reader::Reader(const UCHAR* bytes, size_t length) : bytes_(bytes), length_(length) {}

bool Reader::Take(size_t count) {
  if (!good_ || count > length_ - at_) {
    good_ = false;
    return false;
  }
  return true;
}

bool Reader::Header(MessageHeader* header) {
  header->Magic = U32();
  header->Version = U16();
  header->Op = U16();
  header->Sequence = U32();
  return good_ && header->Magic == Magic;
}

USHORT Reader::U16() {
  if (!Take(2)) return 0;
  const USHORT value = ReadLe16(bytes_ + at_);
  at_ += 2;
  return value;
}

ULONG Reader::U32() {
  if (!Take(4)) return 0;
  const ULONG value = ReadLe32(bytes_ + at_);
  at_ += 4;
  return value;
}

ULONGLONG Reader::U64() {
  const ULONGLONG low = U32();
  const ULONGLONG high = U32();
  return low | high << 32;
}

GUID Reader::Guid() {
  GUID value{};
  if (!Take(sizeof value)) return value;
  std::memcpy(&value, bytes_ + at_, sizeof value);
  at_ += sizeof value;
  return value;
}

std::vector<UCHAR> Reader::Blob(ULONG maximum) {
  const ULONG length = U32();
  if (length > maximum) good_ = false;
  if (!Take(length)) return {};
  std::vector<UCHAR> blob(bytes_ + at_, bytes_ + at_ + length);
  at_ += length;
  return blob;
}

std::string Reader::Text() {
  const std::vector<UCHAR> blob = Blob(MaxText);
  return std::string(blob.begin(), blob.end());
}

Writer Reply(Op op, ULONG sequence, NTSTATUS status, const std::string& text) {
  Writer out(op, sequence, true);
  out.U32(static_cast<ULONG>(status));
  out.Text(text);
  return out;
}

bool ReadReply(Reader& in, MessageHeader* header, NTSTATUS* status, std::string* text) {
  const bool framed = in.Header(header);
  *status = static_cast<NTSTATUS>(in.U32());
  *text = in.Text();
  return framed && in.Good();
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  if (path.size() >= sizeof address->sun_path) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SendMessage(int fd, const std::vector<UCHAR>& message, int passFd) {
  iovec part{const_cast<UCHAR*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

int ReceiveMessage(int fd, std::vector<UCHAR>* message, int* passedFd) {
  if (passedFd != nullptr) *passedFd = -1;
  message->resize(MaxMessage);
  iovec part{message->data(), message->size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  for (;;) {
    got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) return -1;
  // Descriptors that came along: the first is kept when asked for, every other one closed.
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (passedFd != nullptr && *passedFd < 0) {
        *passedFd = passed;
      } else {
        ::close(passed);
      }
    }
  }
  if ((header.msg_flags & MSG_TRUNC) != 0) return -2;
  if (got == 0) {
    message->clear();
    return 0;  // SOCK_SEQPACKET: a zero-length read is the peer's end
  }
  message->resize(static_cast<size_t>(got));
  return 1;
}

bool RecordReader::Next(int fd, void* record, size_t size) {
  while (!Buffered(size)) {
    if (at_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
    }
    UCHAR piece[4096];
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.insert(pending_.end(), piece, piece + n);
  }
  std::memcpy(record, pending_.data() + at_, size);
  at_ += size;
  return true;
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  const auto* at = static_cast<const UCHAR*>(bytes);
  while (length > 0) {
    const ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* bytes, size_t length) {
  auto* at = static_cast<UCHAR*>(bytes);
  while (length > 0) {
    const ssize_t n = ::read(fd, at, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vorska::wire
