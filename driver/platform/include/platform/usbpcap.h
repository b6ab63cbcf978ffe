// A sink of the bus's trace that writes a capture Wireshark and tshark read: a pcap file with
// link type 220 (USB packets behind the Linux usbmon header in its 64-byte memory-mapped
// form), one submission record ('S') and one completion record ('C') for every control and
// bulk transfer the bus delivers, paired by their URB id.
//
//   record         S (submission)                         C (completion)
//   URB id         the request's trace id                 the same
//   bus / device   the trace's bus number, the device's address on it
//   endpoint       control: 0x00, or 0x80 for an IN data stage; bulk: the endpoint address
//   setup          control: the eight setup bytes         absent ('-')
//   data           OUT: the bytes to send                 IN: the bytes that came back
//   length         the length asked for                   the bytes moved
//   status         -EINPROGRESS                           0, or a negative errno (UsbmonStatus)
//   time           the platform clock's system time of each event (virtual time: stable)
// A record keeps at most PcapDataSnapLength data bytes; its length field and the pcap
// original length always give the full length. Pipe resets and port queries are not USB
// transfers and have no records.
//
// Written safely: the file header goes out when the file is opened, every record in one write
// of the whole record; a failed write takes its partial record back and ends the capture, so
// what is on disk always reads as a complete capture, also after a failed or interrupted run.
#pragma once

#include <string>

#include "platform/usbtrace.h"

// Data bytes kept per record (the rest of a long stage is counted, not kept).
inline constexpr ULONG PcapDataSnapLength = 4096;
inline constexpr ULONG PcapLinkTypeUsbLinuxMmapped = 220;
inline constexpr ULONG UsbmonHeaderSize = 64;

// The status usbmon reports for a completion with this bus status.
LONG UsbmonStatus(USBD_STATUS status);

class UsbPcapWriter final : public UsbTraceSink {
 public:
  UsbPcapWriter() = default;
  ~UsbPcapWriter();
  UsbPcapWriter(const UsbPcapWriter&) = delete;
  UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

  // Creates (or empties) the file and writes the pcap file header. The status of the failure
  // (from errno) if the file cannot be written.
  NTSTATUS Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes the event's record (control and bulk transfers only). Never blocks for long.
  void Record(const UsbTraceEvent& event) override;
  // Closes the file; false when a write or the close failed since Open.
  bool Close();

 private:
  bool WriteWhole(const unsigned char* bytes, size_t size);

  int fd_ = -1;
  bool failed_ = false;
  long long written_ = 0;  // bytes of complete records (and the header) on disk
};
