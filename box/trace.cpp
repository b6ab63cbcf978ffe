// Text form of the box's request trace: rendering, parsing, the live writer and the script
// comparison used by tests.
#include "box/trace.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace box {
namespace {

inline constexpr char HexDigits[] = "0123456789abcdef";
inline constexpr int BitsPerHexDigit = 4;
// Both marks carry their own spaces on each side. The reader splits at spaces, so it meets them as
// the one-character tokens "!" and ":".
inline constexpr char FailureMark[] = " ! ";
inline constexpr char DataMark[] = " : ";

// Writes exactly `digits` digits, high one first, padding with zeros: 0x1A with 4 digits gives
// "001a". Bits above the last digit asked for are dropped.
void AppendHex(std::string* out, ULONG value, int digits) {
  for (int i = digits - 1; i >= 0; --i)
    out->push_back(HexDigits[(value >> (i * BitsPerHexDigit)) & 0xF]);
}

void AppendDecimal(std::string* out, ULONG value) {
  char buffer[16];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out->append(buffer, result.ptr);
}

// A cursor over one line, splitting it at single spaces.
struct LineReader {
  std::string_view Rest;

  // Takes the text up to the next space and steps past that one space, so "82 512" yields "82" and
  // leaves "512". Two spaces in a row yield an empty token, which counts as failure; this keeps
  // the form strict.
  bool Token(std::string_view* token) {
    if (Rest.empty()) return false;
    size_t end = Rest.find(' ');
    *token = Rest.substr(0, end);
    Rest = end == std::string_view::npos ? std::string_view{} : Rest.substr(end + 1);
    return !token->empty();
  }

  // Demands the exact width, so "6" is refused where "06" is due. *value is written only on
  // success. Callers ask for 8 digits at most, which fills 32 bits without losing any.
  bool Hex(ULONG* value, size_t digits) {
    std::string_view token;
    if (!Token(&token) || token.size() != digits) return false;
    ULONG v = 0;
    for (char c : token) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;  // the form is lowercase
      v = (v << BitsPerHexDigit) | static_cast<ULONG>(d);
    }
    *value = v;
    return true;
  }

  bool Decimal(ULONG* value) {
    std::string_view token;
    if (!Token(&token)) return false;
    // from_chars takes no sign and reports overflow, and the end pointer must reach the token's
    // end, so "12x" is refused rather than read as 12.
    auto result = std::from_chars(token.data(), token.data() + token.size(), *value);
    return result.ec == std::errc{} && result.ptr == token.data() + token.size();
  }

  bool Mark(char mark) {
    std::string_view token;
    return Token(&token) && token.size() == 1 && token[0] == mark;
  }
};

// Runs after the fields of every kind. It accepts either nothing more or "! " with 8 digits and
// then the line's end, so leftover text makes the line malformed.
bool ParseStatusTail(LineReader* reader, TraceEntry* entry) {
  if (reader->Rest.empty()) {
    entry->Status = 0;
    return true;
  }
  ULONG status;
  if (!reader->Mark('!') || !reader->Hex(&status, 8) || !reader->Rest.empty()) return false;
  // The cast brings back the sign: c0000004 becomes negative and passes Failed(), while 00000001
  // stays positive and is refused, since the renderer would never write it.
  entry->Status = static_cast<LONG>(status);
  return entry->Failed();  // a status is written only for a failure
}

}  // namespace

// Compares just the fields that the kind uses, the same ones its text line shows. Values left in
// the other fields do not make two entries differ.
bool operator==(const TraceEntry& a, const TraceEntry& b) {
  if (a.Kind != b.Kind || a.Status != b.Status) return false;
  switch (a.Kind) {
    case TraceKind::Control:
      return std::memcmp(&a.Setup, &b.Setup, sizeof(a.Setup)) == 0 && a.Data == b.Data;
    case TraceKind::Bulk:
      return a.Endpoint == b.Endpoint && a.Requested == b.Requested && a.Moved == b.Moved;
    case TraceKind::ResetPipe:
      return a.Endpoint == b.Endpoint;
    case TraceKind::PortStatus:
      return a.PortBits == b.PortBits;
  }
  return false;
}

