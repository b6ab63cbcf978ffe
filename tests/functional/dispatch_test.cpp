// vorskacap's registration and request dispatch through the stream class host: what
// DriverEntry registers, the device command table's fixed answers, and the queue discipline
// (one request at a time per queue, in arrival order, on the owner's thread, each completed
// once and reported before the next starts; streams independent of each other), the time-out
// and cancel entries.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "functional/adapter/dispatch.h"
#include "functional/devicecontext.h"
#include "platform/kernel.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"

namespace {

// Holds the first completion report that matches inside the minidriver's notification until
// released, and records every completion in order with its thread.
class CompletionGate {
 public:
  explicit CompletionGate(std::function<bool(HostRequest&)> holds) : holds_(std::move(holds)) {}

  void operator()(HostRequest& request) {
    std::unique_lock<std::mutex> guard(lock_);
    completed_.push_back(&request);
    threads_.push_back(std::this_thread::get_id());
    if (!holding_ && !released_ && holds_(request)) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(guard, [&] { return released_; });
    }
  }
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<HostRequest*> Completed() {
    std::lock_guard<std::mutex> guard(lock_);
    return completed_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }

 private:
  std::function<bool(HostRequest&)> holds_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::vector<HostRequest*> completed_;
  std::vector<std::thread::id> threads_;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.LoadDriver(DriverEntry), STATUS_SUCCESS);
    // An empty port: whatever the bring-up makes of it, the dispatcher serves device requests
    // from here on.
    host_.InitializeDevice(bus_.Pdo());
    device_ = static_cast<DeviceContext*>(host_.DeviceExtension());
  }
  // The adapter ends as the stream class ends it, so that whatever the bring-up on the empty
  // port allocated is freed again.
  void TearDown() override {
    host_.SetCompletionHook({});
    host_.RemoveDevice();
    EXPECT_EQ(host_.FaultCount(), 0u);
    EXPECT_EQ(host_.OutstandingRequests(), 0u);
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), 0u) << "driver pool blocks left behind";
  }

  // Two streams with the control entry, their queues set up as the bring-up does.
  void AttachStreams() {
    InitializeStreamQueues(device_);
    for (ULONG n = 0; n < 2; ++n) stream_[n] = host_.AttachStream(n, ReceiveStreamControlPacket, nullptr);
  }

  UsbBus bus_;
  StreamClassHost host_;
  DeviceContext* device_ = nullptr;
  HostStream* stream_[2] = {};
};

