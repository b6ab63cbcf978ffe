// Fixture of the adapter suite: the bus base (tests/support/bustest.h) with vorskacap loaded
// into the stream class host over the plugged box. Streams for the worker are attached with a
// data entry that hands every request to the worker's queue. At the end it removes an adapter
// the test left running and checks that the host saw no misuse, before the base's end checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box/usbdescriptors.h"
#include "box/workingbox.h"
#include "functional/adapter/bringup.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/worker.h"
#include "functional/devicecontext.h"
#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"
#include "tests/frontend/frontend_fixture.h"
#include "tests/support/boxtrace.h"
#include "tests/support/bustest.h"
#include "tests/support/completionmodes.h"

namespace adapter_test {

using frontend_test::Bytes;
using frontend_test::Script;

// The data entry of an attached stream: what the stream request handling does with a request
// of a stream that is not stopped.
inline void QueueToWorker(PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = STATUS_PENDING;
  QueueTransferRequest(DeviceOf(srb), srb);
}

// Polls `done` until it holds; false after a generous real-time limit, so that a fault shows
// as a failed expectation rather than a hung suite.
inline bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds every transfer that reaches the box (as its latency waiter) until released, and tells
// how many are held.
class BoxGate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> guard(lock_);
    ++held_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
  }
  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  ULONG held_ = 0;
  bool released_ = false;
};

// Header fields a new data request carries, which the worker must clear or keep.
inline constexpr LONGLONG PresetTime = 123456789;
inline constexpr ULONG PresetOptions = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;

// One data request with its stream header and buffer.
struct DataRequest {
  KSSTREAM_HEADER Header{};
  std::vector<UCHAR> Buffer;
  std::shared_ptr<HostRequest> Request;
};

class AdapterTest : public test_support::BusTest {
 protected:
  AdapterTest() : BusTest(VorskaPoolTag) {}

  void SetUp() override {
    BusTest::SetUp();
    removed_ = false;
  }

  // Removes an adapter the test left running; neither the host nor the platform saw misuse.
  void ReleaseDriver() override {
    if (gate_) gate_->Release();
    if (host_ && host_->IsLoaded() && !removed_) host_->RemoveDevice();
    requests_.clear();
    if (host_) {
      EXPECT_EQ(host_->FaultCount(), 0u) << Join(host_->Faults());
      EXPECT_EQ(host_->OutstandingRequests(), 0u);
    }
    host_.reset();
  }

  // Ends the adapter of one table case with every end check, and starts afresh for the next.
  void NextCase() {
    TearDown();
    SetUp();
  }

  // A box on the bus, its driver key, and the driver loaded; nothing sent yet.
  void Plug(box::WorkingBoxConfig config = {}) {
    BusTest::Plug(std::move(config));
    host_ = std::make_unique<StreamClassHost>();
    ASSERT_EQ(host_->LoadDriver(DriverEntry), STATUS_SUCCESS);
  }

  // SRB_INITIALIZE_DEVICE on a plugged box; returns its status.
  NTSTATUS Initialize() { return host_->InitializeDevice(Pdo()); }

  // Plug and a successful SRB_INITIALIZE_DEVICE; empty trace and clock statistics after it.
  void BringUp(box::WorkingBoxConfig config = {}) {
    Plug(std::move(config));
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    Box().ClearTrace();
    ClockResetStatistics();
  }

  // SRB_UNINITIALIZE_DEVICE the way the stream class ends an adapter (streams closed first).
  NTSTATUS Remove() {
    removed_ = true;
    return host_->RemoveDevice();
  }

  DeviceContext* Device() { return static_cast<DeviceContext*>(host_->DeviceExtension()); }
  StreamClassHost& Host() { return *host_; }

  // A stream of `number` in `state` whose data requests go to the worker.
  HostStream* AttachStream(ULONG number, KSSTATE state) {
    HostStream* stream = host_->AttachStream(number, nullptr, QueueToWorker);
    auto* context = static_cast<StreamContext*>(stream->Extension());
    context->Device = Device();
    context->StreamObject = &stream->Object;
    context->State = state;
    return stream;
  }

  // A read of a `frameExtent`-byte buffer (filled with 0xEE), or a write of `dataUsed` bytes
  // of the box's bulk pattern; header fields the worker must clear or keep are preset.
  DataRequest* NewRead(HostStream* stream, ULONG frameExtent, ULONG dataUsed = 0) {
    return NewData(stream, SRB_READ_DATA, frameExtent, dataUsed);
  }
  DataRequest* NewWrite(HostStream* stream, ULONG dataUsed) {
    return NewData(stream, SRB_WRITE_DATA, dataUsed, dataUsed);
  }
  DataRequest* Send(DataRequest* request) {
    host_->Send(*request->Request);
    return request;
  }

  // Blocks every transfer that reaches the box from now on, until the gate is released.
  BoxGate& CloseGate() {
    gate_ = std::make_unique<BoxGate>();
    Box().SetLatencyWaiter([gate = gate_.get()](ULONG) { gate->Hold(); });
    Box().SetTransferLatency(1);
    return *gate_;
  }

 private:
  DataRequest* NewData(HostStream* stream, SRB_COMMAND command, ULONG frameExtent, ULONG dataUsed) {
    auto request = std::make_unique<DataRequest>();
    request->Buffer.assign(frameExtent, 0xEE);
    KSSTREAM_HEADER& h = request->Header;
    h.Size = sizeof(KSSTREAM_HEADER);
    h.PresentationTime = {PresetTime, 1, 1};
    h.Duration = PresetTime;
    h.FrameExtent = frameExtent;
    h.DataUsed = dataUsed;
    h.Data = request->Buffer.data();
    h.OptionsFlags = PresetOptions;
    request->Request = host_->NewDataRequest(stream, command, &request->Header, 1);
    requests_.push_back(std::move(request));
    return requests_.back().get();
  }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  std::unique_ptr<StreamClassHost> host_;
  std::unique_ptr<BoxGate> gate_;
  std::vector<std::unique_ptr<DataRequest>> requests_;
  bool removed_ = false;
};

}  // namespace adapter_test
