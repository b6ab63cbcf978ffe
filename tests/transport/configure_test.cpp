// ConfigureDevice over the simulated box: the descriptor read (one read or two), the selection
// with its transfer size, the recorded pipes and bus speed, and every way it can fail.
#include "transport_fixture.h"

namespace {

using ConfigureTest = TransportTest;
INSTANTIATE_OVER_COMPLETION_MODES(ConfigureTest);

// Descriptor reads (GET_DESCRIPTOR of the configuration) in the trace, by requested length.
std::vector<USHORT> DescriptorReads(const box::WorkingBox& theBox) {
  std::vector<USHORT> lengths;
  for (const box::TraceEntry& e : theBox.Trace())
    if (e.Kind == box::TraceKind::Control && e.Setup.bRequest == USB_REQUEST_GET_DESCRIPTOR)
      lengths.push_back(e.Setup.wLength);
  return lengths;
}

// The endpoint address of the pipe whose handle is `pipe`, from the interface copy.
UCHAR EndpointOf(const DeviceContext* device, USBD_PIPE_HANDLE pipe) {
  for (ULONG i = 0; i < device->InterfaceInfo->NumberOfPipes; ++i)
    if (device->InterfaceInfo->Pipes[i].PipeHandle == pipe)
      return device->InterfaceInfo->Pipes[i].EndpointAddress;
  return 0;
}

TEST_P(ConfigureTest, SelectsTheConfigurationAndRecordsBothBulkPipes) {
  Plug();
  EXPECT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);

  EXPECT_EQ(DescriptorReads(Box()), std::vector<USHORT>{521});
  EXPECT_EQ(Box().ConfigurationValue(), 1);
  EXPECT_NE(Device()->ConfigurationHandle, nullptr);
  ASSERT_NE(Device()->InterfaceInfo, nullptr);
  EXPECT_EQ(Device()->InterfaceInfo->NumberOfPipes, 2u);
  EXPECT_EQ(EndpointOf(Device(), Device()->BulkInPipe), 0x82);
  EXPECT_EQ(EndpointOf(Device(), Device()->BulkOutPipe), 0x02);
  EXPECT_EQ(Device()->HighSpeedBus, 0);
  ASSERT_EQ(Bus().PipeCount(), 2u);
  for (ULONG i = 0; i < Bus().PipeCount(); ++i)
    EXPECT_EQ(Bus().PipeMaximumTransferSize(i), 0x100000u) << "pipe " << i;
  // The descriptor copy is the box's configuration as it sent it.
  const std::vector<UCHAR>& sent = Box().ConfigurationBytes();
  EXPECT_EQ(0, memcmp(Device()->ConfigurationDescriptorBuffer, sent.data(), sent.size()));
  EXPECT_EQ(Device()->Flags, 0u);
}

TEST_P(ConfigureTest, ConfigurationLongerThanTheFirstReadIsReadAgainAtItsTotalLength) {
  const USHORT lengths[] = {521, 522, 700};
  for (USHORT total : lengths) {
    SCOPED_TRACE(total);
    Plug(box::WorkingBoxConfig().PaddedTo(total));
    EXPECT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);
    const std::vector<USHORT> expected =
        total <= 521 ? std::vector<USHORT>{521} : std::vector<USHORT>{521, total};
    EXPECT_EQ(DescriptorReads(Box()), expected);
    EXPECT_EQ(EndpointOf(Device(), Device()->BulkInPipe), 0x82);
    FreeConfiguration(Device());
  }
}

TEST_P(ConfigureTest, LaterPipeOfADirectionWinsAndPacketSizeAbove64MeansHighSpeed) {
  struct Case {
    const char* Name;
    box::WorkingBoxConfig Config;
    UCHAR In;
    UCHAR Out;
    BOOLEAN HighSpeed;
  };
  const box::EndpointSpec secondIn = {0x84, 0x02, 64};
  const box::EndpointSpec bigInterrupt = {0x86, 0x03, 65};
  const Case cases[] = {
      {"FullSpeed64", box::WorkingBoxConfig(), 0x82, 0x02, 0},
      {"HighSpeed512", box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High), 0x82, 0x02, 1},
      {"TwoInEndpoints", box::WorkingBoxConfig().WithEndpoint(secondIn), 0x84, 0x02, 0},
      // The pipe type is not consulted for either rule.
      {"Interrupt65", box::WorkingBoxConfig().WithEndpoint(bigInterrupt), 0x86, 0x02, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Plug(c.Config);
    ASSERT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);
    EXPECT_EQ(EndpointOf(Device(), Device()->BulkInPipe), c.In);
    EXPECT_EQ(EndpointOf(Device(), Device()->BulkOutPipe), c.Out);
    EXPECT_EQ(Device()->HighSpeedBus, c.HighSpeed);
    FreeConfiguration(Device());
  }
}

