// The simulated working box: the USB device that the box is once its firmware runs. It answers
// the standard requests, the firmware's vendor protocol and its two bulk endpoints, and holds
// one model per chip (video input decoder and output encoder on the serial bus, audio codec,
// codec chip) plus the configuration memory. Descriptors, standard requests, the fault script
// and its log of what the bus delivered are the device core's (box/usbcore.h). Thread-safe:
// every call may come from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "box/audiocodec.h"
#include "box/codecchip.h"
#include "box/firmwarecmds.h"
#include "box/outputencoder.h"
#include "box/trace.h"
#include "box/usbcore.h"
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

// Commands the firmware took, by code (bRequest 0), and chip word reads.
struct FirmwareCounters {
  std::array<ULONG, 256> Commands{};
  ULONG ChipWordReads = 0;
  UCHAR LastControlCommand = 0;  // last of the control commands 0x01-0x05
};

class WorkingBox final : public UsbDevice {
 public:
  explicit WorkingBox(WorkingBoxConfig config = {});

  // UsbDevice. Each may block only for the scripted latency and, on the bulk endpoints, for
  // the codec's stream (a read for the encoder's output, a write for room in the decoder's
  // input); none fails except as the real stack reports (stall for a refused request, the
  // scripted statuses, a lost port).
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override;
  UsbTransferResult BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) override;
  USBD_STATUS ResetPipe(UCHAR endpointAddress) override;
  // Ends the endpoint's transfers that wait (for the codec, or hung by a fault) with
  // USBD_STATUS_CANCELED. Not traced.
  USBD_STATUS AbortPipe(UCHAR endpointAddress) override;
  NTSTATUS GetPortStatus(ULONG* status) override;
  UsbTraceSink* TraceSink() override { return &core_.Log(); }

  // Power cycle: unconfigured, no halt, every chip and the firmware at power-on state, bulk
  // streams from offset 0. Kept: the configuration memory (non-volatile), the signal, the
  // settings, the trace and the scripted faults.
  void Reset();

  // --- descriptors
  const DescriptorSet& Descriptors() const { return core_.Descriptors(); }
  const std::vector<UCHAR>& DeviceDescriptorBytes() const { return core_.Descriptors().Device; }
  const std::vector<UCHAR>& ConfigurationBytes() const {
    return core_.Descriptors().Configuration;
  }
  const std::vector<EndpointSpec>& Endpoints() const { return core_.Descriptors().Endpoints; }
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

  // --- trace: the requests the bus delivered, in the order they arrived (on by default; off
  // costs one flag test per request)
  void SetTraceEnabled(bool enabled) { core_.Log().SetEnabled(enabled); }
  std::vector<TraceEntry> Trace(size_t from = 0) const { return core_.Log().Entries(from); }
  size_t TraceSize() const { return core_.Log().Size(); }
  std::string TraceText(size_t from = 0) const { return core_.Log().Text(from); }
  void ClearTrace() { core_.Log().Clear(); }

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
  // Also writes what the decoder shows on the analog output to this YUV4MPEG2 file (created
  // now; false when it cannot be). Empty: no file. Kept by Reset.
  bool SetAnalogOutput(const std::string& path);
  // Keeps a copy of every byte the running decoder takes (a setting, kept by Reset); the copy
  // holds what it took since its last start, in order.
  void SetRecordDecoderInput(bool record);
  std::vector<UCHAR> RecordedDecoderInput() const;
  ULONGLONG BulkInDelivered(UCHAR endpointAddress) const;  // stream bytes (not acks)
  ULONGLONG BulkOutReceived(UCHAR endpointAddress) const;  // all bytes taken

 private:
  using ControlOutcome = box::ControlOutcome;
  using VendorHandler = ControlOutcome (WorkingBox::*)(const USB_SETUP_PACKET&, UCHAR*);
  struct VendorCommandEntry;

  static ULONG Answer(const USB_SETUP_PACKET& setup, UCHAR* data, const UCHAR* bytes, ULONG count) {
    return AnswerIn(setup, data, bytes, count);
  }

  // All below run with mutex_ held.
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

  mutable std::mutex mutex_;
  UsbDeviceCore core_;
  USHORT boardCode_;
  std::array<UCHAR, ConfigMemorySize> configMemory_{};
  FirmwareCounters counters_;
  std::vector<UCHAR> pendingAck_;  // delay acknowledgements not yet read on bulk IN

  VideoInputDecoder decoder_;
  VideoDecoderPicture picture_{&decoder_};  // what the codec chip's encoder samples
  VideoOutputEncoder encoder_;
  AudioCodec audio_;
  CodecChip codec_;

  // An abort-pipe request, the port went, or a control request that may have changed the
  // codec (a stream wait in real time then looks again).
  std::condition_variable aborted_;
  bool portLost_ = false;
  USBD_STATUS lostStatus_ = USBD_STATUS_DEV_NOT_RESPONDING;
  NTSTATUS portQueryStatus_ = STATUS_SUCCESS;
  ULONG portQueryFailures_ = 0;
  ULONG latency_ = 0;
  ULONGLONG latencyTotal_ = 0;
  std::function<void(ULONG)> latencyWaiter_;
};

}  // namespace box
