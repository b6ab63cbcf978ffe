// What the vorska tool does as an application of the capture filter: property requests (get,
// set, basic support), format negotiation and stream open, state changes, and read and write
// data requests, each through the stream class host exactly as the stream class would send
// them. Nothing here looks inside the driver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "platform/streamhost.h"

namespace vorska {

// The capture filter's three pins.
inline constexpr ULONG CapturePin = 0;
inline constexpr ULONG PlaybackPin = 1;

// The value description a basic-support query returns: a stepped range and a default, each
// when the driver gives one.
struct PropertyRange {
  bool HasRange = false;
  LONG Minimum = 0;
  LONG Maximum = 0;
  ULONG Step = 0;
  bool HasDefault = false;
  LONG Default = 0;
};

// Property data: the item's structure, starting with its KSPROPERTY header, little-endian
// fields at byte offsets.
class PropertyData {
 public:
  explicit PropertyData(ULONG size) : bytes_(size, 0) {}
  UCHAR* Bytes() { return bytes_.data(); }
  const UCHAR* Bytes() const { return bytes_.data(); }
  ULONG Size() const { return static_cast<ULONG>(bytes_.size()); }
  ULONG U32(ULONG offset) const;
  LONG I32(ULONG offset) const { return static_cast<LONG>(U32(offset)); }
  USHORT U16(ULONG offset) const;
  UCHAR U8(ULONG offset) const { return offset < bytes_.size() ? bytes_[offset] : 0; }
  void PutU32(ULONG offset, ULONG value);
  void PutI32(ULONG offset, LONG value) { PutU32(offset, static_cast<ULONG>(value)); }
  void PutU16(ULONG offset, USHORT value);
  void PutU8(ULONG offset, UCHAR value);

 private:
  std::vector<UCHAR> bytes_;
};

// A stream the tool opened, with its data requests.
class OpenedStream {
 public:
  HostStream* Stream() const { return stream_; }
  ULONG Pin() const { return pin_; }

 private:
  friend class Filter;
  HostStream* stream_ = nullptr;
  ULONG pin_ = 0;
};

// One data buffer with its stream header and its request; sent again and again.
class DataBuffer {
 public:
  std::vector<UCHAR> Data;
  KSSTREAM_HEADER Header{};
  std::shared_ptr<HostRequest> Request;
  bool Outstanding = false;
};

class Filter {
 public:
  explicit Filter(StreamClassHost& host) : host_(host) {}

  // Device properties. `data` holds the item's structure; its KSPROPERTY header is written
  // here. Returns the request's status; *bytes (when given) the bytes the driver reported.
  NTSTATUS Get(const GUID& set, ULONG id, PropertyData* data, ULONG* bytes = nullptr);
  NTSTATUS Set(const GUID& set, ULONG id, PropertyData* data);
  // The basic-support query of an item; STATUS_NOT_SUPPORTED and the like when the host or
  // the driver gives no description.
  NTSTATUS BasicSupport(const GUID& set, ULONG id, ULONG itemSize, PropertyRange* range);
  // A stream property get.
  NTSTATUS GetStream(const OpenedStream& stream, const GUID& set, ULONG id, PropertyData* data);

  // The pin's data ranges as the stream information publishes them.
  std::vector<const KSDATARANGE*> Ranges(ULONG pin) const;
  // Negotiates the format for `range` (the size first, then the format) and returns it.
  NTSTATUS Intersect(ULONG pin, const KSDATARANGE& range, std::vector<UCHAR>* format);
  // SRB_OPEN_STREAM with `format`.
  NTSTATUS Open(ULONG pin, std::vector<UCHAR>& format, OpenedStream* stream);
  NTSTATUS Close(OpenedStream* stream);
  NTSTATUS SetState(const OpenedStream& stream, KSSTATE state);

  // A read (capture) or write (playback) buffer of `size` bytes for the stream.
  std::unique_ptr<DataBuffer> NewBuffer(const OpenedStream& stream, ULONG size);
  // Sends a read of the whole buffer, or a write of its first `used` bytes with `options` as
  // the header's option flags.
  void SendRead(DataBuffer* buffer);
  void SendWrite(DataBuffer* buffer, ULONG used, ULONG options = 0);
  // Waits for the buffer's request; returns its status and *bytes the header's DataUsed.
  NTSTATUS Wait(DataBuffer* buffer, ULONG* bytes);

 private:
  StreamClassHost& host_;
};

}  // namespace vorska
