// Fault sweeps of the streams: a capture start, a capture with reads outstanding, a capture
// stop, a playback start and a playback stop, each with every transfer from its first one
// spoiled in turn by each class of fault (transaction error, not responding, overrun, failed
// request, stall, short stage, lost port) in both completion modes of the bus, and every pool
// allocation of it failed in turn. Each run ends within the platform clock's bound with every
// request completed exactly once and nothing left behind; the bytes captured before the fault
// arrive whole and in order, every read after one that failed fails too and carries nothing,
// and no read or write that moved nothing reports success. The microcode is the smallest the
// box runs, so that a sweep over every transfer stays short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "box/mpegstream.h"
#include "box/workingbox.h"
#include "functional/formats.h"
#include "functional/vorskacap.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"
#include "tests/support/faultydevice.h"

namespace {

using test_support::FaultClasses;
using test_support::FaultyDevice;
using test_support::TransferFaultKind;
using test_support::TransferFaultPlan;

constexpr ULONG ReadSize = 69632;  // a full stage and part of a second
constexpr ULONG WriteSize = 65536;
constexpr ULONG Outstanding = 3;
constexpr LONGLONG Second = 10000000;
// Every stop and teardown waits at most a few stall bounds (8 s each) for a stalled transfer;
// the capture itself takes about a second of stream time.
constexpr LONGLONG RunBound = 60 * Second;

// ---- the smallest microcode the box runs: its identification block and one byte record ----

std::vector<UCHAR> Container(const std::vector<UCHAR>& ident) {
  std::vector<UCHAR> c = {'C', '3', 'U', 'X', 2, 0, 0, 0, 0, 0, 0, 0};
  auto record = [&c](UCHAR type, ULONG address, const std::vector<UCHAR>& data) {
    const ULONG n = static_cast<ULONG>(data.size());
    const UCHAR header[16] = {0, type, 0, 0, static_cast<UCHAR>(n), static_cast<UCHAR>(n >> 8), 0, 0,
                              static_cast<UCHAR>(address), static_cast<UCHAR>(address >> 8),
                              static_cast<UCHAR>(address >> 16), static_cast<UCHAR>(address >> 24)};
    c.insert(c.end(), header, header + sizeof header);
    c.insert(c.end(), data.begin(), data.end());
  };
  record(0, 0, ident);             // block: the identification at address 0
  record(4, 0x00004001, {0x00});   // byte: the erase status word
  return c;
}

void WriteSmallMicrocode(const std::string& dir) {
  const auto write = [&dir](const char* name, const std::vector<UCHAR>& ident) {
    const std::vector<UCHAR> file = Container(ident);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  };
  const auto ident = [](UCHAR function, UCHAR version, USHORT lines) {
    return std::vector<UCHAR>{'V', 'S', 'K', 'M', function, version, static_cast<UCHAR>(lines >> 8),
                              static_cast<UCHAR>(lines), 's', 'w', 'e', 'e', 'p', ' ', ' ', ' '};
  };
  write("c3mem617.ux", ident(1, 0, 0));
  write("c3m1n618.ux", ident(2, 1, 525));
  write("c3m1p618.ux", ident(2, 1, 625));
  write("c3m2n618.ux", ident(2, 2, 525));
  write("c3m2p618.ux", ident(2, 2, 625));
  write("c3dec015.ux", ident(3, 0, 0));
}

// ---- one adapter over a faulty device ---------------------------------------------------------

enum class Phase { CaptureStart, CaptureReads, CaptureStop, PlaybackStart, PlaybackStop };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::CaptureStart: return "capture start";
    case Phase::CaptureReads: return "capture with reads outstanding";
    case Phase::CaptureStop: return "capture stop";
    case Phase::PlaybackStart: return "playback start";
    case Phase::PlaybackStop: return "playback stop";
  }
  return "?";
}

