// The trace's text form (fixed: tools read it), its parser, the live writer and the script
// comparison.
#include <gtest/gtest.h>

#include <sstream>

#include "box/trace.h"
#include "box/workingbox.h"
#include "tests/box/boxtest.h"
#include "tests/support/boxtrace.h"

namespace {

using box::TraceEntry;
using box::TraceKind;

// The status defaults to 0, success, which the text form leaves out. The data holds the bytes the
// entry should show, which may be fewer than the setup's length.
TraceEntry ControlEntry(USB_SETUP_PACKET setup, std::vector<UCHAR> data, LONG status = 0) {
  TraceEntry e;
  e.Kind = TraceKind::Control;
  e.Setup = setup;
  e.Data = std::move(data);
  e.Status = status;
  return e;
}

TraceEntry BulkEntry(UCHAR ep, ULONG requested, ULONG moved, LONG status = 0) {
  TraceEntry e;
  e.Kind = TraceKind::Bulk;
  e.Endpoint = ep;
  e.Requested = requested;
  e.Moved = moved;
  e.Status = status;
  return e;
}

// Serves the two kinds that carry one value. Port queries keep all 32 bits, while any other kind
// takes the value as an endpoint address cut to one byte.
TraceEntry SimpleEntry(TraceKind kind, ULONG value, LONG status = 0) {
  TraceEntry e;
  e.Kind = kind;
  if (kind == TraceKind::PortStatus) e.PortBits = value;
  else e.Endpoint = static_cast<UCHAR>(value);
  e.Status = status;
  return e;
}

struct TextCase {
  TraceEntry Entry;
  const char* Line;
};

// Bulk byte counts are decimal; every other number is lowercase hex of fixed width. Data follows a
// colon and a nonzero status follows an exclamation mark. A failed OUT request still shows the
// data it carried.
const TextCase TextCases[] = {
    {ControlEntry({0x41, 0x00, 0x0000, 0x0023, 0x0000}, {}), "C 41 00 0000 0023 0000"},
    {ControlEntry({0xC1, 0x00, 0x0000, 0x0000, 0x0002}, {0x03, 0x10}),
     "C c1 00 0000 0000 0002 : 03 10"},
    {ControlEntry({0x41, 0x00, 0x0021, 0x0072, 0x0002}, {0x0A, 0xFF}, USBD_STATUS_STALL_PID),
     "C 41 00 0021 0072 0002 : 0a ff ! c0000004"},
    {ControlEntry({0xC1, 0x07, 0xABCD, 0x0140, 0x0004}, {}, USBD_STATUS_DEV_NOT_RESPONDING),
     "C c1 07 abcd 0140 0004 ! c0000005"},
    {BulkEntry(0x82, 65536, 4096), "B 82 65536 4096"},
    {BulkEntry(0x02, 10000, 0, USBD_STATUS_STALL_PID), "B 02 10000 0 ! c0000004"},
    {SimpleEntry(TraceKind::ResetPipe, 0x82), "R 82"},
    {SimpleEntry(TraceKind::ResetPipe, 0x05, USBD_STATUS_INVALID_PIPE_HANDLE), "R 05 ! 80000600"},
    {SimpleEntry(TraceKind::PortStatus, 3), "P 00000003"},
    {SimpleEntry(TraceKind::PortStatus, 0, STATUS_DEVICE_NOT_CONNECTED), "P 00000000 ! c000009d"},
};

// Every pair is checked in both directions, so a change to the renderer alone or to the parser
// alone fails here.
TEST(BoxTraceText, RendersAndParsesEveryKind) {
  for (const TextCase& c : TextCases) {
    EXPECT_EQ(box::RenderTraceEntry(c.Entry), c.Line);
    TraceEntry parsed;
    ASSERT_TRUE(box::ParseTraceLine(c.Line, &parsed)) << c.Line;
    EXPECT_TRUE(parsed == c.Entry) << c.Line;
  }
}

TEST(BoxTraceText, StandardRequestsAppearAsOnTheWire) {
  box::WorkingBox b;
  boxtest::Control(b, 0x80, 0x06, 0x0100, 0, 18);
  boxtest::Configure(b);
  const std::vector<box::TraceEntry> trace = b.Trace();
  // The entries are indexed below, so a wrong count has to end the test first.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(box::RenderTraceEntry(trace[0]),
            "C 80 06 0100 0000 0012 : 12 01 00 02 ff ff ff 40 09 12 02 00 00 01 00 00 00 01");
  EXPECT_EQ(box::RenderTraceEntry(trace[1]), "C 00 09 0001 0000 0000");
}

