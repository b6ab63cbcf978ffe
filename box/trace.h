// The record of every request the box receives, as the bus delivers it (platform/usbtrace.h):
// structured entries for tests, their fixed text form (one line per request, lowercase hex,
// read by tools and scripts), a parser of that text, the text writer (a sink of the bus's
// trace, to a file that may add '#' comment lines), the box's own log (the sink the bus feeds
// for each box) and a script comparison for tests.
//
// Text form:
//   C <bmRequestType:2> <bRequest:2> <wValue:4> <wIndex:4> <wLength:4>[ : <data bytes>][ ! <status:8>]
//   B <endpoint:2> <requested, decimal> <moved, decimal>[ ! <status:8>]
//   R <endpoint:2>[ ! <status:8>]
//   P <port status bits:8>[ ! <status:8>]
// Data bytes are those the data stage moved (OUT: sent, IN: returned). The status is shown only
// for a failed request: the bus status, or for a port query the request status. Lines that
// begin with '#' are comments and readers skip them (as they skip blank lines).
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usbdevice.h"
#include "platform/usbtrace.h"

namespace box {

using TraceKind = UsbTraceKind;

struct TraceEntry {
  TraceKind Kind = TraceKind::Control;
  USB_SETUP_PACKET Setup{};  // Control
  std::vector<UCHAR> Data;   // Control: the data-stage bytes that moved
  UCHAR Endpoint = 0;        // Bulk, ResetPipe
  ULONG Requested = 0;       // Bulk: length asked for
  ULONG Moved = 0;           // Bulk: bytes moved (bulk data itself is never kept)
  ULONG PortBits = 0;        // PortStatus
  LONG Status = 0;           // USBD status; NTSTATUS for a port query; failed when negative

  bool Failed() const { return Status < 0; }
  friend bool operator==(const TraceEntry& a, const TraceEntry& b);
};

// The entry of a request from its completion event.
TraceEntry TraceEntryOf(const UsbTraceEvent& completion);

// One entry as its text line, without a line end.
std::string RenderTraceEntry(const TraceEntry& entry);
// The entries as text, each line ended by '\n'.
std::string RenderTrace(const std::vector<TraceEntry>& entries);

// Parses one request line. Returns false for a malformed line (comments and blank lines are
// not requests either: the caller skips them, as ParseTrace does).
bool ParseTraceLine(std::string_view line, TraceEntry* entry);
// Parses a whole text, skipping comments and blank lines. On a malformed line returns false
// and, if asked, describes it in *error (with its 1-based line number).
bool ParseTrace(std::string_view text, std::vector<TraceEntry>* entries, std::string* error = nullptr);

// True for a comment or blank line.
bool IsTraceCommentOrBlank(std::string_view line);

// Writes entries as they happen, one line each, to a FILE or a stream; comments may be put in
// between. As a sink of the bus's trace it writes each request when it completes. Safe to call
// from several threads; lines are never interleaved.
class TraceWriter final : public UsbTraceSink {
 public:
  explicit TraceWriter(std::FILE* file) : file_(file) {}
  explicit TraceWriter(std::ostream& stream) : stream_(&stream) {}

  void Record(const UsbTraceEvent& event) override;
  void Write(const TraceEntry& entry);
  // Writes "# <text>" (multi-line text becomes several comment lines).
  void Comment(std::string_view text);
  // The errno of the first write to the file that failed (a full disk), 0 while none did.
  int WriteError() const;

 private:
  void Put(const std::string& line);

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::ostream* stream_ = nullptr;
  int writeError_ = 0;
};

// A box's own log of what it received: the sink the bus feeds for the box (see
// UsbDevice::TraceSink). Entries are in the order the requests reached the box; an entry whose
// request is still inside the box shows it with Status USBD_STATUS_PENDING and nothing moved.
// Thread-safe.
class TraceLog final : public UsbTraceSink {
 public:
  void Record(const UsbTraceEvent& event) override;

  // On by default; off, requests are not kept (one flag test each).
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  std::vector<TraceEntry> Entries(size_t from = 0) const;
  size_t Size() const;
  std::string Text(size_t from = 0) const;
  void Clear();

 private:
  struct InFlight {
    ULONGLONG Id;
    size_t Index;  // Dropped: cleared while in flight
  };
  static constexpr size_t Dropped = static_cast<size_t>(-1);

  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
  std::vector<TraceEntry> entries_;
  std::vector<InFlight> inFlight_;
};

// Compares an expected script (text lines; comments and blank lines ignored) with the actual
// entries. Returns an empty string on a match; otherwise a report with both sides in full and
// the first line that differs marked.
std::string CompareTraceScript(const std::vector<std::string>& expected,
                               const std::vector<TraceEntry>& actual);

}  // namespace box
