// The usbmon pcap writer: the file header, one record per trace event, the status mapping.
#include "platform/usbpcap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kernel_internal.h"

namespace {

constexpr ULONG kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr USHORT kPcapVersionMajor = 2;
constexpr USHORT kPcapVersionMinor = 4;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;

// usbmon's transfer types, flags and the transfer flag it copies for an IN request.
constexpr UCHAR kXferControl = 2;
constexpr UCHAR kXferBulk = 3;
constexpr UCHAR kSetupPresent = 0;
constexpr UCHAR kSetupAbsent = '-';
constexpr UCHAR kDataPresent = 0;
constexpr UCHAR kDataInLater = '<';   // an IN submission: the data comes with the completion
constexpr UCHAR kDataOutEarlier = '>';  // an OUT completion: the data went with the submission
constexpr ULONG kUrbDirIn = 0x0200;

// System time (100 ns since 1601) to Unix seconds and microseconds.
constexpr LONGLONG kTicksFrom1601To1970 = 11'644'473'600LL * kTicksPerSecond;
constexpr LONGLONG kTicksPerMicrosecond = 10;
constexpr LONGLONG kMicrosecondsPerSecond = 1'000'000;

struct Mapping {
  USBD_STATUS Usbd;
  int Errno;
};
// By the meaning of each bus status (host controllers' completion codes as Linux maps them).
constexpr Mapping kStatusMap[] = {
    {USBD_STATUS_CRC, EILSEQ},
    {USBD_STATUS_BTSTUFF, EPROTO},
    {USBD_STATUS_DATA_TOGGLE_MISMATCH, EILSEQ},
    {USBD_STATUS_STALL_PID, EPIPE},
    {USBD_STATUS_DEV_NOT_RESPONDING, ETIME},
    {USBD_STATUS_PID_CHECK_FAILURE, EPROTO},
    {USBD_STATUS_UNEXPECTED_PID, EPROTO},
    {USBD_STATUS_DATA_OVERRUN, EOVERFLOW},
    {USBD_STATUS_DATA_UNDERRUN, EREMOTEIO},
    {USBD_STATUS_BUFFER_OVERRUN, ECOMM},
    {USBD_STATUS_BUFFER_UNDERRUN, ENOSR},
    {USBD_STATUS_XACT_ERROR, EPROTO},
    {USBD_STATUS_ENDPOINT_HALTED, EPIPE},
    {USBD_STATUS_INVALID_URB_FUNCTION, EINVAL},
    {USBD_STATUS_INVALID_PARAMETER, EINVAL},
    {USBD_STATUS_INVALID_PIPE_HANDLE, EINVAL},
    {USBD_STATUS_REQUEST_FAILED, EIO},
    {USBD_STATUS_DEVICE_GONE, ENODEV},
    {USBD_STATUS_CANCELED, ECONNRESET},  // unlinked, as an URB the host cancelled
};

void Put16(std::vector<unsigned char>* out, ULONG value) {
  out->push_back(static_cast<unsigned char>(value));
  out->push_back(static_cast<unsigned char>(value >> 8));
}
void Put32(std::vector<unsigned char>* out, ULONG value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
void Put64(std::vector<unsigned char>* out, ULONGLONG value) {
  Put32(out, static_cast<ULONG>(value & 0xFFFFFFFFu));
  Put32(out, static_cast<ULONG>(value >> 32));
}

}  // namespace

LONG UsbmonStatus(USBD_STATUS status) {
  for (const Mapping& m : kStatusMap)
    if (m.Usbd == status) return -m.Errno;
  return USBD_SUCCESS(status) ? 0 : -EIO;
}

UsbPcapWriter::~UsbPcapWriter() { Close(); }

NTSTATUS UsbPcapWriter::Open(const std::string& path) {
  Close();
  failed_ = false;
  written_ = 0;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return NtStatusFromErrno(errno);
  std::vector<unsigned char> header;
  header.reserve(kFileHeaderSize);
  Put32(&header, kPcapMagic);
  Put16(&header, kPcapVersionMajor);
  Put16(&header, kPcapVersionMinor);
  Put32(&header, 0);  // time zone: UTC
  Put32(&header, 0);  // accuracy
  Put32(&header, UsbmonHeaderSize + PcapDataSnapLength);
  Put32(&header, PcapLinkTypeUsbLinuxMmapped);
  if (!WriteWhole(header.data(), header.size())) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    return NtStatusFromErrno(error);
  }
  return STATUS_SUCCESS;
}