TEST(DriverEntryTest, RegistersTheEntriesAndExtensionsAndNothingElse) {
  const ULONG allocations = PoolAllocationCount(VorskaPoolTag);
  StreamClassHost host;
  ASSERT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
  const HW_INITIALIZATION_DATA& init = host.Registration();
  EXPECT_EQ(init.HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
  EXPECT_EQ(init.HwInterrupt, nullptr);
  EXPECT_EQ(init.HwReceivePacket, ReceiveDevicePacket);
  EXPECT_EQ(init.HwCancelPacket, CancelPacket);
  EXPECT_EQ(init.HwRequestTimeoutHandler, RequestTimeout);
  EXPECT_EQ(init.DeviceExtensionSize, sizeof(DeviceContext));
  EXPECT_EQ(init.PerRequestExtensionSize, sizeof(QueueEntry));
  EXPECT_EQ(init.PerStreamExtensionSize, sizeof(StreamContext));
  EXPECT_EQ(init.FilterInstanceExtensionSize, 0u);
  EXPECT_FALSE(init.BusMasterDMA);
  EXPECT_FALSE(init.Dma24BitAddresses);
  EXPECT_EQ(init.BufferAlignment, 4u);
  EXPECT_TRUE(init.TurnOffSynchronization);
  EXPECT_EQ(init.DmaBufferSize, 0u);
  EXPECT_EQ(init.NumNameExtensions, 0u);
  EXPECT_EQ(init.NameExtensionArray, nullptr);
  EXPECT_EQ(PoolAllocationCount(VorskaPoolTag), allocations);
}

TEST(DriverEntryTest, AFailedRegistrationIsReturnedUnchanged) {
  for (NTSTATUS status : {STATUS_INSUFFICIENT_RESOURCES, STATUS_REVISION_MISMATCH, STATUS_UNSUCCESSFUL,
                          STATUS_BUFFER_OVERFLOW}) {
    StreamClassHost host;
    host.FailNextRegistration(status);
    EXPECT_EQ(host.LoadDriver(DriverEntry), status);
    EXPECT_FALSE(host.IsLoaded());
  }
}

TEST_F(DispatchTest, CommandTableAnswers) {
  struct Case {
    ULONG Command;
    NTSTATUS Status;
  } cases[] = {
      {SRB_OPEN_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_CLOSE_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_CHANGE_POWER_STATE, STATUS_SUCCESS},
      {SRB_UNKNOWN_DEVICE_COMMAND, STATUS_NOT_IMPLEMENTED},
      {SRB_PAGING_OUT_DRIVER, STATUS_SUCCESS},
      {SRB_READ_DATA, STATUS_NOT_IMPLEMENTED},  // a stream command on the device entry
      {0x10F, STATUS_NOT_IMPLEMENTED},
      {0xFFFF, STATUS_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    std::shared_ptr<HostRequest> r = host_.NewDeviceRequest(static_cast<SRB_COMMAND>(c.Command));
    EXPECT_EQ(host_.SendAndWait(*r).Status, c.Status) << std::hex << c.Command;
    EXPECT_NE(r->CompletionOrder(), 0u);  // reported by the driver, not refused by the host
  }
}

TEST_F(DispatchTest, QueuedDeviceRequestsRunOnTheOwnersThreadInArrivalOrder) {
  CompletionGate gate([](HostRequest&) { return true; });
  host_.SetCompletionHook(std::ref(gate));

  std::shared_ptr<HostRequest> first = host_.NewDeviceRequest(SRB_CHANGE_POWER_STATE);
  std::thread owner([&] { host_.Send(*first); });
  const std::thread::id ownerId = owner.get_id();
  gate.WaitUntilHolding();

  // While the first request's completion is being reported, requests from other threads are
  // queued and their senders return at once.
  std::vector<std::shared_ptr<HostRequest>> later;
  std::vector<NTSTATUS> expected;
  for (int i = 0; i < 6; ++i) {
    const bool succeeds = i % 2 == 0;
    later.push_back(host_.NewDeviceRequest(succeeds ? SRB_PAGING_OUT_DRIVER : SRB_OPEN_DEVICE_INSTANCE));
    expected.push_back(succeeds ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED);
    std::thread sender([&] { host_.Send(*later.back()); });
    sender.join();
    EXPECT_FALSE(later.back()->IsComplete());
  }
  EXPECT_EQ(gate.Completed().size(), 1u);

  gate.Release();
  owner.join();
  EXPECT_EQ(first->Wait(), STATUS_SUCCESS);
  const std::vector<HostRequest*> order = gate.Completed();
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[0], first.get());
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(order[i + 1], later[i].get());
    EXPECT_EQ(later[i]->Wait(), expected[i]);
  }
  for (std::thread::id id : gate.Threads()) EXPECT_EQ(id, ownerId);
}

TEST_F(DispatchTest, RequestsFromManyThreadsAtOnceRunOneAtATimeAndCompleteOnce) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> completions{0};
  host_.SetCompletionHook([&](HostRequest&) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    ++completions;
  });

  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::shared_ptr<HostRequest> r = host_.NewDeviceRequest(SRB_PAGING_OUT_DRIVER);
        if (host_.SendAndWait(*r).Status != STATUS_SUCCESS) ++failures;
      }
    });
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(completions, kThreads * kPerThread);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(device_->DeviceQueueBusy, 0u);
}

