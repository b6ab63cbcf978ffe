// Cost of the bus path: one 131,072-byte bulk IN transfer through the bus driver on a reused
// request (synchronous completion), beside a memcpy of the same bytes in the same benchmark (the
// bare copy the device makes of the data); wall time, every transfer checked.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/usbbus.h"

namespace {

// Measures what URB and IRP handling add to the copy that the simulated device makes. A first
// request selects the configuration and yields the pipe handle. The loop then refills and resends
// one IRP and one URB, timing the bus call and a plain memcpy back to back. Results are compared
// outside both timed spans, and the two totals become rates and a ratio.
constexpr ULONG kBufferBytes = 131072;

// Hands out data by copying it, as any device model must; nothing else.
class CopyingDevice : public UsbDevice {
 public:
  CopyingDevice() : source_(kBufferBytes, 0x5A) {}
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET&, UCHAR*) override {
    return {USBD_STATUS_SUCCESS, STATUS_SUCCESS, 0};
  }
  UsbTransferResult BulkTransfer(UCHAR, UCHAR* buffer, ULONG length) override {
    // source_ holds exactly kBufferBytes, so length must not exceed that; the benchmark asks for
    // just this amount.
    std::memcpy(buffer, source_.data(), length);
    return {USBD_STATUS_SUCCESS, STATUS_SUCCESS, length};
  }
  USBD_STATUS ResetPipe(UCHAR) override { return USBD_STATUS_SUCCESS; }
  NTSTATUS GetPortStatus(ULONG* status) override {
    *status = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
    return STATUS_SUCCESS;
  }

 private:
  std::vector<UCHAR> source_;
};

// One bulk IN endpoint, 0x81, 512 bytes.
constexpr UCHAR kConfiguration[] = {
    9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 0x00, 0x02, 0,
};

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  // Stops completion here, so the IRP stays with the benchmark, which reuses it and frees it after
  // the loop.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void BM_BusBulkTransfer(benchmark::State& state) {
  CopyingDevice device;
  UsbBus bus(&device, UsbCompletionMode::Synchronous);
  UCHAR descriptor[sizeof(kConfiguration)];
  // The request builder takes a non-const descriptor pointer, hence the writable copy.
  std::memcpy(descriptor, kConfiguration, sizeof(descriptor));
  USHORT size = 0;
  PURB select = USBD_CreateConfigurationRequest(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor), &size);
  // 0x100000 is 1,048,576 bytes, eight times the buffer, so a transfer stays under the pipe's
  // limit.
  select->UrbSelectConfiguration.Interface.Pipes[0].MaximumTransferSize = 0x100000;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP built = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bus.Pdo(), nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
  IoGetNextIrpStackLocation(built)->Parameters.Others.Argument1 = select;
  IofCallDriver(bus.Pdo(), built);
  // The handle is copied out before the URB that carries it is freed.
  USBD_PIPE_HANDLE pipe = select->UrbSelectConfiguration.Interface.Pipes[0].PipeHandle;
  ExFreePool(select);

  std::vector<UCHAR> buffer(kBufferBytes);
  std::vector<UCHAR> copy(kBufferBytes);
  const std::vector<UCHAR> source(kBufferBytes, 0x5A);  // the bytes the device hands out
  PIRP irp = IoAllocateIrp(bus.Pdo()->StackSize, FALSE);
  URB urb;
  using Clock = std::chrono::steady_clock;
  Clock::duration busTime{};
  Clock::duration memcpyTime{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    // Reuse resets the IRP, so the stack location and completion routine are set again on each
    // turn.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // A notification event stays signalled until cleared; a stale signal would end the wait below
    // too early.
    KeClearEvent(&event);
    RtlZeroMemory(&urb, sizeof(urb));
    // Short transfers are allowed and would complete with success, so the check below also
    // compares the length.
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(), nullptr,
                                           kBufferBytes, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
    if (IofCallDriver(bus.Pdo(), irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    benchmark::DoNotOptimize(buffer.data());
    const Clock::time_point t1 = Clock::now();
    std::memcpy(copy.data(), source.data(), kBufferBytes);
    benchmark::ClobberMemory();
    const Clock::time_point t2 = Clock::now();
    // Runs after t2, so comparing the whole buffer costs neither total any time.
    if (irp->IoStatus.Status != STATUS_SUCCESS ||
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength != kBufferBytes || buffer != source) {
      state.SkipWithError("bulk transfer failed");
      break;
    }
    busTime += t1 - t0;
    memcpyTime += t2 - t1;
  }
  IoFreeIrp(irp);
  // For example, 1,000 iterations move 131,072,000 bytes; in 0.1 s that is 1,310,720,000 bytes/s.
  const double bytes = static_cast<double>(state.iterations()) * kBufferBytes;
  const double busRate = bytes / std::chrono::duration<double>(busTime).count();
  const double memcpyRate = bytes / std::chrono::duration<double>(memcpyTime).count();
  state.counters["bus_B/s"] =
      benchmark::Counter(busRate, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["memcpy_B/s"] =
      benchmark::Counter(memcpyRate, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  // 1 means as fast as the bare copy; 0.5 means the bus path takes twice as long.
  state.counters["ratio"] = busRate / memcpyRate;
}
BENCHMARK(BM_BusBulkTransfer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