struct Data {
  KSSTREAM_HEADER Header{};
  std::vector<UCHAR> Buffer;
  std::shared_ptr<HostRequest> Request;
};

// What a run did, for the sweep to check and to size itself.
struct RunOutcome {
  ULONG Transfers = 0;   // from the phase's start
  ULONG Allocations = 0;  // from the phase's start
  bool Struck = false;
};

class StreamSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorska-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    drivers_ = pattern;
    WriteSmallMicrocode(drivers_);
    SetDriversDirectory(drivers_);
    SetVirtualWaitGrace(250000);
    std::memcpy(savedRanges_, CaptureRanges, sizeof CaptureRanges);
    PlatformClearFaults();
    IoResetDoubleCompletionCount();
    box_.SetTraceEnabled(false);
    // The counter pattern, so that what arrives can be compared with the stream byte for byte.
    box_.SetStreamSource(box::StreamSourceKind::Pattern);
  }
  void TearDown() override {
    PoolClearFault();
    SetVirtualWaitGrace(0);
    SetDriversDirectory("");
    std::memcpy(CaptureRanges, savedRanges_, sizeof CaptureRanges);
    std::error_code ignored;
    std::filesystem::remove_all(drivers_, ignored);
  }

  // One run of `phase`: the adapter started and the stream opened and brought to the phase
  // cleanly, then the fault (or the failed allocation) armed for the phase, then everything
  // ended the way an application and the stream class end it.
  RunOutcome Run(Phase phase, const TransferFaultPlan& plan, UsbCompletionMode mode,
                 ULONG failAllocation = 0) {
    const ULONG threads = PsLiveSystemThreadCount();
    const ULONG handles = PlatformOpenHandleCount();
    RunOutcome outcome;
    // One box for the whole sweep, power-cycled for each run (its stream buffers stay).
    box::WorkingBox& theBox = box_;
    theBox.ClearFaults();
    theBox.Reset();
    FaultyDevice device(&theBox);
    RegistryStore store;
    {
      UsbBus bus(&device, mode);
      AttachRegistryStore(bus.Pdo(), &store);
      StreamClassHost host;
      EXPECT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
      EXPECT_EQ(host.StartDevice(bus.Pdo()), STATUS_SUCCESS);
      const bool capture = phase == Phase::CaptureStart || phase == Phase::CaptureReads ||
                           phase == Phase::CaptureStop;
      HostStream* stream = Open(host, capture ? StreamNumberCapture : StreamNumberPlayback);
      const LONGLONG start = VirtualClockNow();
      ULONG allocations = 0;
      auto arm = [&] {
        device.Arm(plan);
        allocations = PoolTotalAllocationCount();
        if (failAllocation != 0) PoolFailAllocation(failAllocation);
      };
      if (stream != nullptr) {
        if (capture)
          Capture(host, theBox, stream, phase, arm);
        else
          Playback(host, theBox, stream, phase, arm);
      }
      PoolClearFault();
      outcome.Allocations = PoolTotalAllocationCount() - allocations;
      outcome.Transfers = device.Transfers();
      outcome.Struck = device.Struck();
      if (stream != nullptr) {
        EXPECT_EQ(host.CloseStream(stream), STATUS_SUCCESS);
      }
      host.RemoveDevice();
      data_.clear();  // the requests (and their packets) go before the host
      EXPECT_LE(VirtualClockNow() - start, RunBound) << "the run took longer than the clock's bound";
      EXPECT_EQ(host.FaultCount(), 0u) << (host.Faults().empty() ? "" : host.Faults().front());
      EXPECT_EQ(host.OutstandingRequests(), 0u) << "a request was left outstanding";
      AttachRegistryStore(bus.Pdo(), nullptr);
    }
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), 0u) << "the driver left pool blocks";
    EXPECT_EQ(store.OpenKeyCount(), 0u);
    EXPECT_EQ(PsLiveSystemThreadCount(), threads) << "a thread outlived the adapter";
    EXPECT_EQ(PlatformOpenHandleCount(), handles) << "a handle outlived the adapter";
    EXPECT_EQ(IoLiveIrpCount(), 0u) << "a request packet outlived the adapter";
    EXPECT_EQ(OpenFileCount(), 0u) << "a file was left open";
    EXPECT_EQ(IoDoubleCompletionCount(), 0u);
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
    PlatformClearFaults();
    IoResetDoubleCompletionCount();
    return outcome;
  }

 private:
  // The stream opened with the format its intersection gives, as an application opens it.
  HostStream* Open(StreamClassHost& host, ULONG number) {
    const HW_STREAM_INFORMATION* info = host.StreamInformation(number);
    if (info == nullptr) {
      ADD_FAILURE() << "no stream information";
      return nullptr;
    }
    const ULONG index = number == StreamNumberCapture ? CaptureRangeDeviceMpeg2 : 0;
    std::vector<UCHAR> range(info->StreamFormatsArray[index]->FormatSize);
    std::memcpy(range.data(), info->StreamFormatsArray[index], range.size());
    std::vector<UCHAR> format(1024);
    EXPECT_EQ(host.DataIntersection(number, reinterpret_cast<KSDATARANGE*>(range.data()),
                                    format.data(), static_cast<ULONG>(format.size()))
                  .Status,
              STATUS_SUCCESS);
    HostStream* stream = nullptr;
    EXPECT_EQ(host.OpenStream(number, reinterpret_cast<KSDATAFORMAT*>(format.data()), &stream),
              STATUS_SUCCESS);
    return stream;
  }

  static NTSTATUS SetState(StreamClassHost& host, HostStream* stream, KSSTATE state) {
    return host
        .StreamRequest(stream, SRB_SET_STREAM_STATE,
                       [state](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.StreamState = state; })
        .Status;
  }

  // A data request, sent at once; a write carries `contents` (else the stream's bytes from
  // `offset`) with `options` in its header.
  Data* NewData(StreamClassHost& host, HostStream* stream, SRB_COMMAND command, ULONG size,
                const void* contents = nullptr, ULONG options = 0, ULONGLONG offset = 0) {
    auto d = std::make_unique<Data>();
    d->Buffer.assign(size, 0xEE);
    if (contents != nullptr) {
      std::memcpy(d->Buffer.data(), contents, size);
    } else if (command == SRB_WRITE_DATA) {
      box::FillProgramStream({box::MpegSystem::Mpeg2, 4000000}, offset, d->Buffer.data(), size);
    }
    d->Header.OptionsFlags = options;
    d->Header.Size = sizeof(KSSTREAM_HEADER);
    d->Header.FrameExtent = size;
    d->Header.DataUsed = command == SRB_WRITE_DATA ? size : 0;
    d->Header.Data = d->Buffer.data();
    d->Request = host.NewDataRequest(stream, command, &d->Header, 1);
    data_.push_back(std::move(d));
    host.Send(*data_.back()->Request);
    return data_.back().get();
  }

  // Every data request completes; a generous real-time limit makes a hang a failure.
  static bool Completes(const Data* d) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!d->Request->IsComplete()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

  // The reads in the order they were sent: until one fails, each carries the stream's next
  // bytes; the one that fails carries what it moved before the fault; every later one fails
  // and carries nothing; none with nothing reports success.
  static void CheckReads(const std::vector<Data*>& reads, const box::ProgramStreamFormat& format) {
    std::vector<UCHAR> received;
    bool failed = false;
    for (const Data* r : reads) {
      ASSERT_TRUE(Completes(r)) << "a read never completed";
      const NTSTATUS status = r->Request->Outcome().Status;
      const ULONG used = r->Header.DataUsed;
      ASSERT_LE(used, ReadSize);
      if (used == 0) {
        EXPECT_NE(status, STATUS_SUCCESS) << "a read with nothing reported success";
      }
      if (failed) {
        EXPECT_NE(status, STATUS_SUCCESS) << "a read after a failed one succeeded";
        EXPECT_EQ(used, 0u) << "a read after a failed one carried data";
      }
      received.insert(received.end(), r->Buffer.begin(), r->Buffer.begin() + used);
      if (status != STATUS_SUCCESS) failed = true;
    }
    std::vector<UCHAR> expected(received.size());
    box::FillProgramStream(format, 0, expected.data(), static_cast<ULONG>(expected.size()));
    EXPECT_TRUE(received == expected) << "the bytes captured are not the stream's, whole and in order";
  }

  template <typename Arm>
  void Capture(StreamClassHost& host, box::WorkingBox& theBox, HostStream* stream, Phase phase,
               Arm arm) {
    std::vector<Data*> reads;
    if (phase == Phase::CaptureStart) arm();
    const NTSTATUS paused = SetState(host, stream, KSSTATE_PAUSE);
    if (phase != Phase::CaptureStart) {
      ASSERT_EQ(paused, STATUS_SUCCESS);
    }
    const box::ProgramStreamFormat format = theBox.Codec().StreamFormat();
    const NTSTATUS running = SetState(host, stream, KSSTATE_RUN);
    if (phase != Phase::CaptureStart) {
      ASSERT_EQ(running, STATUS_SUCCESS);
    }
    for (ULONG i = 0; i < Outstanding; ++i) reads.push_back(NewData(host, stream, SRB_READ_DATA, ReadSize));
    if (phase == Phase::CaptureReads) arm();
    for (ULONG i = 0; i < Outstanding; ++i) reads.push_back(NewData(host, stream, SRB_READ_DATA, ReadSize));
    if (phase == Phase::CaptureStop) {
      for (ULONG i = 0; i < Outstanding; ++i) ASSERT_TRUE(Completes(reads[i]));
      arm();
    } else {
      for (const Data* r : reads) ASSERT_TRUE(Completes(r));
    }
    EXPECT_EQ(SetState(host, stream, KSSTATE_STOP), STATUS_SUCCESS);
    // A start that failed before the encoder ran leaves no stream to compare with.
    if (paused == STATUS_SUCCESS) CheckReads(reads, format);
  }

  template <typename Arm>
  void Playback(StreamClassHost& host, box::WorkingBox& theBox, HostStream* stream, Phase phase,
                Arm arm) {
    if (phase == Phase::PlaybackStart) arm();
    const NTSTATUS paused = SetState(host, stream, KSSTATE_PAUSE);
    const NTSTATUS running = SetState(host, stream, KSSTATE_RUN);
    if (phase != Phase::PlaybackStart) {
      ASSERT_EQ(paused, STATUS_SUCCESS);
      ASSERT_EQ(running, STATUS_SUCCESS);
    }
    // The first buffer carries the format, which starts the decoder; then the stream.
    PlaybackDataFormat block = PlaybackRange;
    block.DataFormat.FormatSize = sizeof block;
    block.Block.LineStandard = PlaybackLineStandard525;
    ASSERT_TRUE(Completes(NewData(host, stream, SRB_WRITE_DATA, sizeof block, &block,
                                  KSSTREAM_HEADER_OPTIONSF_TYPECHANGED)));
    const ULONGLONG before = theBox.BulkOutReceived(box::BoxBulkOutEndpoint);
    std::vector<Data*> writes;
    for (ULONG i = 0; i < Outstanding; ++i)
      writes.push_back(NewData(host, stream, SRB_WRITE_DATA, WriteSize, nullptr, 0,
                               ULONGLONG{i} * WriteSize));
    if (phase == Phase::PlaybackStop) {
      for (const Data* w : writes) ASSERT_TRUE(Completes(w));
      arm();
    }
    EXPECT_EQ(SetState(host, stream, KSSTATE_STOP), STATUS_SUCCESS);
    // Every byte the box took is one a write reports, in order; after a write that failed the
    // later ones fail and carry nothing.
    ULONGLONG reported = 0;
    bool failed = false;
    for (const Data* w : writes) {
      ASSERT_TRUE(Completes(w));
      const NTSTATUS status = w->Request->Outcome().Status;
      const ULONG used = w->Header.DataUsed;
      ASSERT_LE(used, WriteSize);
      if (used == 0) {
        EXPECT_NE(status, STATUS_SUCCESS) << "a write with nothing reported success";
      }
      if (status == STATUS_SUCCESS) {
        EXPECT_EQ(used, WriteSize) << "a write cut short reported success";
      }
      if (failed) {
        EXPECT_EQ(used, 0u) << "a write after a failed one carried data";
      }
      reported += used;
      if (status != STATUS_SUCCESS) failed = true;
    }
    EXPECT_EQ(theBox.BulkOutReceived(box::BoxBulkOutEndpoint) - before, reported);
  }

  VirtualClockScope clock_;
  box::WorkingBox box_{box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High)};
  std::string drivers_;
  std::vector<std::unique_ptr<Data>> data_;
  KS_DATARANGE_VIDEO savedRanges_[CaptureRangeCount];
};

