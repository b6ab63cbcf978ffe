// Fault sweeps of the plug-in: every transfer of a whole plug-in (the hub's descriptor read, the
// loader stage, a small main image from the release file, the start) spoiled in turn with each
// class of fault, and every pool allocation of a plug-in failed in turn, with the release file
// and with the built-in image. Each run ends within the platform clock's bound with
// nothing left behind (the fixture checks pool, completions, faults and files), and a start
// that reports success has programmed the box.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "box/bootfirmware.h"
#include "tests/loader/harness.h"
#include "tests/support/completionmodes.h"
#include "tests/support/faultydevice.h"

namespace loadertest {
namespace {

using test_support::FaultClasses;
using test_support::FaultyDevice;
using test_support::TransferFaultPlan;

// A plug-in takes two one-second holds of the controller's CPU and no other pause; the bound
// leaves room for every retry pause the loader could take.
constexpr LONGLONG PlugInBound = 10LL * 10000000;

// The smallest main firmware the box runs: a reset vector, the identification block of a main
// program for variant 1 with its checksum over four bytes of code, and one record of external
// memory; as a release file, it keeps a sweep over every transfer short.
std::string SmallMainImage() {
  const USHORT block = 0x0010;
  const USHORT code = block + bootfw::IdentSize;
  const UCHAR codeBytes[] = {0x80, 0xFE, 0x00, 0x00};
  const USHORT checkedEnd = code + sizeof(codeBytes) - 1;
  const std::uint32_t crc = bootfw::Crc32(codeBytes, sizeof(codeBytes));
  std::vector<vorskaboot::HexRecord> records = {
      {3, 0x0000, 0, {bootfw::Ljmp, 0x00, static_cast<UCHAR>(block)}},
      {16, block, 0,
       {bootfw::Ljmp, 0x00, static_cast<UCHAR>(code), 'V', 'S', 'K', 'F', bootfw::ProgramMain, 0x01,
        0x01, static_cast<UCHAR>(checkedEnd), static_cast<UCHAR>(checkedEnd >> 8),
        static_cast<UCHAR>(crc), static_cast<UCHAR>(crc >> 8), static_cast<UCHAR>(crc >> 16),
        static_cast<UCHAR>(crc >> 24)}},
      {4, code, 0, {codeBytes[0], codeBytes[1], codeBytes[2], codeBytes[3]}},
      {4, 0x2500, 0, {0x11, 0x22, 0x33, 0x44}},
      {0, 0, vorskaboot::HexRecordTypeEnd, {}},
  };
  return HexText({records.data(), static_cast<ULONG>(records.size())});
}

class PlugInSweep : public LoaderTest {
 protected:
  struct Outcome {
    ULONG Transfers = 0;
    NTSTATUS Start = STATUS_PENDING;
    bool Departed = false;
    bool Struck = false;
    LONGLONG Took = 0;
  };

  // One plug-in of a fresh box through a faulty device armed with `plan` (the small main image
  // as the release file, or no file: the built-in image), with everything removed again
  // afterwards; `failAllocation` fails that pool allocation of it.
  Outcome PlugOnce(const TransferFaultPlan& plan, UsbCompletionMode mode, bool releaseFile = true,
                   ULONG failAllocation = 0) {
    if (releaseFile) WriteDriversFile("VORSKA.HEX", SmallMainImage());
    else std::filesystem::remove(driversDir_ + "/VORSKA.HEX");
    LoadLoader();
    box::UnprogrammedBox& theBox = NewBox(VariantBox(1));
    FaultyDevice device(&theBox);
    device.Arm(plan);
    if (failAllocation != 0) PoolFailAllocation(failAllocation);
    const LONGLONG start = VirtualClockNow();
    PnpDevice* node = Plug(device, mode);
    Outcome outcome;
    outcome.Start = node->StartStatus;
    manager_->ProcessEvents();
    outcome.Departed = theBox.Departed();
    manager_.reset();
    PoolClearFault();
    outcome.Took = VirtualClockNow() - start;
    outcome.Transfers = device.Transfers();
    outcome.Struck = device.Struck();
    return outcome;
  }

  void EveryAllocationFailedInTurn(bool releaseFile, ULONG part, ULONG parts);