std::string RenderTraceEntry(const TraceEntry& e) {
  std::string line;
  switch (e.Kind) {
    case TraceKind::Control:
      // Upper bound of the line: 22 characters of fixed fields, 3n + 2 for n data bytes with their
      // mark, and 11 for a status.
      line.reserve(24 + 3 * e.Data.size() + 12);
      line += "C ";
      AppendHex(&line, e.Setup.bmRequestType, 2);
      line += ' ';
      AppendHex(&line, e.Setup.bRequest, 2);
      line += ' ';
      AppendHex(&line, e.Setup.wValue, 4);
      line += ' ';
      AppendHex(&line, e.Setup.wIndex, 4);
      line += ' ';
      AppendHex(&line, e.Setup.wLength, 4);
      if (!e.Data.empty()) {
        line += DataMark;
        for (size_t i = 0; i < e.Data.size(); ++i) {
          if (i != 0) line += ' ';
          AppendHex(&line, e.Data[i], 2);
        }
      }
      break;
    case TraceKind::Bulk:
      line += "B ";
      AppendHex(&line, e.Endpoint, 2);
      line += ' ';
      AppendDecimal(&line, e.Requested);
      line += ' ';
      AppendDecimal(&line, e.Moved);
      break;
    case TraceKind::ResetPipe:
      line += "R ";
      AppendHex(&line, e.Endpoint, 2);
      break;
    case TraceKind::PortStatus:
      line += "P ";
      AppendHex(&line, e.PortBits, 8);
      break;
  }
  if (e.Failed()) {
    line += FailureMark;
    AppendHex(&line, static_cast<ULONG>(e.Status), 8);
  }
  return line;
}

std::string RenderTrace(const std::vector<TraceEntry>& entries) {
  std::string text;
  for (const TraceEntry& e : entries) {
    text += RenderTraceEntry(e);
    text += '\n';
  }
  return text;
}

// Leading blanks are skipped before the test, so an indented '#' is a comment too. '\r' counts as
// blank, which lets empty lines of a CRLF text pass.
bool IsTraceCommentOrBlank(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

bool ParseTraceLine(std::string_view line, TraceEntry* entry) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LineReader reader{line};
  std::string_view kind;
  if (!reader.Token(&kind) || kind.size() != 1) return false;
  // Parsing fills a local entry, and *entry is assigned only after the status tail has passed, so
  // a malformed line leaves the caller's entry as it was.
  TraceEntry e;
  ULONG a, b, c, d, f;
  switch (kind[0]) {
    case 'C': {
      e.Kind = TraceKind::Control;
      if (!reader.Hex(&a, 2) || !reader.Hex(&b, 2) || !reader.Hex(&c, 4) || !reader.Hex(&d, 4) ||
          !reader.Hex(&f, 4))
        return false;
      e.Setup = {static_cast<UCHAR>(a), static_cast<UCHAR>(b), static_cast<USHORT>(c),
                 static_cast<USHORT>(d), static_cast<USHORT>(f)};
      if (reader.Rest.starts_with(": ")) {
        reader.Mark(':');
        ULONG byte;
        // Data runs up to the line's end or the failure mark. '!' is no hex digit, so the mark
        // cannot be mistaken for a byte.
        while (!reader.Rest.empty() && !reader.Rest.starts_with("! ")) {
          if (!reader.Hex(&byte, 2)) return false;
          e.Data.push_back(static_cast<UCHAR>(byte));
        }
        // A data mark with no bytes after it is malformed, because the renderer leaves the mark
        // out when no data moved.
        if (e.Data.empty()) return false;
      }
      break;
    }
    case 'B':
      e.Kind = TraceKind::Bulk;
      if (!reader.Hex(&a, 2) || !reader.Decimal(&e.Requested) || !reader.Decimal(&e.Moved))
        return false;
      e.Endpoint = static_cast<UCHAR>(a);
      break;
    case 'R':
      e.Kind = TraceKind::ResetPipe;
      if (!reader.Hex(&a, 2)) return false;
      e.Endpoint = static_cast<UCHAR>(a);
      break;
    case 'P':
      e.Kind = TraceKind::PortStatus;
      if (!reader.Hex(&e.PortBits, 8)) return false;
      break;
    default:
      return false;
  }
  if (!ParseStatusTail(&reader, &e)) return false;
  *entry = std::move(e);
  return true;
}