TEST(BoxTraceText, ParserRoundTripSkipsCommentsAndRejectsMalformedLines) {
  box::WorkingBox b;
  boxtest::Configure(b);
  // Asks for 521 bytes and gets the 32-byte configuration, so the round trip includes an entry
  // with less data than its requested length.
  boxtest::Control(b, 0x80, 0x06, 0x0200, 0, 521);
  boxtest::In(b, 0x0000, 0, 2);
  boxtest::BulkIn(b, 100);
  boxtest::Out(b, 0x0099);
  boxtest::ResetPipe(b, 0x82);
  ULONG bits;
  boxtest::PortStatus(b, &bits);

  // Wraps the box's own text in comments and a blank line, which the parser must pass over without
  // making entries.
  std::string text = "# phase: bring-up\n\n" + b.TraceText() + "# end\n";
  std::vector<TraceEntry> parsed;
  std::string error;
  ASSERT_TRUE(box::ParseTrace(text, &parsed, &error)) << error;
  EXPECT_TRUE(parsed == b.Trace());
  // Comments are not kept in the entries, so rendering gives back the bare trace text without the
  // lines added above.
  EXPECT_EQ(box::RenderTrace(parsed), b.TraceText());

  const char* malformed[] = {
      "C 41 00 0000 0023",             // a field missing
      "C 41 00 0000 0023 0000 :",      // data mark without data
      "C 41 00 0000 0023 0000 : 1",    // a byte with one digit
      "C 41 00 0000 0023 0000 ! 0",    // short status
      "B 82 100 100 ! 00000000",       // a status on success
      "B 82 1x0 100",                  // not decimal
      "R 8",                           // one digit
      "P 3",                           // not eight digits
      "C C1 00 0000 0000 0002 : 03 10",  // uppercase
      "X 00",
  };
  for (const char* line : malformed) {
    TraceEntry e;
    EXPECT_FALSE(box::ParseTraceLine(line, &e)) << line;
  }
  // The whole text is refused for one bad line, and the error gives that line's number, counted
  // from 1, and its content.
  EXPECT_FALSE(box::ParseTrace("R 82\nR 8\n", &parsed, &error));
  EXPECT_EQ(error, "line 2: R 8");
}

// The writer listens on a bus trace: it writes what the bus delivers while it is attached.
TEST(BoxTraceText, WriterPutsEntriesAndCommentsInOrder) {
  box::WorkingBox b;
  std::ostringstream out;
  box::TraceWriter writer(out);
  UsbTrace bus;
  UsbDelivery port(&bus);
  // The writer gets entries only between AddSink and RemoveSink, so the second bulk read below is
  // missing from the text.
  bus.AddSink(&writer);
  writer.Comment("configure");
  const USB_SETUP_PACKET configure = {0x00, 0x09, 1, 0, 0};
  port.Control(b, configure, nullptr);
  // A line break inside a comment starts a new comment line with its own mark; otherwise the rest
  // would be read as a trace entry.
  writer.Comment("stream\nfirst buffer");
  std::vector<UCHAR> buffer(64);
  port.Bulk(b, box::BoxBulkInEndpoint, buffer.data(), 64);
  bus.RemoveSink(&writer);
  port.Bulk(b, box::BoxBulkInEndpoint, buffer.data(), 64);
  EXPECT_EQ(out.str(),
            "# configure\nC 00 09 0001 0000 0000\n# stream\n# first buffer\nB 82 64 64\n");
  EXPECT_EQ(b.TraceSize(), 3u);  // the box's own log heard all three

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  box::TraceWriter fileWriter(file);
  fileWriter.Write(b.Trace()[0]);
  // Going back to the start is needed before reading what was just written; C requires a
  // reposition or flush between writing and reading one stream.
  std::rewind(file);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), file), nullptr);
  EXPECT_STREQ(line, "C 00 09 0001 0000 0000\n");
  std::fclose(file);
}

TEST(BoxTraceText, ScriptComparisonShowsBothSides) {
  box::WorkingBox b;
  boxtest::Configure(b);
  boxtest::BulkIn(b, 64);
  EXPECT_TRUE(box::TraceMatches(b, {"# set-up", "C 00 09 0001 0000 0000", "", "B 82 64 64"}));
  // The last argument is the number of trace entries to skip, here the configure request.
  EXPECT_TRUE(box::TraceMatches(b, {"B 82 64 64"}, 1));

  // The script expects 32 bytes where 64 moved. The report lists both sides in full and marks the
  // first differing line on each.
  const std::string report =
      box::CompareTraceScript({"C 00 09 0001 0000 0000", "B 82 64 32"}, b.Trace());
  EXPECT_EQ(report,
            "trace differs at line 2\n"
            "expected (2 lines):\n"
            "  C 00 09 0001 0000 0000\n"
            "> B 82 64 32\n"
            "actual (2 lines):\n"
            "  C 00 09 0001 0000 0000\n"
            "> B 82 64 64\n");
  // When the script is shorter than the trace, the marker points at an end line in place of the
  // missing entry.
  EXPECT_NE(box::CompareTraceScript({"C 00 09 0001 0000 0000"}, b.Trace()).find("> (end)"),
            std::string::npos);
}

// Both transfers still run; only the log stays empty.
TEST(BoxTraceText, DisabledTraceRecordsNothing) {
  box::WorkingBox b;
  b.SetTraceEnabled(false);
  boxtest::Configure(b);
  boxtest::BulkIn(b, 64);
  EXPECT_EQ(b.TraceSize(), 0u);
}

}  // namespace
