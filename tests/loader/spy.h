// A lower filter for the loader's stack: it sits between the loader and the bus driver's PDO,
// records every PnP and power request that the loader sends down (with the loader's device
// power state at that moment, the level and the thread), and completes the requests a test
// names with a status of its own instead of passing them on.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/io.h"

namespace loadertest {

struct SpyRecord {
  UCHAR Major;
  UCHAR Minor;
  POWER_STATE_TYPE Type;  // power requests
  ULONG State;            // power requests: the system or device state asked for
  DEVICE_POWER_STATE LoaderDeviceState;  // the loader's DevicePowerState as the request passed
  KIRQL Irql;
  std::thread::id Thread;
};

struct SpyRule {
  UCHAR Major;
  UCHAR Minor;
  std::optional<POWER_STATE_TYPE> Type;
  std::optional<ULONG> State;
  NTSTATUS Status;             // completes the request with this instead of passing it on
  bool AtDispatchLevel = false;  // and completes it at DISPATCH_LEVEL
};

// The filter's driver entry; one spy is live at a time (LowerSpy::Get).
NTSTATUS LowerSpyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

class LowerSpy {
 public:
  static LowerSpy& Get();
  void Reset();
  void AddRule(const SpyRule& rule);
  std::vector<SpyRecord> Records() const;
  std::vector<SpyRecord> PowerRecords() const;
  std::vector<UCHAR> PnpMinors() const;

  // Internal: the filter's dispatch routines use these.
  void Record(const SpyRecord& record);
  void Retire(PDEVICE_OBJECT device);  // removed; deleted when the driver unloads
  void DeleteRetired();
  std::optional<SpyRule> Match(UCHAR major, UCHAR minor, POWER_STATE_TYPE type, ULONG state);

 private:
  mutable std::mutex mutex_;
  std::vector<SpyRecord> records_;
  std::vector<SpyRule> rules_;
  std::vector<PDEVICE_OBJECT> retired_;
};

}  // namespace loadertest