bool UsbPcapWriter::Close() {
  if (fd_ < 0) return !failed_;
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

// One write of the whole buffer (a short write is continued); on failure the partial record is
// cut off again, so the file ends with a complete record.
bool UsbPcapWriter::WriteWhole(const unsigned char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done != 0 && ::ftruncate(fd_, written_) == 0) ::lseek(fd_, written_, SEEK_SET);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  written_ += static_cast<long long>(size);
  return true;
}

void UsbPcapWriter::Record(const UsbTraceEvent& e) {
  if (fd_ < 0 || failed_) return;
  if (e.Kind != UsbTraceKind::Control && e.Kind != UsbTraceKind::Bulk) return;
  const bool submit = e.Stage == UsbTraceStage::Submit;
  const bool control = e.Kind == UsbTraceKind::Control;
  const bool in = e.In();

  // The data a record carries: what goes out on submission, what came in on completion.
  const ULONG length = submit ? e.Requested : e.Moved;
  const bool carries = submit ? !in : in;
  const ULONG full = carries && e.Data != nullptr ? length : 0;
  const ULONG kept = full < PcapDataSnapLength ? full : PcapDataSnapLength;
  UCHAR dataFlag = kDataPresent;
  if (submit && in) dataFlag = kDataInLater;
  if (!submit && !in) dataFlag = kDataOutEarlier;

  const LONGLONG unixTicks = e.SystemTime - kTicksFrom1601To1970;
  const LONGLONG micros = unixTicks / kTicksPerMicrosecond;
  const LONGLONG seconds = micros / kMicrosecondsPerSecond;
  const LONGLONG microsecond = micros % kMicrosecondsPerSecond;

  std::vector<unsigned char> r;
  r.reserve(kRecordHeaderSize + UsbmonHeaderSize + kept);
  // pcap record header
  Put32(&r, static_cast<ULONG>(seconds));
  Put32(&r, static_cast<ULONG>(microsecond));
  Put32(&r, UsbmonHeaderSize + kept);
  Put32(&r, UsbmonHeaderSize + full);
  // usbmon header
  Put64(&r, e.Id);
  r.push_back(submit ? 'S' : 'C');
  r.push_back(control ? kXferControl : kXferBulk);
  r.push_back(control ? (in ? USB_ENDPOINT_DIRECTION_MASK : UCHAR{0}) : e.Endpoint);
  r.push_back(e.DeviceAddress);
  Put16(&r, e.BusNumber);
  r.push_back(control && submit ? kSetupPresent : kSetupAbsent);
  r.push_back(dataFlag);
  Put64(&r, static_cast<ULONGLONG>(seconds));
  Put32(&r, static_cast<ULONG>(microsecond));
  Put32(&r, static_cast<ULONG>(submit ? -EINPROGRESS : UsbmonStatus(e.Status)));
  Put32(&r, length);
  Put32(&r, kept);
  if (control && submit) {
    r.push_back(e.Setup.bmRequestType);
    r.push_back(e.Setup.bRequest);
    Put16(&r, e.Setup.wValue);
    Put16(&r, e.Setup.wIndex);
    Put16(&r, e.Setup.wLength);
  } else {
    r.insert(r.end(), 8, 0);
  }
  Put32(&r, 0);  // interval
  Put32(&r, 0);  // start frame
  Put32(&r, in ? kUrbDirIn : 0);
  Put32(&r, 0);  // ISO descriptors
  if (kept != 0) r.insert(r.end(), e.Data, e.Data + kept);
  if (!WriteWhole(r.data(), r.size())) failed_ = true;
}
