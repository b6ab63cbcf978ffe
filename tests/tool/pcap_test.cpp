// vorska --pcap FILE: the capture of a run, read back with tshark (Wireshark's own decoding):
// the same requests as the text trace, paired submissions and completions, the un-programmed
// box and the working box at their own addresses, setup packets and descriptors as Wireshark
// decodes them, stable time stamps in virtual time. At the bus's delivery point with the box's
// fault script: stalls, lost devices and bulk IN data as usbmon reports them, and a capture
// cut off while it is written still reads whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "box/trace.h"
#include "box/workingbox.h"
#include "platform/usbpcap.h"
#include "platform/usbtrace.h"
#include "tests/tool/toolrun.h"
#include "tools/cli.h"

namespace {

using tooltest::RunProgram;
using tooltest::RunTool;
using tooltest::ScratchDir;
using Row = std::vector<std::string>;

// tshark from the PATH (.ci/run installs it).
std::string Tshark() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/tshark";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The fields of every frame tshark shows for the filter, one row per frame.
std::vector<Row> Frames(const std::string& file, const std::string& filter,
                        const std::vector<std::string>& fields) {
  const std::string tshark = Tshark();
  if (tshark.empty()) {
    ADD_FAILURE() << "tshark is not installed (.ci/run installs it)";
    return {};
  }
  std::vector<std::string> args = {"-r", file, "-T", "fields", "-E", "separator=/t"};
  if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
  for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
  const tooltest::ToolRun run = RunProgram(tshark, args);
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Err.find("cut short"), std::string::npos) << run.Err;
  std::vector<Row> rows;
  std::istringstream lines(run.Out);
  std::string line;
  while (std::getline(lines, line)) {
    Row row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

// A field as tshark prints it: hexadecimal with 0x, else decimal, possibly negative.
long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

// The setup packet as Wireshark decodes it: standard requests come as their own fields.
const std::vector<std::string> SetupFields = {
    "usb.bmRequestType",   "usb.setup.bRequest", "usb.setup.wValue",     "usb.setup.wIndex",
    "usb.setup.wLength",   "usb.DescriptorIndex", "usb.bDescriptorType", "usb.LanguageId",
    "usb.bConfigurationValue"};

USB_SETUP_PACKET DecodedSetup(const Row& r) {
  USB_SETUP_PACKET s{};
  s.bmRequestType = static_cast<UCHAR>(Number(r[0]));
  s.bRequest = static_cast<UCHAR>(Number(r[1]));
  if (!r[2].empty())
    s.wValue = static_cast<USHORT>(Number(r[2]));
  else if (!r[6].empty())
    s.wValue = static_cast<USHORT>(Number(r[6]) << 8 | Number(r[5]));
  else
    s.wValue = static_cast<USHORT>(Number(r[8]));
  s.wIndex = static_cast<USHORT>(Number(!r[3].empty() ? r[3] : r[7]));
  s.wLength = static_cast<USHORT>(Number(r[4]));
  return s;
}

std::string SetupText(const USB_SETUP_PACKET& s) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x %02x %04x %04x %04x", s.bmRequestType, s.bRequest,
                s.wValue, s.wIndex, s.wLength);
  return text;
}

const char* const ControlSubmissions = "usb.urb_type == 'S' && usb.transfer_type == 2";
const char* const ControlCompletions = "usb.urb_type == 'C' && usb.transfer_type == 2";

