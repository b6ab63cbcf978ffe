// The stream handlers reached through the stream class host and the driver's device request
// entry: the stream descriptor fits the size the adapter announces, opens install the stream
// entries, negotiation answers through the command table, and a close tells the box.
#include <gtest/gtest.h>

#include <cstring>

#include "box/workingbox.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/streams.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"
#include "tests/formats/streamfixture.h"
#include "tests/support/boxtrace.h"

namespace {

using formats_test::PlaybackFormat;

// The adapter comes up the short way: the stream queues, the lower device, the defaults the
// negotiation reads and the descriptor size; every other request takes the driver's own path.
void ReceivePacketWithShortBringUp(PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->Command != SRB_INITIALIZE_DEVICE) {
    ReceiveDevicePacket(srb);
    return;
  }
  DeviceContext* device = DeviceOf(srb);
  device->LowerDevice = srb->CommandData.ConfigInfo->RealPhysicalDeviceObject;
  srb->CommandData.ConfigInfo->StreamDescriptorSize = StreamDescriptorSize;
  InitializeStreamQueues(device);
  device->CaptureMode = CaptureModeMpeg2;
  device->VideoStandard = KS_AnalogVideo_PAL_B;
  device->BitRate = 4200000;
  device->HorzResolution = 720;
  device->VertResolution = 576;
  srb->Status = STATUS_SUCCESS;
  CompleteDeviceRequest(srb);
}

NTSTATUS ShortBringUpDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof init;
  init.HwReceivePacket = ReceivePacketWithShortBringUp;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = RequestTimeout;
  init.DeviceExtensionSize = sizeof(DeviceContext);
  init.PerRequestExtensionSize = sizeof(QueueEntry);
  init.PerStreamExtensionSize = sizeof(StreamContext);
  init.BufferAlignment = 4;
  init.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driverObject, registryPath, &init);
}

class HostPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memcpy(savedRanges_, CaptureRanges, sizeof CaptureRanges);
    ASSERT_EQ(host_.LoadDriver(ShortBringUpDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host_.InitializeDevice(bus_.Pdo()), STATUS_SUCCESS);
  }
  void TearDown() override {
    host_.RemoveDevice();
    EXPECT_EQ(host_.FaultCount(), 0u);
    std::memcpy(CaptureRanges, savedRanges_, sizeof CaptureRanges);
  }
  DeviceContext* Device() { return static_cast<DeviceContext*>(host_.DeviceExtension()); }

  box::WorkingBox box_;
  UsbBus bus_{&box_};
  StreamClassHost host_;
  KS_DATARANGE_VIDEO savedRanges_[CaptureRangeCount];
};

TEST_F(HostPath, StreamDescriptorFitsTheAnnouncedSize) {
  ASSERT_EQ(host_.QueryStreamInfo(), STATUS_SUCCESS);
  EXPECT_EQ(host_.PortConfiguration().StreamDescriptorSize, StreamDescriptorSize);
  ASSERT_NE(host_.StreamDescriptor(), nullptr);
  EXPECT_EQ(host_.StreamDescriptor()->StreamHeader.NumberOfStreams, StreamCount);
  for (ULONG n = 0; n < StreamCount; ++n) {
    const HW_STREAM_INFORMATION* info = host_.StreamInformation(n);
    ASSERT_NE(info, nullptr) << n;
    EXPECT_EQ(std::memcmp(info, &StreamTable[n].Information, sizeof *info), 0) << n;
  }
}

TEST_F(HostPath, OpenNegotiateAndCloseThroughTheCommandTable) {
  ASSERT_EQ(host_.QueryStreamInfo(), STATUS_SUCCESS);

  // Negotiate the capture format the way a client does: size first, then the format.
  KS_DATARANGE_VIDEO range;  // a byte copy: ConfigCaps is compared with its padding
  std::memcpy(&range, &CaptureRanges[CaptureRangeDeviceMpeg2], sizeof range);
  ULONG size = 0;
  RequestOutcome out = host_.DataIntersection(StreamNumberCapture, &range.DataRange, &size, sizeof size);
  ASSERT_EQ(out.Status, STATUS_SUCCESS);
  EXPECT_EQ(out.Bytes, 4u);
  ASSERT_EQ(size, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  out = host_.DataIntersection(StreamNumberCapture, &range.DataRange, &format, sizeof format);
  ASSERT_EQ(out.Status, STATUS_SUCCESS);
  EXPECT_EQ(out.Bytes, size);
  EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, 400000);
  EXPECT_EQ(format.DataFormat.SampleSize, 17500u);

  HostStream* capture = nullptr;
  ASSERT_EQ(host_.OpenStream(StreamNumberCapture, &format.DataFormat, &capture), STATUS_SUCCESS);
  EXPECT_EQ(capture->Object.ReceiveControlPacket, ReceiveStreamControlPacket);
  EXPECT_EQ(Device()->OpenStream[StreamNumberCapture], capture->Extension());
  EXPECT_EQ(static_cast<StreamContext*>(capture->Extension())->AvgTimePerFrame, 400000);

  PlaybackDataFormat playbackFormat = PlaybackFormat();
  HostStream* playback = nullptr;
  EXPECT_EQ(host_.OpenStream(StreamNumberPlayback, &playbackFormat.DataFormat, &playback),
            STATUS_INSTANCE_NOT_AVAILABLE);
  KS_DATARANGE_ANALOGVIDEO analogFormat = AnalogVideoRange;
  HostStream* analog = nullptr;
  ASSERT_EQ(host_.OpenStream(StreamNumberAnalogVideo, &analogFormat.DataRange, &analog), STATUS_SUCCESS);

  // A close sends control command 0x03 (no data, marked IN), nothing else.
  const size_t mark = box_.TraceSize();
  EXPECT_EQ(host_.CloseStream(capture), STATUS_SUCCESS);
  EXPECT_TRUE(box::TraceMatches(box_, {"C c1 00 0000 0003 0000"}, mark));
  EXPECT_EQ(Device()->MpegStreamsOpen, 0u);

  // Once the box is marked failed, a close sends nothing.
  Device()->Flags |= DeviceFailed;
  const size_t later = box_.TraceSize();
  EXPECT_EQ(host_.CloseStream(analog), STATUS_SUCCESS);
  EXPECT_EQ(box_.TraceSize(), later);
  EXPECT_EQ(host_.OpenStream(StreamNumberPlayback, &playbackFormat.DataFormat, &playback), STATUS_SUCCESS);
}

}  // namespace
