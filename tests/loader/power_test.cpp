// The loader's power state machine as the stack below it sees it: the order of system and device
// requests, what is recorded when, the failures that pass up and the one that does not, and
// the deferred call down of a WDM 1.0 system.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <tuple>

#include "tests/loader/harness.h"
#include "tests/loader/spy.h"

namespace loadertest {
namespace {

using vorskaboot::LoaderDeviceExtension;

class PowerTest : public LoaderTest {
 protected:
  // A started loader over the spy; the box's departure is left pending, so the stack stays.
  void Start(UCHAR wdmMinor = 0x30) {
    LoadLoader(wdmMinor, {}, true);
    node_ = Plug(NewBox());
    ASSERT_EQ(node_->StartStatus, STATUS_SUCCESS);
    extension_ = Extension(node_);
    ASSERT_NE(extension_, nullptr);
    LowerSpy::Get().Reset();
  }
  NTSTATUS System(SYSTEM_POWER_STATE state, UCHAR minor = IRP_MN_SET_POWER) {
    return manager_->SendSystemPower(node_, minor, state);
  }
  NTSTATUS Device(DEVICE_POWER_STATE state, UCHAR minor = IRP_MN_SET_POWER) {
    return manager_->SendDevicePower(node_, minor, state);
  }
  static SpyRule Complete(POWER_STATE_TYPE type, ULONG state, NTSTATUS status,
                          UCHAR minor = IRP_MN_SET_POWER) {
    SpyRule rule{IRP_MJ_POWER, minor, type, state, status};
    return rule;
  }

