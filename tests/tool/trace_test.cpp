// vorska --virtual-time --trace FILE status: the file holds every request the box received in
// the trace text format, line for line, with '#' comments marking the phases; the loader phase
// is the whole download in the boot protocol's order and the bring-up phase is vorskacap's
// bring-up; nothing reaches the box while it is unplugged.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "box/trace.h"
#include "box/unprogrammedbox.h"
#include "box/workingbox.h"
#include "loader/bootprotocol.h"
#include "loader/firmware.h"
#include "tests/tool/toolrun.h"

namespace {

using tooltest::RunTool;
using tooltest::ScratchDir;
using Script = std::vector<std::string>;

struct Phase {
  std::string Comment;
  std::vector<std::string> Lines;
};

// The file split at its comment lines (requests before the first comment form a phase with an
// empty comment).
std::vector<Phase> Phases(const std::string& text) {
  std::vector<Phase> phases;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      phases.push_back({line, {}});
      continue;
    }
    if (phases.empty()) phases.push_back({"", {}});
    phases.back().Lines.push_back(line);
  }
  return phases;
}

std::vector<box::TraceEntry> Entries(const Script& lines) {
  std::vector<box::TraceEntry> entries;
  for (const std::string& line : lines) {
    box::TraceEntry entry;
    EXPECT_TRUE(box::ParseTraceLine(line, &entry)) << line;
    entries.push_back(entry);
  }
  return entries;
}

::testing::AssertionResult Matches(const Script& actual, const Script& expected) {
  const std::string report = box::CompareTraceScript(expected, Entries(actual));
  if (report.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report;
}

std::string Bytes(const UCHAR* data, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", data[i]);
    text += byte;
  }
  return text;
}

// --- the boot protocol as the box sees it

std::string BootWrite(UCHAR request, USHORT address, const UCHAR* data, ULONG length) {
  char head[64];
  std::snprintf(head, sizeof head, "C 40 %02x %04x 0000 %04x", request, address,
                static_cast<unsigned>(length));
  return length == 0 ? std::string(head) : std::string(head) + " :" + Bytes(data, length);
}

void CpuReset(Script* out, UCHAR hold) {
  out->push_back(BootWrite(vorskaboot::FirmwareLoadRequest, vorskaboot::CpuResetAddressEarly, &hold, 1));
  out->push_back(BootWrite(vorskaboot::FirmwareLoadRequest, vorskaboot::CpuResetAddressLate, &hold, 1));
}

// External records, hold, internal records, each pass in image order.
void Passes(Script* out, const vorskaboot::FirmwareImage& image) {
  for (const bool external : {true, false}) {
    if (!external) CpuReset(out, vorskaboot::CpuResetHold);
    for (ULONG i = 0; i < image.Count && image.Records[i].Type == vorskaboot::HexRecordTypeData; ++i) {
      const vorskaboot::HexRecord& r = image.Records[i];
      const USHORT address = r.Address;
      if ((address > vorskaboot::InternalMemoryLast) != external) continue;
      out->push_back(BootWrite(external ? vorskaboot::ExternalWriteRequest
                                        : vorskaboot::FirmwareLoadRequest,
                               address, r.Data, r.Length));
    }
  }
}

std::string DescriptorRead(const std::vector<UCHAR>& descriptor) {
  return "C 80 06 0100 0000 0012 :" + Bytes(descriptor.data(), descriptor.size());
}

// Everything the un-programmed box of variant 1 receives: the hub's and the loader's
// descriptor reads, the loader stage, then the main image, started.
Script LoaderPhase(const std::vector<UCHAR>& descriptor) {
  Script out = {DescriptorRead(descriptor), DescriptorRead(descriptor)};
  CpuReset(&out, vorskaboot::CpuResetHold);
  Passes(&out, vorskaboot::loaderhex);
  CpuReset(&out, vorskaboot::CpuResetRun);
  Passes(&out, vorskaboot::mainhex_a);
  CpuReset(&out, vorskaboot::CpuResetHold);
  CpuReset(&out, vorskaboot::CpuResetRun);
  return out;
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const tooltest::ToolRun run = RunTool({"--virtual-time", "--trace", scratch_ / "t.txt",
                                           "--registry", scratch_ / "key.reg", "status"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    text_ = tooltest::ReadFile(scratch_ / "t.txt");
    phases_ = Phases(text_);
  }

  const Phase* Find(const std::string& comment) const {
    for (const Phase& p : phases_)
      if (p.Comment == comment) return &p;
    ADD_FAILURE() << "no phase " << comment;
    return nullptr;
  }

  ScratchDir scratch_;
  std::string text_;
  std::vector<Phase> phases_;
};

TEST_F(TraceFileTest, EveryLineFollowsTheFormat) {
  ASSERT_FALSE(text_.empty());
  EXPECT_EQ(text_.back(), '\n');
  std::istringstream in(text_);
  std::string line;
  size_t requests = 0;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) continue;
    box::TraceEntry entry;
    ASSERT_TRUE(box::ParseTraceLine(line, &entry)) << "malformed: " << line;
    // The text is the format's own spelling of the request, byte for byte.
    EXPECT_EQ(box::RenderTraceEntry(entry), line);
    EXPECT_FALSE(entry.Failed()) << "a request of the ready box failed: " << line;
    ++requests;
  }
  EXPECT_GT(requests, 0u);
  std::vector<box::TraceEntry> all;
  std::string error;
  EXPECT_TRUE(box::ParseTrace(text_, &all, &error)) << error;
  EXPECT_EQ(all.size(), requests);
}

