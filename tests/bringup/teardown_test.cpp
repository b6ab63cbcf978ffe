// Teardown of a running adapter: requests still queued for the worker complete cancelled
// before SRB_UNINITIALIZE_DEVICE returns, a second teardown request (either order) does
// nothing, nothing reaches the box, a data request during or after a surprise removal still
// completes, and once the adapter is gone every pool block, thread and handle it had is gone as well.
#include <atomic>
#include <thread>

#include "adapter_fixture.h"
#include "functional/transport/usbdi.h"

namespace adapter_test {
namespace {

using TeardownTest = AdapterTest;
INSTANTIATE_OVER_COMPLETION_MODES(TeardownTest);

constexpr ULONG UsbdTag = MakePoolTag("USBD");
constexpr ULONG IrpTag = MakePoolTag("Irp ");

void ExpectReleased(const DeviceContext* device) {
  EXPECT_EQ(device->Flags, DeviceFailed | DeviceReleased);
  EXPECT_EQ(device->WorkerThread, nullptr);
  EXPECT_EQ(device->TransferRequest, nullptr);
  EXPECT_EQ(device->BulkUrb, nullptr);
  EXPECT_EQ(device->PipeUrb, nullptr);
  EXPECT_EQ(device->InterfaceInfo, nullptr);
  EXPECT_EQ(device->ConfigurationDescriptorBuffer, nullptr);
  EXPECT_EQ(PoolLiveCount(VorskaPoolTag), 0u);
}

// A read held inside the box keeps the worker busy while three more wait in its list; the
// teardown's exit order reaches the worker with them still queued.
// The teardown has ordered the worker to exit (read as the worker reads it).
bool ExitOrdered(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  const bool ordered = device->WorkerCommand == WorkerCommandExit;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return ordered;
}

TEST_P(TeardownTest, QueuedReadsCompleteCancelledBeforeTheTeardownReturns) {
  BringUp();
  const ULONG threads = PsLiveSystemThreadCount();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  BoxGate& gate = CloseGate();
  DataRequest* busy = Send(NewRead(capture, 4096));
  ASSERT_TRUE(gate.WaitUntilHolding());
  DataRequest* queued[] = {Send(NewRead(capture, 4096, 11)), Send(NewRead(capture, 4096, 12)),
                           Send(NewRead(capture, 4096, 13))};
  Mark();

  NTSTATUS status = STATUS_PENDING;
  bool completeAtReturn = false;
  std::thread teardown([&] {
    status = Remove();
    completeAtReturn = busy->Request->IsComplete();
    for (DataRequest* r : queued) completeAtReturn = completeAtReturn && r->Request->IsComplete();
  });
  // The exit order is given while the worker's transfer is held. (The worker stays awake beside
  // a running transfer to line the next read up behind it, so it no longer leaves the three
  // requests' and the order's counts in the semaphore: the order itself is what is waited for.)
  DeviceContext* device = Device();
  EXPECT_TRUE(Eventually([&] { return ExitOrdered(device); }));
  EXPECT_FALSE(queued[0]->Request->IsComplete());
  gate.Release();
  teardown.join();

  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_TRUE(completeAtReturn);
  EXPECT_EQ(busy->Request->Outcome().Status, STATUS_SUCCESS);
  EXPECT_EQ(busy->Header.DataUsed, 4096u);
  for (ULONG i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queued[i]->Request->Outcome().Status, STATUS_CANCELLED);
    EXPECT_EQ(queued[i]->Header.DataUsed, 0u);  // no data moved
  }
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(PsLiveSystemThreadCount(), threads - 1);
  EXPECT_NE(KeReadStateEvent(&device->WorkerIdle), 0);
  ExpectReleased(device);
}

// A surprise removal leaves the streams open, so a read can arrive after the exit order was
// given but before the busy worker has seen it. It completes at once, untouched; queued, it
// would turn the exit order back into "process" and the teardown would wait forever.
TEST_P(TeardownTest, ReadArrivingAfterTheExitOrderCompletesAtOnce) {
  BringUp();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  BoxGate& gate = CloseGate();
  DataRequest* busy = Send(NewRead(capture, 4096));
  ASSERT_TRUE(gate.WaitUntilHolding());

  std::atomic<bool> done{false};
  std::thread teardown([&] {
    EXPECT_EQ(Host().SurpriseRemoval(), STATUS_SUCCESS);
    done = true;
  });
  DeviceContext* device = Device();
  // The exit order is out (the worker, awake beside its held transfer, may have taken its wake).
  const bool ordered = Eventually([&] { return ExitOrdered(device); });
  EXPECT_TRUE(ordered);
  if (!ordered) {
    gate.Release();
    teardown.join();
    return;
  }
  Mark();
  DataRequest* late = Send(NewRead(capture, 4096, 31));
  EXPECT_TRUE(late->Request->IsComplete());
  gate.Release();

  const bool ended = Eventually([&] { return done.load(); });
  EXPECT_TRUE(ended) << "the teardown never saw the exit order";
  if (!ended) {
    // Let the stuck worker go so the suite can carry on.
    device->WorkerCommand = WorkerCommandExit;
    KeReleaseSemaphore(&device->WorkSemaphore, IO_NO_INCREMENT, 1, FALSE);
  }
  teardown.join();

  EXPECT_EQ(late->Request->Wait(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(late->Header.DataUsed, 0u);
  EXPECT_EQ(busy->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);
  ExpectReleased(device);
}

// Either teardown request first: the second finds DeviceReleased and leaves alone what it
// finds (a block planted in BulkUrb after the first would otherwise be freed).
TEST_P(TeardownTest, SecondTeardownRequestDoesNothing) {
  for (const auto& order : {std::pair{SRB_SURPRISE_REMOVAL, SRB_UNINITIALIZE_DEVICE},
                            std::pair{SRB_UNINITIALIZE_DEVICE, SRB_SURPRISE_REMOVAL}}) {
    SCOPED_TRACE(order.first);
    NextCase();
    BringUp();
    const ULONG threads = PsLiveSystemThreadCount();
    EXPECT_EQ(Host().DeviceRequest(order.first).Status, STATUS_SUCCESS);
    ExpectReleased(Device());
    EXPECT_EQ(PsLiveSystemThreadCount(), threads - 1);

    void* planted = ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), VorskaPoolTag);
    Device()->BulkUrb = static_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(planted);
    EXPECT_EQ(Host().DeviceRequest(order.second).Status, STATUS_SUCCESS);
    EXPECT_EQ(Device()->BulkUrb, planted);
    EXPECT_EQ(Device()->Flags, DeviceFailed | DeviceReleased);
    Device()->BulkUrb = nullptr;
    ExFreePoolWithTag(planted, VorskaPoolTag);
    EXPECT_EQ(Box().TraceSize(), 0u);
  }
}

// Streams stay open across a surprise removal; their data requests find no worker and must
// still be completed.
TEST_P(TeardownTest, DataRequestAfterASurpriseRemovalStillCompletes) {
  BringUp();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  ASSERT_EQ(Host().SurpriseRemoval(), STATUS_SUCCESS);
  DataRequest* r = Send(NewRead(capture, 4096, 21));
  ASSERT_TRUE(r->Request->IsComplete());
  EXPECT_EQ(r->Request->Outcome().Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(r->Header.DataUsed, 0u);
  EXPECT_EQ(Box().TraceSize(), 0u);
}

TEST_P(TeardownTest, AdapterLeavesNoPoolBlockThreadOrHandleBehind) {
  Plug();
  const ULONG usbdBefore = PoolLiveCount(UsbdTag);
  const ULONG irpsBefore = PoolLiveCount(IrpTag);
  const ULONG threads = PsLiveSystemThreadCount();
  const ULONG handles = PlatformOpenHandleCount();
  ASSERT_EQ(Host().StartDevice(Pdo()), STATUS_SUCCESS);
  EXPECT_GT(PoolLiveCount(VorskaPoolTag), 0u);
  EXPECT_EQ(PlatformOpenHandleCount(), handles + 1);

  // Some traffic through the worker first.
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  DataRequest* read = Send(NewRead(capture, 150000));
  EXPECT_EQ(read->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(read->Header.DataUsed, 150000u);
  Mark();

  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);
  ExpectReleased(Device());
  EXPECT_EQ(PoolLiveCount(UsbdTag), usbdBefore);
  EXPECT_EQ(PoolLiveCount(IrpTag), irpsBefore + 1);  // the test's own data request holds one
  EXPECT_EQ(PsLiveSystemThreadCount(), threads);
  EXPECT_EQ(PlatformOpenHandleCount(), handles);
}

}  // namespace
}  // namespace adapter_test