// One `vorska --virtual-time status` run writing both files at once.
class PcapRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    const tooltest::ToolRun run =
        RunTool({"--virtual-time", "--registry", *scratch_ / "key.reg", "--trace",
                 *scratch_ / "t.txt", "--pcap", *scratch_ / "c.pcap", "status"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    std::string error;
    traced_ = new std::vector<box::TraceEntry>;
    ASSERT_TRUE(box::ParseTrace(tooltest::ReadFile(*scratch_ / "t.txt"), traced_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete traced_;
    delete scratch_;
  }
  static std::string Capture() { return *scratch_ / "c.pcap"; }
  static std::vector<USB_SETUP_PACKET> TracedSetups() {
    std::vector<USB_SETUP_PACKET> setups;
    for (const box::TraceEntry& e : *traced_)
      if (e.Kind == box::TraceKind::Control) setups.push_back(e.Setup);
    return setups;
  }

  static ScratchDir* scratch_;
  static std::vector<box::TraceEntry>* traced_;
};
ScratchDir* PcapRunTest::scratch_ = nullptr;
std::vector<box::TraceEntry>* PcapRunTest::traced_ = nullptr;

TEST_F(PcapRunTest, ControlSubmissionsAreTheTextTracesControlLinesEachPairedWithItsCompletion) {
  const std::vector<Row> submissions = Frames(Capture(), ControlSubmissions, {"usb.urb_id"});
  const std::vector<Row> completions = Frames(Capture(), ControlCompletions, {"usb.urb_id"});
  ASSERT_EQ(submissions.size(), TracedSetups().size());
  ASSERT_EQ(completions.size(), submissions.size());
  std::map<std::string, int> open;
  for (const Row& r : submissions) EXPECT_EQ(++open[r[0]], 1) << "URB id used twice: " << r[0];
  for (const Row& r : completions) EXPECT_EQ(--open[r[0]], 0) << "no submission for " << r[0];
  // Every frame is a control or bulk record of bus 1; the status run moves no bulk data.
  EXPECT_EQ(Frames(Capture(), "", {"usb.bus_id"}).size(), 2 * submissions.size());
  EXPECT_TRUE(Frames(Capture(), "usb.bus_id != 1 || usb.transfer_type != 2", {"frame.number"}).empty());
}

TEST_F(PcapRunTest, FirstTransferReadsTheUnprogrammedBoxsDeviceDescriptor) {
  const std::vector<Row> first = Frames(
      Capture(), "frame.number <= 2",
      {"usb.urb_type", "usb.device_address", "usb.endpoint_address", "usb.bmRequestType",
       "usb.setup.bRequest", "usb.bDescriptorType", "usb.setup.wLength", "usb.urb_status",
       "usb.data_len", "usb.idVendor", "usb.idProduct"});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (Row{"'S'", "1", "0x80", "0x80", "6", "0x01", "18", "-115", "0", "", ""}));
  EXPECT_EQ(first[1], (Row{"'C'", "1", "0x80", "", "", "0x01", "", "0", "18", "0x1209", "0x0003"}));
  // The programmed box comes back at another address and is enumerated there.
  const std::vector<Row> returned = Frames(Capture(), "usb.device_address == 2 && usb.idProduct",
                                           {"usb.idVendor", "usb.idProduct"});
  ASSERT_FALSE(returned.empty());
  EXPECT_EQ(returned[0], (Row{"0x1209", "0x0002"}));
  EXPECT_TRUE(Frames(Capture(), "usb.device_address != 1 && usb.device_address != 2",
                     {"frame.number"}).empty());
}

TEST_F(PcapRunTest, WiresharksDecodingOfEverySetupPacketIsTheTextTraces) {
  const std::vector<Row> decoded = Frames(Capture(), ControlSubmissions, SetupFields);
  const std::vector<USB_SETUP_PACKET> traced = TracedSetups();
  ASSERT_EQ(decoded.size(), traced.size());
  size_t differ = 0;
  for (size_t i = 0; i < traced.size() && differ < 5; ++i) {
    const std::string want = SetupText(traced[i]);
    const std::string got = SetupText(DecodedSetup(decoded[i]));
    if (want != got) ++differ;
    EXPECT_EQ(got, want) << "request " << i + 1;
  }
}

TEST_F(PcapRunTest, ConfigurationDescriptorDecodesToOneInterfaceWithBulkInAndOut) {
  const std::vector<Row> configuration =
      Frames(Capture(), "usb.urb_type == 'C' && usb.bDescriptorType == 2 && usb.bNumInterfaces",
             {"usb.device_address", "usb.bNumInterfaces", "usb.bInterfaceNumber",
              "usb.bEndpointAddress", "usb.bmAttributes.transfer"});
  ASSERT_EQ(configuration.size(), 1u);  // the un-programmed box's is never read
  EXPECT_EQ(configuration[0], (Row{"2", "1", "0", "0x82,0x02", "0x02,0x02"}));
}

// Time stamps come from the platform clock: in virtual time they start at its epoch, never go
// back, and a second run writes the very same capture.
TEST_F(PcapRunTest, VirtualTimeStampsAreStableAndIncreasing) {
  const std::vector<Row> times = Frames(Capture(), "", {"frame.time_epoch"});
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front()[0].rfind("1072915200.", 0), 0u) << times.front()[0];  // 2004-01-01
  double last = 0;
  for (const Row& t : times) {
    const double now = std::strtod(t[0].c_str(), nullptr);
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, std::strtod(times.front()[0].c_str(), nullptr)) << "the run's waits moved the clock";

  ScratchDir again;
  const tooltest::ToolRun run = RunTool(
      {"--virtual-time", "--registry", again / "key.reg", "--pcap", again / "c.pcap", "status"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_TRUE(tooltest::ReadFile(again / "c.pcap") == tooltest::ReadFile(Capture()));
}

TEST(PcapOption, NeedsAWritableFile) {
  const tooltest::ToolRun missing = RunTool({"status", "--pcap"});
  EXPECT_EQ(missing.Exit, 2);
  EXPECT_NE(missing.Err.find("option --pcap needs a value"), std::string::npos) << missing.Err;

  ScratchDir scratch;
  const tooltest::ToolRun unwritable =
      RunTool({"--virtual-time", "--registry", scratch / "key.reg", "--pcap",
               scratch / "no-such-dir/c.pcap", "status"});
  EXPECT_EQ(unwritable.Exit, 1);
  EXPECT_NE(unwritable.Err.find("cannot write pcap file"), std::string::npos) << unwritable.Err;

  const tooltest::ToolRun help = RunTool({"--help"});
  EXPECT_NE(help.Out.find("--pcap FILE"), std::string::npos);
  EXPECT_NE(help.Out.find(std::to_string(PcapDataSnapLength) + "\n                      data bytes"),
            std::string::npos)
      << "the help states the snap length";
}

// A run that fails still leaves a whole capture: here the box leaves the bus once its firmware
// starts and never comes back.
TEST(PcapOption, AFailedRunLeavesAWholeCapture) {
  ScratchDir scratch;
  std::ostringstream out, err;
  const int exit = vorska::RunCommandLine(
      {"--virtual-time", "--registry", scratch / "key.reg", "--pcap", scratch / "c.pcap", "status"},
      out, err, [](vorska::SessionOptions& options) { options.Box.Returns = false; });
  EXPECT_EQ(exit, 1);
  EXPECT_NE(err.str().find("the box did not return"), std::string::npos) << err.str();
  const std::vector<Row> frames = Frames(scratch / "c.pcap", "", {"usb.urb_type", "usb.device_address"});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.size() % 2, 0u);
  EXPECT_EQ(frames.back(), (Row{"'C'", "1"}));  // the request that started the firmware
}

// --- at the bus's delivery point, with the box's fault script

class PcapBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pcap_.Open(scratch_ / "bus.pcap"), STATUS_SUCCESS);
    trace_.AddSink(&pcap_);
    ASSERT_EQ(Control(0x00, 0x09, 1, 0, 0).UrbStatus, USBD_STATUS_SUCCESS);  // configure
  }
  void TearDown() override { trace_.RemoveSink(&pcap_); }

  UsbTransferResult Control(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
                            std::vector<UCHAR> data = {}) {
    data.resize(length);
    const USB_SETUP_PACKET setup = {type, request, value, index, length};
    return port_.Control(box_, setup, data.empty() ? nullptr : data.data());
  }
  ULONG BulkIn(ULONG length) {
    std::vector<UCHAR> buffer(length);
    return port_.Bulk(box_, box::BoxBulkInEndpoint, buffer.data(), length).Transferred;
  }
  std::string Closed() {
    EXPECT_TRUE(pcap_.Close());
    return scratch_ / "bus.pcap";
  }

  ScratchDir scratch_;
  UsbPcapWriter pcap_;
  UsbTrace trace_{1};
  UsbDelivery port_{&trace_, 2};
  box::WorkingBox box_;
};