TEST_P(ConfigureTest, ConfigurationWithoutAnInterfaceFailsWithInsufficientResources) {
  Plug(box::WorkingBoxConfig().WithoutInterface());
  EXPECT_EQ(ConfigureDevice(Device()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Box().ConfigurationValue(), 0);
  EXPECT_EQ(Device()->BulkInPipe, nullptr);
}

TEST_P(ConfigureTest, DescriptorTheBoxDidNotFillIsNeverSelected) {
  struct Case {
    const char* Name;
    ULONG Moved;  // bytes of the answer that arrive
  };
  // Nothing at all, less than a configuration descriptor, less than its own total length.
  const Case cases[] = {{"Empty", 0}, {"ShorterThanAHeader", 5}, {"Truncated", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Plug();
    Box().ScriptFault(box::TransferFault::OnControl().Move(c.Moved));
    EXPECT_EQ(ConfigureDevice(Device()), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(DescriptorReads(Box()), std::vector<USHORT>{521});
    EXPECT_EQ(Box().TraceSize(), 1u) << "no SET_CONFIGURATION may follow";
    EXPECT_EQ(Device()->InterfaceInfo, nullptr);
    FreeConfiguration(Device());
  }
}

TEST_P(ConfigureTest, FailedSelectionReturnsItsStatusAndLeavesThePipesUnset) {
  Plug();
  Box().ScriptFault(box::TransferFault::OnControl().At(2).Fail(USBD_STATUS_STALL_PID));
  const NTSTATUS status = ConfigureDevice(Device());
  EXPECT_TRUE(NT_ERROR(status)) << std::hex << status;
  EXPECT_EQ(Device()->BulkInPipe, nullptr);
  EXPECT_EQ(Device()->BulkOutPipe, nullptr);
  EXPECT_EQ(Device()->InterfaceInfo, nullptr);
}

TEST_P(ConfigureTest, EachAllocationFailureReportsInsufficientResourcesAndLeaksNothing) {
  // The descriptor request, the descriptor buffer, the interface copy; then the buffer of the
  // second read of a long configuration.
  struct Case {
    ULONG Nth;
    USHORT Padding;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {3, 0}, {3, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Nth);
    Plug(box::WorkingBoxConfig().PaddedTo(c.Padding));
    PoolFailAllocation(c.Nth, VorskaPoolTag);
    EXPECT_EQ(ConfigureDevice(Device()), STATUS_INSUFFICIENT_RESOURCES);
    PoolClearFault();
    FreeConfiguration(Device());
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), 0u);
  }
}

TEST_P(ConfigureTest, TransferObjectsAreAllocatedInOrderAndFreedOnce) {
  Plug();
  ASSERT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);
  for (ULONG nth = 1; nth <= 2; ++nth) {
    SCOPED_TRACE(nth);
    PoolFailAllocation(nth, VorskaPoolTag);
    EXPECT_EQ(AllocateTransferObjects(Device()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(Device()->TransferRequest, nullptr);
    EXPECT_EQ(Device()->PipeUrb, nullptr);
    FreeTransferObjects(Device());
    FreeTransferObjects(Device());
    EXPECT_EQ(Device()->TransferRequest, nullptr);
  }
  PoolClearFault();
  EXPECT_EQ(AllocateTransferObjects(Device()), STATUS_SUCCESS);
  // The shared request packet and one per staged transfer (the running one and the one lined
  // up behind it).
  EXPECT_EQ(IoLiveIrpCount(), 1u + StagedTransferCount);
  FreeTransferObjects(Device());
  EXPECT_EQ(IoLiveIrpCount(), 0u);
}

}  // namespace