TEST_F(DispatchTest, StreamControlRequestsQueuePerStream) {
  AttachStreams();
  CompletionGate gate([&](HostRequest& r) { return r.Srb.StreamObject == &stream_[0]->Object; });
  host_.SetCompletionHook(std::ref(gate));

  std::shared_ptr<HostRequest> first = host_.NewStreamRequest(stream_[0], SRB_SET_STREAM_PROPERTY);
  std::thread owner([&] { host_.Send(*first); });
  const std::thread::id ownerId = owner.get_id();
  gate.WaitUntilHolding();

  // Stream 0 is busy: its next request waits; stream 1 and the device queue are not held back.
  std::shared_ptr<HostRequest> second = host_.NewStreamRequest(stream_[0], SRB_BEGIN_FLUSH);
  host_.Send(*second);
  EXPECT_FALSE(second->IsComplete());
  std::shared_ptr<HostRequest> other = host_.NewStreamRequest(stream_[1], SRB_BEGIN_FLUSH);
  host_.Send(*other);
  ASSERT_TRUE(other->IsComplete());
  EXPECT_EQ(other->Outcome().Status, STATUS_SUCCESS);
  EXPECT_EQ(other->CompletionThread(), std::this_thread::get_id());
  EXPECT_EQ(host_.DeviceRequest(SRB_CHANGE_POWER_STATE).Status, STATUS_SUCCESS);

  gate.Release();
  owner.join();
  EXPECT_EQ(first->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(second->Wait(), STATUS_NOT_IMPLEMENTED);  // the capture stream does not flush
  EXPECT_EQ(second->CompletionThread(), ownerId);
  EXPECT_GT(second->CompletionOrder(), other->CompletionOrder());
  EXPECT_EQ(device_->StreamQueueBusy[0], 0u);
}

TEST_F(DispatchTest, ATimeOutNeverCompletesTheRequest) {
  CompletionGate gate([](HostRequest&) { return true; });
  host_.SetCompletionHook(std::ref(gate));
  std::shared_ptr<HostRequest> first = host_.NewDeviceRequest(SRB_CHANGE_POWER_STATE);
  std::thread owner([&] { host_.Send(*first); });
  gate.WaitUntilHolding();
  std::shared_ptr<HostRequest> waiting = host_.NewDeviceRequest(SRB_PAGING_OUT_DRIVER);
  host_.Send(*waiting);

  EXPECT_EQ(host_.AdvanceTimeouts(StreamClassHost::DefaultTimeoutSeconds), 1u);
  EXPECT_FALSE(waiting->IsComplete());
  EXPECT_EQ(waiting->Srb.TimeoutCounter, waiting->Srb.TimeoutOriginal);
  EXPECT_EQ(host_.AdvanceTimeouts(StreamClassHost::DefaultTimeoutSeconds), 1u);
  EXPECT_FALSE(waiting->IsComplete());

  gate.Release();
  owner.join();
  EXPECT_EQ(waiting->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(gate.Completed().size(), 2u);
}

// A data entry that parks its requests in the stream's pending list.
void ParkInPendingList(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  const ULONG n = srb->StreamObject->StreamNumber;
  QueueEntry* entry = QueueEntryOf(srb);
  entry->Request = srb;
  srb->Status = STATUS_PENDING;
  KIRQL irql;
  KeAcquireSpinLock(&device->PendingLock[n], &irql);
  InsertTailList(&device->PendingList[n], &entry->Link);
  ++device->PendingCount[n];
  KeReleaseSpinLock(&device->PendingLock[n], irql);
}

TEST_F(DispatchTest, CancelFlushesThePendingListsOfOpenStreams) {
  InitializeStreamQueues(device_);
  HostStream* stream = host_.AttachStream(0, ReceiveStreamControlPacket, ParkInPendingList);
  auto* context = static_cast<StreamContext*>(stream->Extension());
  context->Device = device_;
  context->StreamObject = &stream->Object;

  KSSTREAM_HEADER headers[2] = {};
  headers[0].DataUsed = headers[1].DataUsed = 100;
  std::shared_ptr<HostRequest> a = host_.NewDataRequest(stream, SRB_READ_DATA, &headers[0], 1);
  std::shared_ptr<HostRequest> b = host_.NewDataRequest(stream, SRB_READ_DATA, &headers[1], 1);
  host_.Send(*a);
  host_.Send(*b);

  // Not open as far as the driver knows: nothing is flushed.
  EXPECT_TRUE(host_.Cancel(*a));
  EXPECT_FALSE(a->IsComplete());

  device_->OpenStream[0] = context;
  EXPECT_TRUE(host_.Cancel(*b));
  EXPECT_EQ(a->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(b->Wait(), STATUS_CANCELLED);
  EXPECT_LT(a->CompletionOrder(), b->CompletionOrder());
  EXPECT_EQ(headers[0].DataUsed, 0u);
  EXPECT_EQ(headers[1].DataUsed, 0u);
  EXPECT_EQ(device_->PendingCount[0], 0u);
  device_->OpenStream[0] = nullptr;
}

}  // namespace
