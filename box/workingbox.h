// The simulated working box: the USB device that the box is once its firmware runs. It answers
// the standard requests, the firmware's vendor protocol and its two bulk endpoints, and holds
// one model per chip (video input decoder and output encoder on the serial bus, audio codec,
// codec chip) plus the configuration memory. It records every request in a trace and takes
// scripted faults. Thread-safe: every call may come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "box/audiocodec.h"
#include "box/codecchip.h"
#include "box/firmwarecmds.h"
#include "box/outputencoder.h"
#include "box/trace.h"
#include "box/usbdescriptors.h"
#include "box/videodecoder.h"
#include "box/workingbox_ids.h"
#include "platform/usbdevice.h"

namespace box {

// How a box is built. Fields may be set directly or through the With... calls, e.g.
//   WorkingBox theBox(WorkingBoxConfig().WithSpeed(BusSpeed::High).PaddedTo(700));
struct WorkingBoxConfig {
  USHORT VendorId = WorkingBoxVendorId;
  USHORT ProductId = WorkingBoxProductId;
  USHORT DeviceRelease = WorkingBoxDeviceRelease;
  BusSpeed Speed = BusSpeed::Full;
  std::vector<EndpointSpec> ExtraEndpoints;  // after the two bulk endpoints, in this order
  USHORT ConfigurationLength = 0;            // 0: natural; else padded to this total length
  bool OmitInterface = false;                // a configuration without any interface
  USHORT BoardCodeAnswer = DefaultBoardCodeAnswer;

  WorkingBoxConfig WithIds(USHORT vendorId, USHORT productId) const {
    WorkingBoxConfig c = *this;
    c.VendorId = vendorId;
    c.ProductId = productId;
    return c;
  }
  WorkingBoxConfig WithSpeed(BusSpeed speed) const {
    WorkingBoxConfig c = *this;
    c.Speed = speed;
    return c;
  }
  WorkingBoxConfig WithEndpoint(EndpointSpec endpoint) const {
    WorkingBoxConfig c = *this;
    c.ExtraEndpoints.push_back(endpoint);
    return c;
  }
  WorkingBoxConfig PaddedTo(USHORT totalLength) const {
    WorkingBoxConfig c = *this;
    c.ConfigurationLength = totalLength;
    return c;
  }
  WorkingBoxConfig WithoutInterface() const {
    WorkingBoxConfig c = *this;
    c.OmitInterface = true;
    return c;
  }
  WorkingBoxConfig WithBoardCode(USHORT answer) const {
    WorkingBoxConfig c = *this;
    c.BoardCodeAnswer = answer;
    return c;
  }
};

enum class FaultTarget : UCHAR { Control, Bulk };

inline constexpr ULONG FaultForever = std::numeric_limits<ULONG>::max();

// A scripted fault: hits the Nth matching transfer from the time it is scripted (1 = the next)
// and the Count-1 matching transfers after it. A failing status fails the transfer after Moved
// bytes (default 0) took effect; a success status with Moved makes a short (or empty) stage.
// A stall (USBD_STATUS_STALL_PID) on a bulk endpoint also halts it until ResetPipe. A failed
// control request has no effect on the box; Moved on a control request cuts an IN answer.
//   theBox.ScriptFault(TransferFault::OnBulk(0x82).At(2).Times(50).Fail(USBD_STATUS_CRC));
//   theBox.ScriptFault(TransferFault::OnBulk(0x82).Move(0));          // one empty stage
//   theBox.ScriptFault(TransferFault::OnCommand(0x72).Fail(USBD_STATUS_STALL_PID));
// A bulk fault that hangs stops answering after Moved bytes (default 0): the transfer returns
// only when its pipe is aborted (USBD_STATUS_CANCELED) or the port is lost.
//   theBox.ScriptFault(TransferFault::OnBulk(0x82).Move(4096).Hang());
struct TransferFault {
  FaultTarget Target = FaultTarget::Bulk;
  ULONG Nth = 1;
  ULONG Count = 1;                       // FaultForever: every matching transfer
  std::optional<UCHAR> Endpoint;         // bulk: only this endpoint
  std::optional<UCHAR> Command;          // control: only vendor commands with this code
  USBD_STATUS Status = USBD_STATUS_SUCCESS;
  std::optional<ULONG> Moved;
  bool Hangs = false;