  PnpDevice* node_ = nullptr;
  LoaderDeviceExtension* extension_ = nullptr;
};

// What passed the spy, as (type, state, the loader's device state at that moment).
std::vector<std::tuple<int, ULONG, int>> Seen() {
  std::vector<std::tuple<int, ULONG, int>> out;
  for (const SpyRecord& r : LowerSpy::Get().PowerRecords())
    out.emplace_back(r.Type, r.State, r.LoaderDeviceState);
  return out;
}

constexpr int S = SystemPowerState, D = DevicePowerState;

TEST_F(PowerTest, SleepAsksForD3FirstAndWorkingGoesDownFirst) {
  Start();
  EXPECT_EQ(System(PowerSystemSleeping3), STATUS_SUCCESS);
  // The device request went down first, with D3 already recorded; then the system request.
  EXPECT_EQ(Seen(), (std::vector<std::tuple<int, ULONG, int>>{
                        {D, PowerDeviceD3, PowerDeviceD3}, {S, PowerSystemSleeping3, PowerDeviceD3}}));
  EXPECT_EQ(extension_->SystemPowerState, PowerSystemSleeping3);
  EXPECT_EQ(extension_->DevicePowerState, PowerDeviceD3);
  ASSERT_EQ(manager_->PowerRequests().size(), 1u);
  EXPECT_EQ(manager_->PowerRequests()[0].State.DeviceState, PowerDeviceD3);

  LowerSpy::Get().Reset();
  EXPECT_EQ(System(PowerSystemWorking), STATUS_SUCCESS);
  // Towards Working the system request goes down first; the device power-up goes down before
  // D0 is recorded.
  EXPECT_EQ(Seen(), (std::vector<std::tuple<int, ULONG, int>>{
                        {S, PowerSystemWorking, PowerDeviceD3}, {D, PowerDeviceD0, PowerDeviceD3}}));
  EXPECT_EQ(extension_->SystemPowerState, PowerSystemWorking);
  EXPECT_EQ(extension_->DevicePowerState, PowerDeviceD0);
}

TEST_F(PowerTest, AFailedDeviceRequestFailsTheSystemRequest) {
  Start();
  LowerSpy::Get().AddRule(Complete(DevicePowerState, PowerDeviceD3, STATUS_DEVICE_BUSY));
  EXPECT_EQ(System(PowerSystemHibernate), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Seen().size(), 1u) << "the system request never went down";
  EXPECT_EQ(extension_->SystemPowerState, PowerSystemUnspecified);

  LowerSpy::Get().Reset();
  manager_->FailPowerRequests(STATUS_INSUFFICIENT_RESOURCES);  // the power manager refuses
  EXPECT_EQ(System(PowerSystemSleeping1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Seen().empty());
}

// A system query asks the same question of the device first and changes no recorded state; a
// system request towards Working that fails below asks for no device request.
TEST_F(PowerTest, SystemQueriesAndAFailedPowerUp) {
  Start();
  using Passed = std::vector<std::tuple<int, int, ULONG>>;  // minor, type, state
  constexpr int Q = IRP_MN_QUERY_POWER, P = IRP_MN_SET_POWER;
  struct Step {
    const char* Name;
    UCHAR Minor;
    SYSTEM_POWER_STATE State;
    std::optional<SpyRule> Below;
    NTSTATUS Expected;
    Passed Seen;
    SYSTEM_POWER_STATE SystemAfter;
    DEVICE_POWER_STATE DeviceAfter;
  };
  const Step steps[] = {
      {"query sleep", IRP_MN_QUERY_POWER, PowerSystemSleeping3, std::nullopt, STATUS_SUCCESS,
       {{Q, D, PowerDeviceD3}, {Q, S, PowerSystemSleeping3}}, PowerSystemUnspecified,
       PowerDeviceUnspecified},
      {"query sleep, device query unknown below", IRP_MN_QUERY_POWER, PowerSystemSleeping3,
       Complete(DevicePowerState, PowerDeviceD3, STATUS_INVALID_PARAMETER, IRP_MN_QUERY_POWER),
       STATUS_SUCCESS, {{Q, D, PowerDeviceD3}, {Q, S, PowerSystemSleeping3}},
       PowerSystemUnspecified, PowerDeviceUnspecified},
      {"query sleep, device query vetoed", IRP_MN_QUERY_POWER, PowerSystemSleeping3,
       Complete(DevicePowerState, PowerDeviceD3, STATUS_DEVICE_BUSY, IRP_MN_QUERY_POWER),
       STATUS_DEVICE_BUSY, {{Q, D, PowerDeviceD3}}, PowerSystemUnspecified,
       PowerDeviceUnspecified},
      {"sleep", IRP_MN_SET_POWER, PowerSystemSleeping3, std::nullopt, STATUS_SUCCESS,
       {{P, D, PowerDeviceD3}, {P, S, PowerSystemSleeping3}}, PowerSystemSleeping3, PowerDeviceD3},
      {"wake, failed below", IRP_MN_SET_POWER, PowerSystemWorking,
       Complete(SystemPowerState, PowerSystemWorking, STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL,
       {{P, S, PowerSystemWorking}}, PowerSystemSleeping3, PowerDeviceD3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    LowerSpy::Get().Reset();
    if (step.Below) LowerSpy::Get().AddRule(*step.Below);
    const size_t asked = manager_->PowerRequests().size();
    EXPECT_EQ(System(step.State, step.Minor), step.Expected);
    Passed seen;
    for (const SpyRecord& r : LowerSpy::Get().PowerRecords()) seen.emplace_back(r.Minor, r.Type, r.State);
    EXPECT_EQ(seen, step.Seen);
    // Where the loader asked for a device request, it passed first, with the system's minor.
    const bool askedDevice = std::get<1>(step.Seen.front()) == D;
    const std::vector<PnpManager::PowerRequestRecord> requests = manager_->PowerRequests();
    ASSERT_EQ(requests.size(), asked + (askedDevice ? 1 : 0));
    if (askedDevice) {
      EXPECT_EQ(requests.back().MinorFunction, step.Minor);
    }
    EXPECT_EQ(extension_->SystemPowerState, step.SystemAfter);
    EXPECT_EQ(extension_->DevicePowerState, step.DeviceAfter);
  }
}

TEST_F(PowerTest, DeviceRequestsRecordTheirStateOnTheirWay) {
  Start();
  struct Case {
    UCHAR Minor;
    DEVICE_POWER_STATE State;
    NTSTATUS Below;     // STATUS_PENDING: passed on to the bus driver
    NTSTATUS Expected;
    int SeenLoaderState;  // the loader's state as the request passed down
    DEVICE_POWER_STATE After;
  };
  const Case cases[] = {
      {IRP_MN_SET_POWER, PowerDeviceD2, STATUS_PENDING, STATUS_SUCCESS, PowerDeviceD2, PowerDeviceD2},
      {IRP_MN_SET_POWER, PowerDeviceD0, STATUS_PENDING, STATUS_SUCCESS, PowerDeviceD2, PowerDeviceD0},
      {IRP_MN_SET_POWER, PowerDeviceD1, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, PowerDeviceD1,
       PowerDeviceD1},  // power-down records first, whatever comes back
      {IRP_MN_SET_POWER, PowerDeviceD0, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, PowerDeviceD1,
       PowerDeviceD1},  // a failed power-up records nothing
      {IRP_MN_QUERY_POWER, PowerDeviceD3, STATUS_INVALID_PARAMETER, STATUS_SUCCESS, PowerDeviceD1,
       PowerDeviceD1},  // a lower driver that does not know the query does not veto it
      {IRP_MN_QUERY_POWER, PowerDeviceD3, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, PowerDeviceD1,
       PowerDeviceD1},
      {IRP_MN_QUERY_POWER, PowerDeviceD0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
       PowerDeviceD1, PowerDeviceD1},  // only a query towards less power is let through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "minor " << int(c.Minor) << " D" << c.State - 1);
    LowerSpy::Get().Reset();
    if (c.Below != STATUS_PENDING)
      LowerSpy::Get().AddRule(Complete(DevicePowerState, c.State, c.Below, c.Minor));
    EXPECT_EQ(Device(c.State, c.Minor), c.Expected);
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_EQ(std::get<2>(Seen()[0]), c.SeenLoaderState);
    EXPECT_EQ(extension_->DevicePowerState, c.After);
  }
  EXPECT_TRUE(manager_->PowerRequests().empty()) << "device requests ask for nothing";
}

TEST_F(PowerTest, DeviceRequestsAskedForLaterAreServedFromAnotherThread) {
  Start();
  manager_->SetPowerRequestsDeferred(true);
  EXPECT_EQ(System(PowerSystemSleeping2), STATUS_SUCCESS);
  EXPECT_EQ(System(PowerSystemWorking), STATUS_SUCCESS);
  const auto records = LowerSpy::Get().PowerRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].Thread, std::this_thread::get_id()) << "the D3 request came later";
  EXPECT_EQ(extension_->DevicePowerState, PowerDeviceD0);
}

TEST_F(PowerTest, OtherPowerRequestsAndNoMemoryForTheMachine) {
  Start();
  EXPECT_EQ(System(PowerSystemWorking, IRP_MN_WAIT_WAKE), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(LowerSpy::Get().PowerRecords().size(), 1u) << "passed down untouched";
  EXPECT_EQ(LowerSpy::Get().PowerRecords()[0].Minor, IRP_MN_WAIT_WAKE);

  LowerSpy::Get().Reset();
  PoolFailAllocation(1, vorskaboot::LoaderPoolTag);
  EXPECT_EQ(System(PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(LowerSpy::Get().PowerRecords().empty());
}

// Removal may begin on another thread between the dispatch routine's acquisition of the remove
// lock and the machine's own. The request then completes at once with the lock's failure: it
// goes no further without a reference of its own.
TEST_F(PowerTest, ARequestThatMeetsABegunRemovalCompletesWithTheLockFailure) {
  Start();
  vorskaboot::LoaderRemoveLock& lock = extension_->RemoveLock;
  ASSERT_EQ(vorskaboot::RemoveLockAcquire(&lock), STATUS_SUCCESS);  // the dispatch routine's
  const LONG held = lock.Count;
  lock.Removed = TRUE;  // removal has begun meanwhile

  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = IRP_MN_SET_POWER;
  stack->Parameters.Power.Type = SystemPowerState;
  stack->Parameters.Power.State.SystemState = PowerSystemSleeping3;
  ULONG completions = 0;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID count) -> NTSTATUS {
        ++*static_cast<ULONG*>(count);
        return STATUS_MORE_PROCESSING_REQUIRED;  // the sender takes the request back
      },
      &completions, TRUE, TRUE, TRUE);
  IoSetNextIrpStackLocation(irp);
  auto* context = static_cast<vorskaboot::PowerIrpContext*>(ExAllocatePoolWithTag(
      NonPagedPool, sizeof(vorskaboot::PowerIrpContext), vorskaboot::LoaderPoolTag));
  ASSERT_NE(context, nullptr);
  RtlZeroMemory(context, sizeof(*context));
  context->Extension = extension_;
  context->Irp = irp;
  context->Stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG poolBefore = PoolLiveCount(vorskaboot::LoaderPoolTag);
  const ULONG startsBefore = PoStartNextPowerIrpCount();
  const size_t asked = manager_->PowerRequests().size();

  EXPECT_EQ(vorskaboot::RunPowerMachine(context, vorskaboot::PowerEventDispatch, STATUS_SUCCESS),
            STATUS_DELETE_PENDING);
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_DELETE_PENDING) << "completed with the lock's failure";
  EXPECT_FALSE(irp->PendingReturned) << "not marked pending: the dispatch returns the failure";
  EXPECT_EQ(PoStartNextPowerIrpCount(), startsBefore + 1);
  EXPECT_TRUE(LowerSpy::Get().PowerRecords().empty()) << "nothing went down";
  EXPECT_EQ(manager_->PowerRequests().size(), asked) << "no device request was asked for";
  EXPECT_EQ(lock.Count, held) << "no reference is left behind";
  EXPECT_EQ(PoolLiveCount(vorskaboot::LoaderPoolTag), poolBefore - 1) << "the context is freed";
  EXPECT_EQ(extension_->SystemPowerState, PowerSystemUnspecified);
  EXPECT_EQ(IoDoubleCompletionCount(), 0u);

  IoFreeIrp(irp);
  lock.Removed = FALSE;
  vorskaboot::RemoveLockRelease(&lock);
}

TEST_F(PowerTest, AWdm10OnlySystemDefersTheCallDownAboveDispatchAndSkipsNeedlessRequests) {
  Start(0x00);
  // The device request completes at DISPATCH_LEVEL; the system request must then go down from
  // the work queue at passive level.
  SpyRule d3 = Complete(DevicePowerState, PowerDeviceD3, STATUS_SUCCESS);
  d3.AtDispatchLevel = true;
  LowerSpy::Get().AddRule(d3);
  EXPECT_EQ(System(PowerSystemSleeping3), STATUS_SUCCESS);
  auto records = LowerSpy::Get().PowerRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Type, SystemPowerState);
  EXPECT_EQ(records[1].Irql, PASSIVE_LEVEL);
  EXPECT_NE(records[1].Thread, std::this_thread::get_id());

  // Already in D3: hibernation asks for no device request on such a system.
  LowerSpy::Get().Reset();
  const size_t asked = manager_->PowerRequests().size();
  EXPECT_EQ(System(PowerSystemHibernate), STATUS_SUCCESS);
  EXPECT_EQ(manager_->PowerRequests().size(), asked);
  records = LowerSpy::Get().PowerRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, ULONG{PowerSystemHibernate});
  EXPECT_EQ(extension_->SystemPowerState, PowerSystemHibernate);
}

}  // namespace
}  // namespace loadertest
