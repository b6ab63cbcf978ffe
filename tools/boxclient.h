// What a vorska command may ask of the ready box: the capture filter's requests (property get,
// set and basic support, the pins' data ranges, format negotiation, stream open and close,
// state changes, read and write data requests) and the box's own reports. Commands are written
// once against BoxClient; one implementation sends the requests to a stream class host in this
// process (ksclient.h), another carries them to the service that owns the box. Nothing here
// points into a host: streams are named by handles, ranges are copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ks.h"

namespace vorska {

// The capture filter's pins the tool streams on.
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
  // Writes the item's KSPROPERTY header (set, id, flags) at its start, when it holds one.
  void PutHeader(const GUID& set, ULONG id, ULONG flags);

 private:
  std::vector<UCHAR> bytes_;
};

// One data range of a pin, copied out of the stream information: its whole FormatSize bytes.
struct DataRange {
  std::vector<UCHAR> Bytes;
  // The leading KSDATARANGE (zeros past the end of a short copy).
  KSDATARANGE Header() const;
};

// A stream the client opened: the client's own name for it and its pin. Zero: none.
struct StreamHandle {
  ULONG Id = 0;
  ULONG Pin = 0;
  explicit operator bool() const { return Id != 0; }
};

// A data buffer's bytes, in memory its implementation chose (the client's own, or memory it
// shares with the service, so that the driver fills the client's buffer itself).
class BufferBytes {
 public:
  UCHAR* data() { return data_; }
  const UCHAR* data() const { return data_; }
  size_t size() const { return size_; }
  UCHAR& operator[](size_t i) { return data_[i]; }
  void Reset(UCHAR* data, size_t size) {
    data_ = data;
    size_ = size;
  }

 private:
  UCHAR* data_ = nullptr;
  size_t size_ = 0;
};

// One data buffer of a stream, sent again and again: the bytes are the client's to fill (a
// write) or read (a completed read); the request behind it is the implementation's.
class DataBuffer {
 public:
  virtual ~DataBuffer() = default;
  BufferBytes Data;
  bool Outstanding = false;  // sent and not yet waited for
};

// What the box itself reports, as its front panel or a bus analyser would show it: the
// encoder's bytes lost to a full on-box buffer, and the decoder's pictures.
struct BoxReport {
  ULONGLONG EncoderDroppedBytes = 0;
  ULONGLONG DecoderReceivedBytes = 0;
  ULONGLONG FramesDecoded = 0;
  ULONGLONG DecodeErrors = 0;
  ULONG DecoderBufferFill = 0;  // playback bytes the box holds and has not decoded yet
};

enum class FirmwareSource { BuiltIn, ReleaseFile, DebugFile };

// What a user wants to know about the ready box. Values are those the drivers hold.
struct BoxStatus {
  UCHAR Variant = 0;
  USHORT UnprogrammedVendorId = 0;
  USHORT UnprogrammedProductId = 0;
  USHORT WorkingVendorId = 0;
  USHORT WorkingProductId = 0;
  USHORT WorkingDeviceRelease = 0;

  FirmwareSource Firmware = FirmwareSource::BuiltIn;
  ULONG DownloadRequests = 0;  // firmware-load and external-write requests (loader stage too)
  ULONG DownloadBytes = 0;     // their data bytes

  ULONG BoardCode = 0;  // the box's answer to the board-code query on the bus; 0: none
  bool HighSpeedBus = false;

  LONG VideoInputIndex = 0;  // crossbar input: 0 composite, 1 S-Video
  bool SignalLocked = false;  // the input decoder's lock bit after input detection
  ULONG SignalLines = 0;      // the locked signal's lines as the decoder reports them; 0: none
  ULONG VideoStandard = 0;    // one KS_AnalogVideoStandard bit
  ULONG CaptureMode = 0;      // 0 MPEG-2, 1 MPEG-1
  ULONG HorzResolution = 0;
  ULONG VertResolution = 0;
  ULONG BitRate = 0;
  ULONG PeakBitRate = 0;
  ULONG MinBitRate = 0;
  ULONG MaxBitRate = 0;
  ULONG DefaultBitRate = 0;
  bool VariableBitRate = false;

  ULONG Brightness = 0;
  ULONG Contrast = 0;
  ULONG Saturation = 0;
  ULONG Hue = 0;
  ULONG Sharpness = 0;