  // The end checks of one run of a sweep: within the clock's bound, success only for a
  // programmed box, nothing left behind.
  void CheckRun(const Outcome& o, const std::string& run) {
    EXPECT_LE(o.Took, PlugInBound) << run;
    if (o.Start == STATUS_SUCCESS) {
      EXPECT_TRUE(o.Departed) << run << " reported success";
    }
    EXPECT_EQ(PoolLiveCount(vorskaboot::LoaderPoolTag), 0u) << run << ": the loader leaked pool";
    EXPECT_EQ(IoLiveIrpCount(), 0u) << run << ": a request was left pending";
    EXPECT_EQ(IoDoubleCompletionCount(), 0u) << run;
    EXPECT_EQ(PlatformFaultCount(), 0u) << run << ": " << PlatformFaultLog();
    EXPECT_EQ(OpenFileCount(), 0u) << run;
    PlatformClearFaults();
    IoResetDoubleCompletionCount();
  }
};

// One completion mode per test (the fixture's parameter), so that the runner takes them side
// by side.
using PlugInTransferSweep = PlugInSweep;
INSTANTIATE_OVER_COMPLETION_MODES(PlugInTransferSweep);

TEST_P(PlugInTransferSweep, EveryTransferFailedInTurnWithEachClassOfFault) {
  const UsbCompletionMode mode = GetParam();
  const Outcome clean = PlugOnce({}, mode);
  ASSERT_EQ(clean.Start, STATUS_SUCCESS);
  ASSERT_TRUE(clean.Departed);
  ASSERT_GT(clean.Transfers, 60u);  // the loader stage, the image and the holds
  for (const auto& c : FaultClasses()) {
    for (ULONG nth = 1; nth <= clean.Transfers; ++nth) {
      const std::string run = std::string(c.Name) + " at transfer " + std::to_string(nth);
      const Outcome o = PlugOnce({c.Kind, nth, c.Status}, mode);
      ASSERT_TRUE(o.Struck) << run;
      CheckRun(o, run);
      if (HasFailure()) return;
    }
  }
}

// Every allocation of a plug-in with the release file, and of one with the built-in image,
// failed in turn. The built-in image's download makes a request packet per record, so its
// sweep is long: it runs in four parts (part `part` of `parts`), side by side.
void PlugInSweep::EveryAllocationFailedInTurn(bool releaseFile, ULONG part, ULONG parts) {
  const ULONG before = PoolTotalAllocationCount();
  const Outcome clean = PlugOnce({}, UsbCompletionMode::Synchronous, releaseFile);
  ASSERT_EQ(clean.Start, STATUS_SUCCESS);
  const ULONG allocations = PoolTotalAllocationCount() - before;
  ASSERT_GT(allocations, 3u);
  const ULONG first = allocations * part / parts + 1;
  const ULONG last = allocations * (part + 1) / parts;
  for (ULONG nth = first; nth <= last; ++nth) {
    const std::string run = "allocation " + std::to_string(nth) + " of " + std::to_string(allocations);
    CheckRun(PlugOnce({}, UsbCompletionMode::Synchronous, releaseFile, nth), run);
    if (HasFailure()) return;
  }
}

TEST_F(PlugInSweep, EveryPoolAllocationOfAPlugInWithTheReleaseFileFailedInTurn) {
  EveryAllocationFailedInTurn(true, 0, 1);
}
TEST_F(PlugInSweep, EveryPoolAllocationOfAPlugInWithTheBuiltInImageFailedInTurnPart1) {
  EveryAllocationFailedInTurn(false, 0, 4);
}
TEST_F(PlugInSweep, EveryPoolAllocationOfAPlugInWithTheBuiltInImageFailedInTurnPart2) {
  EveryAllocationFailedInTurn(false, 1, 4);
}
TEST_F(PlugInSweep, EveryPoolAllocationOfAPlugInWithTheBuiltInImageFailedInTurnPart3) {
  EveryAllocationFailedInTurn(false, 2, 4);
}
TEST_F(PlugInSweep, EveryPoolAllocationOfAPlugInWithTheBuiltInImageFailedInTurnPart4) {
  EveryAllocationFailedInTurn(false, 3, 4);
}

}  // namespace
}  // namespace loadertest
