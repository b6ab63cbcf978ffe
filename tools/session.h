// The life of one box as the operating system runs it: the un-programmed box is plugged in and
// vorskaboot programs it, the box leaves the bus and returns as the working box, the stream
// class host loads vorskacap for it and brings it up; clients talk to the ready box; the box
// is unplugged again. BoxRuntime is that life while the box stays attached (the service keeps
// one); RunBoxLife is one life around one command (the tool without a service, the end-to-end
// tests).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "box/usbdescriptors.h"
#include "box/videodecoder.h"
#include "box/workingbox_ids.h"
#include "platform/ntstatus.h"
#include "platform/pnpmanager.h"
#include "tools/boxclient.h"
#include "tools/ksclient.h"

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
  // The encoder sends its counter-pattern packs instead of coded pictures: a stream that costs
  // next to nothing to make (benchmarks of what carries it).
  bool PatternSource = false;
};

class DriverLog;

// Where the box is: the simulated box in this process, or a real box on the USB bus.
enum class BoxDevice { Simulated, Usb };

struct SessionOptions {
  BoxDevice Device = BoxDevice::Simulated;
  // Usb: the box at this bus and address; 0/0: the first box found. The bounded wait for a box
  // to appear on the bus (real time).
  UCHAR UsbBus = 0;
  UCHAR UsbAddress = 0;
  ULONG FindTimeoutMs = 5000;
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

// Where the runtime's box comes from: it plugs the un-programmed box in through the PnP
// manager and tells when the working box it became is on the bus. The simulated box is the
// default (MakeSimulatedSource); a real box's source sits behind the same calls.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Finds the box (a real one: on the bus, opened). Its failure ends the start with *error.
  virtual NTSTATUS Find(SessionError* /*error*/) { return STATUS_SUCCESS; }
  // The box found is the working box already (programmed by an earlier run): no loader.
  virtual bool Programmed() const { return false; }
  // The variant and the un-programmed IDs of the box about to be plugged in.
  virtual void Identify(BoxStatus* status) = 0;
  // Plugs the un-programmed box in: the manager enumerates it and starts the driver bound to
  // it, which programs it. Blocks for the loader's work.
  virtual PnpDevice* Plug(PnpManager& manager) = 0;
  // The working box's node once it is enumerated on the bus; nullptr until then.
  // Called on the runtime's thread, between the manager's event processing; may plug the
  // working box in.
  virtual PnpDevice* Returned(PnpManager& manager) = 0;
  // The un-programmed box left the bus (its firmware started).
  virtual bool Departed() const = 0;
  // The working box is on the bus: whatever the source could not set up for it (a file it
  // was to write) fails here, before the bring-up.
  virtual NTSTATUS Arrived(SessionError* error) = 0;
  // The bring-up failed with *error: the source may say better why (another program holds the
  // box). Returns the status to fail with.
  virtual NTSTATUS BringUpFailed(SessionError* error) { return error->Status; }
  virtual BoxReport Report() = 0;
  // The box is off the bus; the source writes what it kept (a copy of the box's stream).
  virtual NTSTATUS Unplugged(SessionError* error) = 0;
  // `notice` runs once (on any thread, at once if it is gone already) when the working box
  // leaves the bus by itself, unplugged. The simulated box never does.
  virtual void WatchDeparture(std::function<void()> /*notice*/) {}
};

// The simulated box of options.Box, with the files the options ask it to write.
std::unique_ptr<DeviceSource> MakeSimulatedSource(const SessionOptions& options);

// The box while it is attached: checks the options, plugs it in, lets vorskaboot program it,
// waits for the working box, loads and brings up vorskacap, and from then on hands out
// in-process clients of its host until Stop. While it runs it holds the platform's clock mode
// and drivers directory (restored by Stop) and the registry file (saved as the driver changes
// it, and once more at the stop).
class BoxRuntime final : public HostOwner {
 public:
  // `source`: where the box comes from; nullptr: the simulated box of options.Box.
  explicit BoxRuntime(const SessionOptions& options, std::unique_ptr<DeviceSource> source = {});
  // Stops a runtime still attached.
  ~BoxRuntime() override;
  BoxRuntime(const BoxRuntime&) = delete;
  BoxRuntime& operator=(const BoxRuntime&) = delete;

  // The arrival and the bring-up. Blocks: in real time the loader's two one-second pauses and
  // the input detection's waits take their time. Fills the arrival's part of *status. A
  // failure leaves the runtime stopped (unplugged, saved) with *error saying which step
  // failed. The runtime holds the registry file's settings lock from the start to the stop; a
  // held lock fails the start at once with STATUS_DEVICE_BUSY (or is waited for, see
  // WaitForBox).
  NTSTATUS Start(BoxStatus* status, SessionError* error);
  bool Attached() const;
  // A client of the ready box (nullptr unless attached). Clients must be gone before Stop.
  std::unique_ptr<HostClient> NewClient();
  // A phase comment in the trace file.
  void Comment(const std::string& text);
  // `notice` runs once, on any thread, when the attached box leaves the bus by itself (see
  // DeviceSource::WatchDeparture). Call after a successful Start.
  void WatchDeparture(std::function<void()> notice);
  // Unplug (SRB_SURPRISE_REMOVAL, SRB_UNINITIALIZE_DEVICE), the registry saved, the trace
  // files closed, the platform restored. `result` is the run's status so far: a failure is
  // kept as it is; a success becomes the first fault found now (the drivers misused the
  // stream class or the platform, or left pool memory behind: STATUS_INVALID_DEVICE_STATE; a
  // file could not be written).
  NTSTATUS Stop(NTSTATUS result, SessionError* error);

  // HostOwner: what the runtime's clients share.
  BoxReport Report() override;
  void ArrivalStatus(BoxStatus* status) override;
  std::mutex& Exclusive() override;

 private:
  struct Life;
  NTSTATUS Arrive(BoxStatus* status, SessionError* error);
  NTSTATUS Program(BoxStatus* status, SessionError* error);

  SessionOptions options_;
  std::unique_ptr<DeviceSource> source_;
  std::unique_ptr<Life> life_;
  BoxStatus arrival_;
  std::mutex exclusive_;
};

// A command run on the ready box, between the bring-up and the unplug. Its status ends the
// run (an error fills *error).
struct BoxCommand {
  std::string Name;  // for the trace's phase comment
  std::function<NTSTATUS(BoxClient& box, SessionError* error)> Run;
};

// Fills the adapter part of *status (everything but the variant, the IDs and the download)
// through the filter's properties.
NTSTATUS ReadStatus(BoxClient& device, BoxStatus* status, SessionError* error);

// Runs the whole life once around `command` (a runtime started, the command, the runtime
// stopped) and fills *status with the arrival's part of the ready box's state. Returns
// STATUS_SUCCESS, or the status of the step that failed with *error saying which. The box is
// unplugged on every path that plugged it in.
// Without a command, the ready box's state is read as ReadStatus reads it.
NTSTATUS RunBoxLife(const SessionOptions& options, BoxStatus* status, SessionError* error,
                    const BoxCommand& command = {});

}  // namespace vorska