  ULONG AudioSamplingFrequency = 0;  // Hz
  LONG AudioVolumeLevel = 0;         // dB
  LONG AudioInputIndex = 0;          // crossbar input; -1: none

  // Who answered: the service (its socket, PID, uptime, clients) or this process.
  bool Served = false;
  std::string ServiceSocket;
  long ServicePid = 0;
  ULONGLONG ServiceUptimeMs = 0;
  ULONG ServiceClients = 0;
};

class BoxClient {
 public:
  virtual ~BoxClient() = default;

  // Device properties. `data` holds the item's structure; its KSPROPERTY header is written
  // here. Returns the request's status; *bytes (when given) the bytes the driver reported.
  virtual NTSTATUS Get(const GUID& set, ULONG id, PropertyData* data, ULONG* bytes = nullptr) = 0;
  virtual NTSTATUS Set(const GUID& set, ULONG id, PropertyData* data) = 0;
  // The basic-support query of an item; STATUS_NOT_SUPPORTED and the like when the host or
  // the driver gives no description.
  virtual NTSTATUS BasicSupport(const GUID& set, ULONG id, ULONG itemSize,
                                PropertyRange* range) = 0;
  // A stream property get.
  virtual NTSTATUS GetStream(StreamHandle stream, const GUID& set, ULONG id,
                             PropertyData* data) = 0;

  // The pin's data ranges as the stream information publishes them.
  virtual std::vector<DataRange> Ranges(ULONG pin) = 0;
  // Negotiates the format for `range` (the size first, then the format) and returns it.
  virtual NTSTATUS Intersect(ULONG pin, const DataRange& range, std::vector<UCHAR>* format) = 0;
  // SRB_OPEN_STREAM with `format`. STATUS_DEVICE_BUSY when the pin's stream is taken.
  virtual NTSTATUS Open(ULONG pin, const std::vector<UCHAR>& format, StreamHandle* stream) = 0;
  // Closes the stream (a running one is not stopped first) and clears *stream.
  virtual NTSTATUS Close(StreamHandle* stream) = 0;
  virtual NTSTATUS SetState(StreamHandle stream, KSSTATE state) = 0;

  // A read (capture) or write (playback) buffer of `size` bytes for the stream.
  virtual std::unique_ptr<DataBuffer> NewBuffer(StreamHandle stream, ULONG size) = 0;
  // Sends a read of the whole buffer, or a write of its first `used` bytes with `options` as
  // the header's option flags.
  virtual void SendRead(DataBuffer* buffer) = 0;
  virtual void SendWrite(DataBuffer* buffer, ULONG used, ULONG options = 0) = 0;
  // Waits for the buffer's request; returns its status and *bytes the header's DataUsed.
  virtual NTSTATUS Wait(DataBuffer* buffer, ULONG* bytes) = 0;
  // Waits at most `realTimeMs` of real time for the buffer's request; true once it is
  // complete (Wait then returns at once).
  virtual bool WaitFor(DataBuffer* buffer, ULONG realTimeMs) = 0;

  // The box's own counters (zeros for a box that has none to show).
  virtual BoxReport Report() = 0;
  // Fills what the box's arrival determined: the variant and IDs, the firmware and its
  // download, the board code. The rest of *status is left as it is (ReadStatus reads it).
  virtual void ArrivalStatus(BoxStatus* status) = 0;

  // Why the last refused request was refused, in the words of whoever refused it (the
  // service names the client that holds a busy pin); empty when the status says it all.
  virtual std::string Refusal() const { return {}; }
  // After a stream lost its box: why, in the words of whoever hosts it (a service whose box
  // left the bus says so before it closes its clients); empty when nobody said.
  virtual std::string LossReason() { return {}; }

  // Brackets requests that must not interleave with another client's bracket (a
  // read-modify-write of one record, a register read done as a set and a get). Nested
  // brackets of one client count; only the outermost one takes the box.
  virtual void BeginExclusive() = 0;
  virtual void EndExclusive() = 0;
};

// BeginExclusive for a scope.
class ExclusiveScope {
 public:
  explicit ExclusiveScope(BoxClient& client) : client_(client) { client_.BeginExclusive(); }
  ~ExclusiveScope() { client_.EndExclusive(); }
  ExclusiveScope(const ExclusiveScope&) = delete;
  ExclusiveScope& operator=(const ExclusiveScope&) = delete;

 private:
  BoxClient& client_;
};

}  // namespace vorska