  static TransferFault OnBulk() { return {}; }
  static TransferFault OnBulk(UCHAR endpoint) {
    TransferFault f;
    f.Endpoint = endpoint;
    return f;
  }
  static TransferFault OnControl() {
    TransferFault f;
    f.Target = FaultTarget::Control;
    return f;
  }
  static TransferFault OnCommand(UCHAR code) {
    TransferFault f = OnControl();
    f.Command = code;
    return f;
  }
  TransferFault At(ULONG nth) const {
    TransferFault f = *this;
    f.Nth = nth;
    return f;
  }
  TransferFault Times(ULONG count) const {
    TransferFault f = *this;
    f.Count = count;
    return f;
  }
  TransferFault Fail(USBD_STATUS status) const {
    TransferFault f = *this;
    f.Status = status;
    return f;
  }
  TransferFault Move(ULONG bytes) const {
    TransferFault f = *this;
    f.Moved = bytes;
    return f;
  }
  TransferFault Hang() const {
    TransferFault f = *this;
    f.Hangs = true;
    return f;
  }
};

// Commands the firmware took, by code (bRequest 0), and chip word reads.
struct FirmwareCounters {
  std::array<ULONG, 256> Commands{};
  ULONG ChipWordReads = 0;
  UCHAR LastControlCommand = 0;  // last of the control commands 0x01-0x05
};

class WorkingBox final : public UsbDevice {
 public:
  explicit WorkingBox(WorkingBoxConfig config = {});

  // UsbDevice. Each may block only for the scripted latency; none fails except as the real
  // stack reports (stall for a refused request, the scripted statuses, a lost port).
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override;
  UsbTransferResult BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) override;
  USBD_STATUS ResetPipe(UCHAR endpointAddress) override;
  // Ends the endpoint's transfers that wait (for the codec, or hung by a fault) with
  // USBD_STATUS_CANCELED. Not traced.
  USBD_STATUS AbortPipe(UCHAR endpointAddress) override;
  NTSTATUS GetPortStatus(ULONG* status) override;

  // Power cycle: unconfigured, no halt, every chip and the firmware at power-on state, bulk
  // streams from offset 0. Kept: the configuration memory (non-volatile), the signal, the
  // settings, the trace and the scripted faults.
  void Reset();

  // --- descriptors
  const std::vector<UCHAR>& DeviceDescriptorBytes() const { return descriptors_.Device; }
  const std::vector<UCHAR>& ConfigurationBytes() const { return descriptors_.Configuration; }
  const std::vector<EndpointSpec>& Endpoints() const { return descriptors_.Endpoints; }
  UCHAR ConfigurationValue() const;  // 0 while unconfigured

  // --- settings and environment
  void SetBoardCodeAnswer(USHORT answer);
  void SetVideoSignal(VideoSignalInput input, LineStandard lines = LineStandard::Lines525);
  void SetConfigMemory(ULONG address, UCHAR value);
  UCHAR ConfigMemory(ULONG address) const;

  // --- faults
  void ScriptFault(const TransferFault& fault);
  void ClearFaults();  // scripted faults, halts, lost port, port-query failures, latency
  void StallEndpoint(UCHAR endpointAddress);  // halted until ResetPipe
  bool EndpointHalted(UCHAR endpointAddress) const;
  // The port goes: queries report it not connected, transfers fail with `transferStatus`,
  // pipe resets with USBD_STATUS_DEVICE_GONE. RestorePort brings it back.
  void LosePort(USBD_STATUS transferStatus = USBD_STATUS_DEV_NOT_RESPONDING);
  void RestorePort();
  // The next `count` port queries fail with `status` (the output is left untouched).
  void FailPortQueries(NTSTATUS status, ULONG count = 1);
  // A slow device: every control and bulk transfer takes this long, outside the box's lock. By
  // default the time passes on the platform clock (virtual time moves on without counting as a
  // driver delay; real time sleeps); a waiter, if set, is called instead.
  void SetTransferLatency(ULONG microseconds);
  void SetLatencyWaiter(std::function<void(ULONG microseconds)> waiter);
  ULONGLONG LatencyTotal() const;

  // --- trace (on by default; off costs one flag test per request)
  void SetTraceEnabled(bool enabled) { traceEnabled_.store(enabled, std::memory_order_relaxed); }
  std::vector<TraceEntry> Trace(size_t from = 0) const;
  size_t TraceSize() const;
  std::string TraceText(size_t from = 0) const;
  void ClearTrace();
  // Also write each entry as it happens; nullptr stops. The writer must outlive its use.
  void SetTraceWriter(TraceWriter* writer);

  // --- state of the models. Read (or script) them while no transfer is in flight.
  VideoInputDecoder& Decoder() { return decoder_; }
  const VideoInputDecoder& Decoder() const { return decoder_; }
  VideoOutputEncoder& OutputEncoder() { return encoder_; }
  const VideoOutputEncoder& OutputEncoder() const { return encoder_; }
  AudioCodec& Audio() { return audio_; }
  const AudioCodec& Audio() const { return audio_; }
  CodecChip& Codec() { return codec_; }
  const CodecChip& Codec() const { return codec_; }
  FirmwareCounters Counters() const;
  // The codec's streams brought to the platform clock's now: output and input buffer fill
  // levels, bytes produced, delivered, dropped and drained.
  CodecStreamStatus StreamStatus();
  // What a running encoder's stream carries (a setting, kept by Reset).
  void SetStreamSource(StreamSourceKind kind);
  ULONGLONG BulkInDelivered(UCHAR endpointAddress) const;  // stream bytes (not acks)
  ULONGLONG BulkOutReceived(UCHAR endpointAddress) const;  // all bytes taken