TEST_F(TraceFileTest, CommentsMarkThePhasesInOrder) {
  std::vector<std::string> comments;
  for (const Phase& p : phases_) comments.push_back(p.Comment);
  const std::vector<std::string> expected = {
      "# loader: the un-programmed box (variant 1, 1209:0003) is plugged in and vorskaboot "
      "programs it",
      "# working box: the programmed box returns and is enumerated",
      "# working box: SRB_INITIALIZE_DEVICE",
      "# working box: SRB_INITIALIZATION_COMPLETE",
      "# command: status",
      "# unplug: SRB_SURPRISE_REMOVAL, then SRB_UNINITIALIZE_DEVICE",
  };
  EXPECT_EQ(comments, expected);
}

TEST_F(TraceFileTest, LoaderPhaseIsTheWholeDownloadInOrder) {
  const Phase* loader = Find(
      "# loader: the un-programmed box (variant 1, 1209:0003) is plugged in and vorskaboot "
      "programs it");
  ASSERT_NE(loader, nullptr);
  box::UnprogrammedBoxConfig config;
  config.Variant = 1;
  const box::UnprogrammedBox unprogrammed(config);
  EXPECT_TRUE(Matches(loader->Lines, LoaderPhase(unprogrammed.DeviceDescriptorBytes())));
  // The boot protocol's hold, in the file's own words.
  ASSERT_GT(loader->Lines.size(), 3u);
  EXPECT_EQ(loader->Lines[2], "C 40 a0 7f92 0000 0001 : 01");
  EXPECT_EQ(loader->Lines[3], "C 40 a0 e600 0000 0001 : 01");
}

TEST_F(TraceFileTest, WorkingBoxIsEnumeratedThenBroughtUp) {
  const box::WorkingBox working(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High));
  const Phase* arrival = Find("# working box: the programmed box returns and is enumerated");
  ASSERT_NE(arrival, nullptr);
  EXPECT_TRUE(Matches(arrival->Lines, {DescriptorRead(working.DeviceDescriptorBytes())}));

  // Bring-up: the configuration is selected first, then chip command 0x23 and the board-code
  // query that starts the peripherals' set-up; control command 0x03 and the four picture
  // controls at their defaults come last.
  const Phase* init = Find("# working box: SRB_INITIALIZE_DEVICE");
  ASSERT_NE(init, nullptr);
  const std::vector<UCHAR>& configuration = working.ConfigurationBytes();
  const Script head = {
      "C 80 06 0200 0000 0209 :" + Bytes(configuration.data(), configuration.size()),
      "C 00 09 0001 0000 0000",
      "C 41 00 0000 0023 0000",
      "C c1 00 0000 0000 0002 : 03 10",
  };
  const Script tail = {
      "C c1 00 0000 0003 0000",
      "C 41 00 0021 0072 0002 : 0a 80",  // brightness 128
      "C 41 00 0021 0072 0002 : 0b 44",  // contrast 68
      "C 41 00 0021 0072 0002 : 0c 40",  // saturation 64
      "C 41 00 0021 0072 0002 : 0d 00",  // hue 0
  };
  ASSERT_GT(init->Lines.size(), head.size() + tail.size());
  EXPECT_TRUE(Matches(Script(init->Lines.begin(), init->Lines.begin() + head.size()), head));
  EXPECT_TRUE(Matches(Script(init->Lines.end() - static_cast<std::ptrdiff_t>(tail.size()),
                             init->Lines.end()),
                      tail));

  // Input detection: the signal is on the composite input, so one read of the decoder's
  // status register (0x1F of bus device 0x21, one vendor request) finds it locked, after the
  // input was selected and before the standard is applied once more.
  const Phase* complete = Find("# working box: SRB_INITIALIZATION_COMPLETE");
  ASSERT_NE(complete, nullptr);
  const std::string statusRead = "C c1 00 1f21 0061 0001";
  size_t reads = 0;
  size_t at = 0;
  for (size_t i = 0; i < complete->Lines.size(); ++i) {
    if (complete->Lines[i].rfind(statusRead, 0) != 0) continue;
    ++reads;
    at = i;
    box::TraceEntry answer;
    ASSERT_TRUE(box::ParseTraceLine(complete->Lines[i], &answer));
    ASSERT_EQ(answer.Data.size(), 1u) << complete->Lines[i];
    EXPECT_EQ(answer.Data[0] & 0x01, 0x01) << "the decoder is not locked";
  }
  EXPECT_EQ(reads, 1u);
  EXPECT_GT(at, 0u) << "the input was not selected before its status was read";
  EXPECT_GT(complete->Lines.size(), at + 1) << "the standard was not applied again";
}

TEST_F(TraceFileTest, NothingReachesTheBoxOnceItIsUnplugged) {
  const Phase* unplug = Find("# unplug: SRB_SURPRISE_REMOVAL, then SRB_UNINITIALIZE_DEVICE");
  ASSERT_NE(unplug, nullptr);
  EXPECT_TRUE(unplug->Lines.empty()) << unplug->Lines.front();
}

}  // namespace