TEST_F(PcapBusTest, FailedRequestsCompleteWithTheStatusUsbmonReports) {
  box_.ScriptFault(box::TransferFault::OnCommand(0x72).Fail(USBD_STATUS_STALL_PID));
  EXPECT_EQ(Control(0x41, 0x00, 0x0021, 0x0072, 2, {0x0A, 0x80}).UrbStatus, USBD_STATUS_STALL_PID);
  box_.ScriptFault(box::TransferFault::OnControl().Fail(USBD_STATUS_DEV_NOT_RESPONDING));
  EXPECT_EQ(Control(0xC1, 0x00, 0, 0, 2).UrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  box_.LosePort(USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(Control(0xC1, 0x00, 0, 0, 2).UrbStatus, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(BulkIn(64), 0u);
  const std::vector<Row> completions =
      Frames(Closed(), "usb.urb_type == 'C'", {"usb.transfer_type", "usb.urb_status", "usb.urb_len"});
  EXPECT_EQ(completions, (std::vector<Row>{{"0x02", "0", "0"},     // SET_CONFIGURATION
                                           {"0x02", "-32", "0"},   // stall: -EPIPE
                                           {"0x02", "-62", "0"},   // no answer: -ETIME
                                           {"0x02", "-19", "0"},   // device gone: -ENODEV
                                           {"0x03", "-19", "0"}}));
  // The stalled request's submission still carries its setup and its two data bytes.
  const std::vector<Row> stalled = Frames(scratch_ / "bus.pcap", "frame.number == 3",
                                          {"usb.urb_type", "usb.setup.wIndex", "usb.data_len"});
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0][0], "'S'");
  EXPECT_EQ(stalled[0][1], "114");
  EXPECT_EQ(stalled[0][2], "2");
}

// A capture's bulk IN completions add up to the bytes the reads returned (also short and failed
// ones); each record keeps at most the snap length of data but states the full length.
TEST_F(PcapBusTest, BulkInCompletionsAddUpToTheBytesRead) {
  box_.ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).At(3).Move(300));
  box_.ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint)
                       .At(5)
                       .Fail(USBD_STATUS_DEV_NOT_RESPONDING)
                       .Move(100));
  ULONGLONG read = 0;
  for (ULONG length : {65536u, 1000u, 4096u, 512u, 8192u, 65536u}) read += BulkIn(length);
  EXPECT_EQ(read, box_.BulkInDelivered(box::BoxBulkInEndpoint));
  EXPECT_EQ(read, 65536u + 1000 + 300 + 512 + 100 + 65536);

  const std::vector<Row> completions =
      Frames(Closed(), "usb.urb_type == 'C' && usb.transfer_type == 3 && usb.endpoint_address == 0x82",
             {"usb.urb_len", "usb.data_len", "frame.len", "frame.cap_len"});
  ASSERT_EQ(completions.size(), 6u);
  ULONGLONG sum = 0;
  for (const Row& c : completions) {
    const ULONG full = static_cast<ULONG>(Number(c[0]));
    sum += full;
    EXPECT_EQ(Number(c[1]), std::min(full, PcapDataSnapLength));
    EXPECT_EQ(Number(c[2]), static_cast<long>(UsbmonHeaderSize + full));
    EXPECT_EQ(Number(c[3]), static_cast<long>(UsbmonHeaderSize + std::min(full, PcapDataSnapLength)));
  }
  EXPECT_EQ(sum, read);
}

// Records go out whole as they happen: a capture read while it is still being written (as
// after a run that was killed) is complete up to its last request.
TEST_F(PcapBusTest, CaptureReadsWholeWhileStillBeingWritten) {
  BulkIn(1000);
  const std::vector<Row> frames = Frames(scratch_ / "bus.pcap", "", {"usb.urb_type"});
  EXPECT_EQ(frames, (std::vector<Row>{{"'S'"}, {"'C'"}, {"'S'"}, {"'C'"}}));
}

TEST(PcapWriter, RefusesAFileItCannotWrite) {
  UsbPcapWriter pcap;
  EXPECT_FALSE(NT_SUCCESS(pcap.Open("/dev/full")));  // the header does not fit
  EXPECT_FALSE(pcap.IsOpen());
  ScratchDir scratch;
  EXPECT_EQ(pcap.Open(scratch / "missing/c.pcap"), STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
