// A zero-filled adapter on the bus base (tests/support/bustest.h) and the request blocks of
// stream open, close and negotiation, driven straight into the stream handlers (the
// dispatcher's own tests cover the queueing).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "functional/adapter/dispatch.h"
#include "functional/adapter/streams.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "tests/support/bustest.h"

namespace formats_test {

// One stream as the stream class keeps it: the stream object and its zero-filled extension.
struct StreamSlot {
  HW_STREAM_OBJECT Object{};
  StreamContext Context{};
};

class StreamFixture : public test_support::BusTest {
 protected:
  StreamFixture() : BusTest(VorskaPoolTag) {}

  void SetUp() override {
    BusTest::SetUp();
    device_ = std::make_unique<DeviceContext>();
    std::memset(device_.get(), 0, sizeof(DeviceContext));
    InitializeStreamQueues(device_.get());
    // No box behind this adapter: a close sends nothing.
    device_->Flags = DeviceFailed;
    device_->CaptureMode = CaptureModeMpeg2;
    device_->VideoStandard = KS_AnalogVideo_NTSC_M;
    device_->BitRate = 4200000;
    device_->HorzResolution = 720;
    device_->VertResolution = 480;
    std::memcpy(savedRanges_.data(), CaptureRanges, sizeof CaptureRanges);
  }
  // As the stream class does before it ends an adapter, the streams a test left open are
  // closed. Intersections write the current resolution into the capture ranges; later tests
  // see the ranges as shipped.
  void ReleaseDriver() override {
    for (const std::unique_ptr<StreamSlot>& slot : streams_) {
      const ULONG number = slot->Object.StreamNumber;
      if (number < StreamCount && device_->OpenStream[number] == &slot->Context) Close(slot.get());
    }
    std::memcpy(CaptureRanges, savedRanges_.data(), sizeof CaptureRanges);
  }

  DeviceContext* Device() { return device_.get(); }

  // A new stream object for `streamNumber`, as the stream class makes one per open.
  StreamSlot* NewStream(ULONG streamNumber) {
    streams_.push_back(std::make_unique<StreamSlot>());
    StreamSlot* slot = streams_.back().get();
    slot->Object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    slot->Object.StreamNumber = streamNumber;
    slot->Object.HwStreamExtension = &slot->Context;
    slot->Object.HwDeviceExtension = device_.get();
    return slot;
  }

  HW_STREAM_REQUEST_BLOCK Request(SRB_COMMAND command, PHW_STREAM_OBJECT object) {
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.SizeOfThisPacket = sizeof srb;
    srb.Command = command;
    srb.Status = STATUS_SUCCESS;  // as the dispatcher presets it
    srb.StreamObject = object;
    srb.HwDeviceExtension = device_.get();
    srb.SRBExtension = &entry_;
    return srb;
  }

  NTSTATUS Open(StreamSlot* slot, const void* format) {
    HW_STREAM_REQUEST_BLOCK srb = Request(SRB_OPEN_STREAM, &slot->Object);
    srb.CommandData.OpenFormat = static_cast<KSDATAFORMAT*>(const_cast<void*>(format));
    OpenStreamRequest(&srb);
    return srb.Status;
  }

  NTSTATUS Close(StreamSlot* slot) {
    HW_STREAM_REQUEST_BLOCK srb = Request(SRB_CLOSE_STREAM, &slot->Object);
    CloseStreamRequest(&srb);
    return srb.Status;
  }

  struct IntersectResult {
    NTSTATUS Status;
    ULONG Actual;
  };
  IntersectResult Intersect(ULONG streamNumber, const void* range, void* buffer, ULONG size) {
    STREAM_DATA_INTERSECT_INFO info{streamNumber,
                                    static_cast<KSDATARANGE*>(const_cast<void*>(range)), buffer,
                                    size};
    HW_STREAM_REQUEST_BLOCK srb = Request(SRB_GET_DATA_INTERSECTION, nullptr);
    srb.CommandData.IntersectInfo = &info;
    DataIntersectionRequest(&srb);
    return {srb.Status, srb.ActualBytesTransferred};
  }

 private:
  std::unique_ptr<DeviceContext> device_;
  std::vector<std::unique_ptr<StreamSlot>> streams_;
  QueueEntry entry_{};
  std::array<UCHAR, sizeof CaptureRanges> savedRanges_{};
};

// Formats a client would open the streams with: a capture format built from a capture range
// (KSDATAFORMAT followed by the range's KS_VIDEOINFOHEADER), the playback and the analog
// video formats as the intersection hands them out.
inline KS_DATAFORMAT_VIDEOINFOHEADER CaptureFormat(ULONG rangeIndex) {
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat = CaptureRanges[rangeIndex].DataRange;
  format.DataFormat.FormatSize = sizeof format;
  format.VideoInfoHeader = CaptureRanges[rangeIndex].VideoInfoHeader;
  return format;
}

inline PlaybackDataFormat PlaybackFormat() {
  PlaybackDataFormat format = PlaybackRange;
  format.DataFormat.FormatSize = sizeof format;
  return format;
}

}  // namespace formats_test
