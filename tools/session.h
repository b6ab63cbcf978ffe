// The life of one simulated box as the operating system runs it: the un-programmed box is
// plugged in and vorskaboot programs it, the box leaves the bus and returns as the working box,
// the stream class host loads vorskacap for it and brings it up, the ready box's state is
// read, and the box is unplugged again. The vorska program and the end-to-end tests both run
// it through RunBoxLife.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "box/usbdescriptors.h"
#include "box/videodecoder.h"
#include "box/workingbox_ids.h"
#include "platform/ntstatus.h"

namespace vorska {

// The simulated box the session plugs in.
struct BoxOptions {
  UCHAR Variant = 1;  // 1..4: the un-programmed IDs and the firmware it expects
  USHORT BoardCodeAnswer = box::DefaultBoardCodeAnswer;  // raw answer to the board-code query
  box::BusSpeed Speed = box::BusSpeed::High;
  box::VideoSignalInput Signal = box::VideoSignalInput::Composite;
  box::LineStandard Lines = box::LineStandard::Lines525;
  // False: once its firmware runs the box leaves the bus and nothing comes back (a box that
  // lost its power or its cable in that moment). For tests of the bounded wait.
  bool Returns = true;
};

class DriverLog;
class Filter;

struct SessionOptions {
  std::string DriversDirectory;  // stands for \systemroot\SYSTEM32\DRIVERS; must exist
  std::string RegistryFile;      // the device's driver key (.reg); empty: kept in memory only
  // A run holds the box through a lock on the registry file (see settingslock.h); when
  // another run holds it: false fails at once naming the holder, true waits for it.
  bool WaitForBox = false;
  std::string TraceFile;         // every request the box receives; empty: none
  std::string PcapFile;          // the same requests as a usbmon capture; empty: none
  bool VirtualTime = false;      // every timed wait returns at once
  BoxOptions Box;
  // Bound of the wait for the working box after the firmware started, on the platform clock,
  // and the pause between two looks. In virtual time the pauses advance the clock, so the
  // bound holds there too (ReturnTimeoutMs / ReturnPollMs looks at most).
  ULONG ReturnTimeoutMs = 5000;
  ULONG ReturnPollMs = 50;
  // Where the drivers' debug output goes (not owned); nullptr: only captured.
  DriverLog* Log = nullptr;
  // Keep a copy of every byte the box's encoder produces (dropped ones included), written to
  // this file at the end; empty: none.
  std::string BoxStreamFile;
  // Write what the box shows on its analog video output (YUV4MPEG2) to this file; empty: none.
  std::string BoxOutputFile;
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
};

// What failed: a short description ("the loader could not program the box") and its status.
struct SessionError {
  std::string What;
  NTSTATUS Status = STATUS_SUCCESS;
  bool Usage = false;  // the tool refused what the user asked (exit status 2)
};

// Records what failed in *error and returns its status, for `return Fail(...)`.
inline NTSTATUS Fail(SessionError* error, std::string what, NTSTATUS status) {
  error->What = std::move(what);
  error->Status = status;
  return status;
}

// What the box itself reports, as its front panel or a bus analyser would show it: the
// encoder's bytes lost to a full on-box buffer, and the decoder's pictures.
struct BoxReport {
  ULONGLONG EncoderDroppedBytes = 0;
  ULONGLONG DecoderReceivedBytes = 0;
  ULONGLONG FramesDecoded = 0;
  ULONGLONG DecodeErrors = 0;
  ULONG DecoderBufferFill = 0;  // playback bytes the box holds and has not decoded yet
};

// The ready box as a command sees it: the capture filter's requests, and the box's own
// reports.
class ReadyBox {
 public:
  virtual ~ReadyBox() = default;
  virtual Filter& Device() = 0;
  virtual BoxReport Report() = 0;
};

// A command run on the ready box, between the bring-up and the unplug. Its status ends the
// run (an error fills *error).
struct BoxCommand {
  std::string Name;  // for the trace's phase comment
  std::function<NTSTATUS(ReadyBox& box, SessionError* error)> Run;
};

// Fills the adapter part of *status (everything but the variant, the IDs and the download)
// through the filter's properties.
NTSTATUS ReadStatus(Filter& device, BoxStatus* status, SessionError* error);

// Runs the whole life once (see the file header) and fills *status with the ready box's
// state. Blocks: in real time the loader's two one-second pauses and the input detection's
// waits take their time. Sets the platform's clock mode and drivers directory for the run and
// restores them afterwards. Returns STATUS_SUCCESS, or the status of the step that failed with *error
// saying which. The box is unplugged on every path that plugged it in; the registry file is
// saved as the driver changes it and once more at the end of a run that succeeded. A run in
// which the drivers misused the platform or left pool memory behind fails with
// STATUS_INVALID_DEVICE_STATE.
// The run holds the registry file's settings lock from its start to its end; a held lock fails
// the run at once with STATUS_DEVICE_BUSY (or is waited for, see WaitForBox).
// Without a command, the ready box's state is read as ReadStatus reads it.
NTSTATUS RunBoxLife(const SessionOptions& options, BoxStatus* status, SessionError* error,
                    const BoxCommand& command = {});

}  // namespace vorska