// Stops at the first malformed line; the entries parsed before it stay in *entries. Comments and
// blank lines are skipped but still counted, so the number in *error matches the text as an editor
// shows it.
bool ParseTrace(std::string_view text, std::vector<TraceEntry>* entries, std::string* error) {
  entries->clear();
  size_t lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    if (IsTraceCommentOrBlank(line)) continue;
    TraceEntry entry;
    if (!ParseTraceLine(line, &entry)) {
      if (error) *error = "line " + std::to_string(lineNumber) + ": " + std::string(line);
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

TraceEntry TraceEntryOf(const UsbTraceEvent& e) {
  TraceEntry entry;
  entry.Kind = e.Kind;
  entry.Setup = e.Setup;
  if (e.Kind == TraceKind::Control && e.Moved != 0 && e.Data != nullptr)
    entry.Data.assign(e.Data, e.Data + e.Moved);
  entry.Endpoint = e.Endpoint;
  entry.Requested = e.Requested;
  entry.Moved = e.Moved;
  entry.PortBits = e.PortBits;
  entry.Status = e.Status;
  // For a control request the length of Data already tells what moved. Clearing the bulk fields
  // makes a live entry hold the same values as one parsed from its text line.
  if (e.Kind == TraceKind::Control) {
    entry.Endpoint = 0;
    entry.Requested = 0;
    entry.Moved = 0;
  }
  return entry;
}

void TraceWriter::Record(const UsbTraceEvent& event) {
  // Submit events are ignored, so lines come out in order of completion, unlike TraceLog, which
  // keeps order of arrival.
  if (event.Stage == UsbTraceStage::Complete) Write(TraceEntryOf(event));
}

// A request is kept when it reaches the box (so the log is in arrival order, and a request
// the box holds counts from then on) and filled in when it completes.
void TraceLog::Record(const UsbTraceEvent& event) {
  if (event.Stage == UsbTraceStage::Submit) {
    // The flag is tested only at submit. A request already kept is still filled in if the log is
    // turned off before it completes.
    if (!enabled_.load(std::memory_order_relaxed)) return;
    TraceEntry entry = TraceEntryOf(event);
    entry.Status = USBD_STATUS_PENDING;
    std::lock_guard lock(mutex_);
    // The size before the push is the index the new entry gets, so this must come before
    // entries_.push_back.
    inFlight_.push_back({event.Id, entries_.size()});
    entries_.push_back(std::move(entry));
    return;
  }
  std::lock_guard lock(mutex_);
  for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
    if (it->Id != event.Id) continue;
    // The whole entry is replaced in place, which removes the pending status and adds the moved
    // data without changing its position.
    if (it->Index != Dropped) entries_[it->Index] = TraceEntryOf(event);
    inFlight_.erase(it);
    return;
  }
  // Not kept: it arrived while the log was off.
}

std::vector<TraceEntry> TraceLog::Entries(size_t from) const {
  std::lock_guard lock(mutex_);
  // A start past the end gives an empty result, so a caller may pass a Size() taken before a
  // Clear().
  if (from >= entries_.size()) return {};
  return {entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end()};
}

size_t TraceLog::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Entries() copies under the lock and the rendering works on that copy, so Record() is not held up
// by it.
std::string TraceLog::Text(size_t from) const { return RenderTrace(Entries(from)); }

void TraceLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  // The old indices would now point at unrelated later entries. The records stay, marked, so that
  // each completion still finds its Id and removes it without touching entries_.
  for (InFlight& request : inFlight_) request.Index = Dropped;  // arrived before the clear
}

void TraceWriter::Put(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (file_) {
    // Cleared first so that an errno left by an earlier call is not taken for this failure. If the
    // library sets none, EIO stands in, and the first error is kept over later ones.
    errno = 0;
    if ((std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
         std::fflush(file_) != 0) &&
        writeError_ == 0)
      writeError_ = errno != 0 ? errno : EIO;
  } else if (stream_) {
    *stream_ << line;
    stream_->flush();
  }
}

int TraceWriter::WriteError() const {
  std::lock_guard lock(mutex_);
  return writeError_;
}

// The line end is joined on before Put(), so line and end go out under one lock.
void TraceWriter::Write(const TraceEntry& entry) { Put(RenderTraceEntry(entry) + '\n'); }

void TraceWriter::Comment(std::string_view text) {
  std::string lines;
  // The body runs at least once, so empty text still gives a "# " line. "a\nb" gives two comment
  // lines, and a final '\n' adds no extra one. All go out in a single Put(), so no request line
  // lands between them.
  do {
    size_t end = text.find('\n');
    lines += "# ";
    lines += text.substr(0, end);
    lines += '\n';
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  } while (!text.empty());
  Put(lines);
}

std::string CompareTraceScript(const std::vector<std::string>& expected,
                               const std::vector<TraceEntry>& actual) {
  // Views into `expected`, valid while the caller's strings live. Comments are gone from here on,
  // so the reported line number counts request lines only.
  std::vector<std::string_view> want;
  for (const std::string& line : expected)
    if (!IsTraceCommentOrBlank(line)) want.push_back(line);
  std::vector<std::string> got;
  got.reserve(actual.size());
  for (const TraceEntry& e : actual) got.push_back(RenderTraceEntry(e));

  size_t first = 0;
  while (first < want.size() && first < got.size() && want[first] == got[first]) ++first;
  if (first == want.size() && first == got.size()) return {};

  auto side = [first](std::string* out, const char* title, const auto& lines) {
    *out += title;
    *out += " (" + std::to_string(lines.size()) + " lines):\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      *out += i == first ? "> " : "  ";
      *out += lines[i];
      *out += '\n';
    }
    // This side ran out first: the other has a line here, so the marker shows where this one
    // ended.
    if (first == lines.size()) *out += "> (end)\n";
  };
  std::string report = "trace differs at line " + std::to_string(first + 1) + "\n";
  side(&report, "expected", want);
  side(&report, "actual", got);
  return report;
}

}  // namespace box