 private:
  struct EndpointState {
    EndpointSpec Endpoint;
    bool Halted = false;
    ULONGLONG Bytes = 0;
    ULONG Aborts = 0;  // abort-pipe requests so far
  };
  struct ActiveFault {
    TransferFault Fault;
    ULONG Skip;
    ULONG Left;
  };
  struct ControlOutcome {
    USBD_STATUS Status;
    ULONG Moved;
  };
  using StandardHandler = ControlOutcome (WorkingBox::*)(const USB_SETUP_PACKET&, UCHAR*);
  using VendorHandler = ControlOutcome (WorkingBox::*)(const USB_SETUP_PACKET&, UCHAR*);
  struct StandardRequestEntry;
  struct VendorCommandEntry;

  // An IN answer: at most wLength bytes of it go back; returns how many.
  static ULONG Answer(const USB_SETUP_PACKET& setup, UCHAR* data, const UCHAR* bytes, ULONG count);

  // All below run with mutex_ held.
  EndpointState* FindEndpoint(UCHAR address);
  const EndpointState* FindEndpoint(UCHAR address) const;
  std::optional<TransferFault> TakeFault(FaultTarget target, UCHAR endpoint,
                                        std::optional<UCHAR> command);
  void Record(TraceEntry&& entry);
  ControlOutcome DispatchControl(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome DispatchStandard(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome DispatchVendor(const USB_SETUP_PACKET& setup, UCHAR* data);
  // Moves what can move at once; *waits is set when the rest of the transfer must wait for
  // the codec (a read for the encoder's next output, a write for room in the decoder's input).
  ULONG MoveBulk(EndpointState& ep, UCHAR* buffer, ULONG length, bool* waits);
  void WaitLatency();
  // The waiting part of a stream transfer, as a NAKing endpoint: the time passes outside the
  // lock on the platform clock, then the transfer moves on. Ends early when the port goes, the
  // pipe is aborted after abort number `aborts`, or the codec stops the stream. Returns the
  // bytes moved; *status changes only on a lost port or an abort.
  ULONG WaitForStream(UCHAR endpointAddress, UCHAR* buffer, ULONG length, ULONG aborts,
                      USBD_STATUS* status);  // without mutex_
  // A hung transfer: waits until the pipe is aborted after abort number `aborts` or the port
  // goes, and returns the status it then ends with.
  USBD_STATUS WaitWhileHung(UCHAR endpointAddress, ULONG aborts);  // without mutex_

  // Standard requests (workingbox.cpp).
  ControlOutcome GetStatus(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ClearFeature(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome SetFeature(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome GetDescriptor(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome GetConfiguration(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome SetConfiguration(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome GetInterface(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome SetInterface(const USB_SETUP_PACKET& setup, UCHAR* data);

  // Vendor commands (firmware.cpp).
  ControlOutcome ServeReadBoardCode(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeControlCommand(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeMicrocodeBlock(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeMicrocodeFill(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeMicrocodeByte(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeMicrocodeDelay(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeCodecBlock(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeChipCommand(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeEraseStatus(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeConfigRead(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeConfigWrite(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeBusRegisterRead(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeBusRead(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeBusWrite(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeAudioAddress(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeAudioData(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeAudioSeparator(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ServeReadChipWord(const USB_SETUP_PACKET& setup, UCHAR* data);
  SerialBusDevice* BusDevice(USHORT address);
  void ResetFirmware();

  const WorkingBoxConfig config_;
  const DescriptorSet descriptors_;

  mutable std::mutex mutex_;
  std::vector<EndpointState> endpoints_;
  UCHAR configuration_ = 0;
  USHORT boardCode_;
  std::array<UCHAR, ConfigMemorySize> configMemory_{};
  FirmwareCounters counters_;
  std::vector<UCHAR> pendingAck_;  // delay acknowledgements not yet read on bulk IN

  VideoInputDecoder decoder_;
  VideoOutputEncoder encoder_;
  AudioCodec audio_;
  CodecChip codec_;

  // An abort-pipe request, the port went, or a control request that may have changed the
  // codec (a stream wait in real time then looks again).
  std::condition_variable aborted_;
  std::vector<ActiveFault> faults_;
  bool portLost_ = false;
  USBD_STATUS lostStatus_ = USBD_STATUS_DEV_NOT_RESPONDING;
  NTSTATUS portQueryStatus_ = STATUS_SUCCESS;
  ULONG portQueryFailures_ = 0;
  ULONG latency_ = 0;
  ULONGLONG latencyTotal_ = 0;
  std::function<void(ULONG)> latencyWaiter_;

  std::atomic<bool> traceEnabled_{true};
  std::vector<TraceEntry> trace_;
  TraceWriter* traceWriter_ = nullptr;
};

}  // namespace box