constexpr Phase Phases[] = {Phase::CaptureStart, Phase::CaptureReads, Phase::CaptureStop,
                            Phase::PlaybackStart, Phase::PlaybackStop};

// One phase, completion mode and class of fault per test, so that the runner can take them
// side by side and each stays short under the sanitizers.
using SweepParam = std::tuple<Phase, UsbCompletionMode, size_t>;
class StreamTransferSweep : public StreamSweep, public ::testing::WithParamInterface<SweepParam> {};

TEST_P(StreamTransferSweep, EveryTransferFailedInTurn) {
  const auto [phase, mode, faultClass] = GetParam();
  const test_support::FaultClass& c = FaultClasses()[faultClass];
  const RunOutcome clean = Run(phase, {}, mode);
  ASSERT_FALSE(HasFailure()) << PhaseName(phase) << " fails without a fault";
  ASSERT_GT(clean.Transfers, 0u) << PhaseName(phase);
  for (ULONG nth = 1; nth <= clean.Transfers; ++nth) {
    SCOPED_TRACE(std::string(c.Name) + " at transfer " + std::to_string(nth));
    Run(phase, {c.Kind, nth, c.Status}, mode);
    if (HasFailure()) return;
  }
}

std::string SweepName(const ::testing::TestParamInfo<SweepParam>& info) {
  std::string name = std::string(PhaseName(std::get<0>(info.param))) + " " +
                     FaultClasses()[std::get<2>(info.param)].Name +
                     (std::get<1>(info.param) == UsbCompletionMode::Pending ? " Pended" : " CallerThread");
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(PhasesModesAndFaults, StreamTransferSweep,
                         ::testing::Combine(::testing::ValuesIn(Phases),
                                            ::testing::Values(UsbCompletionMode::Synchronous,
                                                              UsbCompletionMode::Pending),
                                            ::testing::Range<size_t>(0, FaultClasses().size())),
                         SweepName);

class StreamPoolSweep : public StreamSweep, public ::testing::WithParamInterface<Phase> {};

TEST_P(StreamPoolSweep, EveryPoolAllocationFailedInTurn) {
  const Phase phase = GetParam();
  const RunOutcome clean = Run(phase, {}, UsbCompletionMode::Synchronous);
  ASSERT_GT(clean.Allocations, 0u) << PhaseName(phase);
  for (ULONG nth = 1; nth <= clean.Allocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    Run(phase, {}, UsbCompletionMode::Synchronous, nth);
    if (HasFailure()) return;
  }
}

std::string PhaseParamName(const ::testing::TestParamInfo<Phase>& param) {
  std::string name = PhaseName(param.param);
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Phases, StreamPoolSweep, ::testing::ValuesIn(Phases), PhaseParamName);

}  // namespace
