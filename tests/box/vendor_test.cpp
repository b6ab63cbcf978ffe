// The firmware's vendor protocol: every command's answer or refusal, and the state it touches.
#include <gtest/gtest.h>

#include "box/bulkpattern.h"
#include "box/workingbox.h"
#include "tests/box/boxtest.h"
#include "tests/support/boxtrace.h"

namespace {

using namespace boxtest;
using box::WorkingBox;

constexpr USBD_STATUS Ok = USBD_STATUS_SUCCESS;
constexpr USBD_STATUS Stall = USBD_STATUS_STALL_PID;

// One row is one vendor control transfer. Out is the payload sent with an OUT command and Answer
// the bytes expected back from an IN one. Answer is not compared for OUT rows, so a refused OUT
// command is checked by its status and its transferred count.
struct CommandCase {
  const char* Name;
  UCHAR Type, Request;
  USHORT Value, Index, Length;
  std::vector<UCHAR> Out;
  USBD_STATUS Status;
  std::vector<UCHAR> Answer;  // IN commands
};

// Codec command block of the constant-bit-rate kind: lead 1, N = 3.
const std::vector<UCHAR> CbrBlock = {0x01, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xA0, 0x0D, 0x00, 0x01, 0x00, 0x40, 0x16, 0x40};

// Takes the vector by value, so the shared CbrBlock stays intact and each row spoils one byte of
// its own copy. The index is not checked and must lie inside the vector.
std::vector<UCHAR> With(std::vector<UCHAR> v, size_t at, UCHAR value) {
  v[at] = value;
  return v;
}

// For request 0 the low byte of Index is the command code. The high byte can carry data: 0xA532 is
// command 0x32 with value 0xA5. In the bus register row, Value 0x1F21 holds the device address
// 0x21 in its low byte. "Block past memory" asks for 0x101 bytes at 0x00FFFF00, which would end
// one byte beyond 0x01000000.
const CommandCase Commands[] = {
    // clang-format off
    {"board code",              VendorIn,  0, 0,      0x0000, 2, {}, Ok, {0x03, 0x10}},
    {"board code cut short",    VendorIn,  0, 0,      0x0000, 1, {}, Ok, {0x03}},
    {"board code asked OUT",    VendorOut, 0, 0,      0x0000, 2, {0, 0}, Stall, {}},
    {"control 0x03 as OUT",     VendorOut, 0, 0,      0x0003, 0, {}, Ok, {}},
    {"control 0x03 as IN",      VendorIn,  0, 0,      0x0003, 0, {}, Ok, {}},
    {"control with data",       VendorOut, 0, 0,      0x0001, 1, {0}, Stall, {}},
    {"chip command 0x23",       VendorOut, 0, 0,      0x0023, 0, {}, Ok, {}},
    {"unknown chip command",    VendorOut, 0, 0,      0x0024, 0, {}, Stall, {}},
    {"unknown command",         VendorOut, 0, 0,      0x0099, 0, {}, Stall, {}},
    {"unknown request",         VendorOut, 5, 0,      0x0003, 0, {}, Stall, {}},
    {"device recipient",        0x40,      0, 0,      0x0003, 0, {}, Stall, {}},
    {"erase status",            VendorIn,  0, 0,      0x002D, 4, {}, Ok, {0, 0, 0, 0}},
    {"config read erased",      VendorIn,  0, 7,      0x0031, 1, {}, Ok, {0xFF}},
    {"config read past end",    VendorIn,  0, 256,    0x0031, 1, {}, Stall, {}},
    {"config write past end",   VendorOut, 0, 256,    0xA532, 0, {}, Stall, {}},
    {"bus register of 0x21",    VendorIn,  0, 0x1F21, 0x0061, 1, {}, Ok, {0x00}},
    {"bus register of 0x44",    VendorIn,  0, 0x0044, 0x0061, 1, {}, Stall, {}},
    {"bus read of 0x30",        VendorIn,  0, 0x0030, 0x0071, 1, {}, Stall, {}},
    {"bus read of none",        VendorIn,  0, 0x0021, 0x0071, 0, {}, Stall, {}},
    {"bus read of 256",         VendorIn,  0, 0x0021, 0x0071, 256, {}, Stall, {}},
    {"bus write of 0x44",       VendorOut, 0, 0x0044, 0x0072, 2, {0x3A, 0x13}, Ok, {}},
    {"bus write of 0x22",       VendorOut, 0, 0x0022, 0x0072, 2, {0x00, 0x01}, Stall, {}},
    {"L3 status address",       VendorIn,  0, 0x16,   0x0080, 0, {}, Ok, {}},
    {"L3 unknown address",      VendorIn,  0, 0x15,   0x0080, 0, {}, Stall, {}},
    {"L3 separator",            VendorIn,  0, 0,      0x0082, 0, {}, Ok, {}},
    {"delay",                   VendorOut, 0, 0x2C01, 0x0013, 0, {}, Ok, {}},
    {"block header short",      VendorOut, 0, 0,      0x0010, 7, std::vector<UCHAR>(7), Stall, {}},
    {"block past memory",       VendorOut, 0, 0,      0x0010, 8, {0x00, 0xFF, 0xFF, 0x00, 0, 0, 1, 1}, Stall, {}},
    {"fill packing mode 2",     VendorOut, 0, 0,      0x0011, 5, {0, 0, 0, 8, 2}, Stall, {}},
    {"byte record",             VendorOut, 0, 0,      0x0012, 5, {0, 0, 0x40, 0x01, 0x00}, Ok, {}},
    {"codec block",             VendorOut, 0, 0,      0x0020, 17, CbrBlock, Ok, {}},
    {"codec block lead 2",      VendorOut, 0, 0,      0x0020, 17, With(CbrBlock, 0, 2), Stall, {}},
    {"codec block count 4",     VendorOut, 0, 0,      0x0020, 17, With(CbrBlock, 4, 4), Stall, {}},
    {"codec block count huge",  VendorOut, 0, 0,      0x0020, 17, With(CbrBlock, 1, 0x40), Stall, {}},
    {"codec block header only", VendorOut, 0, 0,      0x0020, 4, {1, 0, 0, 0}, Stall, {}},
    {"codec block empty",       VendorOut, 0, 0,      0x0020, 5, {0, 0, 0, 0, 0}, Ok, {}},
    {"chip word",               VendorIn,  7, 0x0000, 0x0140, 4, {}, Ok, {0, 0, 0, 0}},
    {"chip word past memory",   VendorIn,  7, 0xFFFF, 0xFFFF, 4, {}, Stall, {}},
    {"chip word asked OUT",     VendorOut, 7, 0x0000, 0x0140, 4, {0, 0, 0, 0}, Stall, {}},
    // clang-format on
};

TEST(WorkingBoxVendorCommands, AnswersAndRefusals) {
  for (const CommandCase& c : Commands) {
    // A fresh box for each row keeps the rows independent of their order and lets the counter
    // check below expect exactly 1 or 0.
    WorkingBox b;
    Reply r = Control(b, c.Type, c.Request, c.Value, c.Index, c.Length, c.Out);
    EXPECT_EQ(r.Result.UrbStatus, c.Status) << c.Name;
    EXPECT_EQ(r.Result.IrpStatus, c.Status == Ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << c.Name;
    if (c.Type & 0x80) {
      EXPECT_EQ(r.Data, c.Answer) << c.Name;
    }
    // A refusal moves nothing. An accepted IN command moves as many bytes as it answers, an
    // accepted OUT command its whole Length: 1 for the board code cut short, 17 for the codec
    // block.
    const size_t moved = c.Status != Ok ? 0 : (c.Type & 0x80) ? c.Answer.size() : c.Length;
    EXPECT_EQ(r.Result.Transferred, moved) << c.Name;
    // A refused command changes nothing the firmware counts.
    const UCHAR code = static_cast<UCHAR>(c.Index & 0xFF);
    // Only request 0 carries a command code in Index. For request 7 the same field is part of a
    // chip address, so its low byte would pick an unrelated counter.
    if (c.Request == 0) {
      EXPECT_EQ(b.Counters().Commands[code], c.Status == Ok ? 1u : 0u) << c.Name;
    }
  }
}

TEST(WorkingBoxVendorCommands, BoardCodeAnswerIsASetting) {
  WorkingBox b(box::WorkingBoxConfig().WithBoardCode(0x0003));
  EXPECT_EQ(In(b, 0x00, 0, 2).Data, (std::vector<UCHAR>{0x03, 0x00}));
  // Takes effect on the next query without a reset. The code travels low byte first, so 0x0104 is
  // answered as 04 01, while the log keeps the earlier answer as it was given.
  b.SetBoardCodeAnswer(0x0104);
  EXPECT_EQ(In(b, 0x00, 0, 2).Data, (std::vector<UCHAR>{0x04, 0x01}));
  EXPECT_TRUE(box::TraceMatches(b, {"C c1 00 0000 0000 0002 : 03 00",
                                    "C c1 00 0000 0000 0002 : 04 01"}));
}

TEST(WorkingBoxVendorCommands, ControlAndChipCommandsAreCounted) {
  WorkingBox b;
  Out(b, 0x0001);
  Out(b, 0x0003);
  Out(b, 0x0023);
  Out(b, 0x002C);
  Out(b, 0x002C);
  // The chip commands 0x23 and 0x2C sent after it do not replace the last control command; they
  // are tracked by the codec instead.
  EXPECT_EQ(b.Counters().LastControlCommand, 0x03);
  EXPECT_EQ(b.Counters().Commands[0x01], 1u);
  EXPECT_EQ(b.Codec().ChipCommandCount(0x2C), 2u);
  EXPECT_EQ(b.Codec().LastChipCommand(), 0x2C);
  b.Reset();
  EXPECT_EQ(b.Counters().Commands[0x01], 0u);
  EXPECT_EQ(b.Codec().ChipCommandCount(0x2C), 0u);
}

TEST(WorkingBoxVendorCommands, ConfigMemoryWriteCarriesTheValueInTheIndex) {
  WorkingBox b;
  // Command 0x32 stores the high byte of the index, 0xA5, in the cell named by wValue, 7. Cell 8
  // must still read as erased, 0xFF.
  ASSERT_EQ(Out(b, 0xA532, 0x0007).UrbStatus, Ok);
  EXPECT_EQ(b.ConfigMemory(7), 0xA5);
  EXPECT_EQ(In(b, 0x0031, 7, 1).Data, std::vector<UCHAR>{0xA5});
  EXPECT_EQ(In(b, 0x0031, 8, 1).Data, std::vector<UCHAR>{0xFF});
  b.Reset();  // non-volatile
  EXPECT_EQ(b.ConfigMemory(7), 0xA5);
}

TEST(WorkingBoxVendorCommands, EraseStatusWordIsBigEndian) {
  WorkingBox b;
  // Each byte differs, so a swapped order would show. The board code, in contrast, goes out low
  // byte first.
  b.Codec().SetEraseStatusWord(0x55AA0102);
  EXPECT_EQ(In(b, 0x002D, 0, 4).Data, (std::vector<UCHAR>{0x55, 0xAA, 0x01, 0x02}));
}

// These tests use the bulk pipes, which a USB device offers only once it is configured. A failed
// assertion in SetUp keeps the test body from running.
class WorkingBoxMicrocode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Configure(b).UrbStatus, Ok); }
  WorkingBox b;
};

TEST_F(WorkingBoxMicrocode, BlockRecordTakesItsDataFromBulkOut) {
  // The header is two big-endian words: address 0x00400000, then length 0x00000100, or 256 bytes.
  ASSERT_EQ(Out(b, 0x0010, 0, {0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}).UrbStatus, Ok);
  EXPECT_TRUE(b.Codec().LoadPending());
  std::vector<UCHAR> data(256);
  // Since 3 is odd, the 256 values modulo 256 are all different, so a lost, repeated or misplaced
  // byte changes the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 3 + 1);
  // Two transfers, then stream data the load does not take.
  ASSERT_EQ(BulkOut(b, {data.begin(), data.begin() + 100}).Transferred, 100u);
  // 100 + 156 reaches the announced 256, which ends the load.
  ASSERT_EQ(BulkOut(b, {data.begin() + 100, data.end()}).Transferred, 156u);
  EXPECT_FALSE(b.Codec().LoadPending());
  BulkOut(b, {0x77, 0x77});

  EXPECT_EQ(b.Codec().ReadMemory(0x00400000, 256), data);
  EXPECT_FALSE(b.Codec().IsWritten(0x00400000 + 256));
  ASSERT_EQ(b.Codec().Memory().size(), 1u);
  ASSERT_EQ(b.Codec().Records().size(), 1u);
  EXPECT_EQ(b.Codec().Records()[0].Address, 0x00400000u);
  EXPECT_EQ(b.Codec().Records()[0].Received, 256u);
  // The endpoint counts what it received, wherever it went: 256 bytes of load plus the 2 of stream
  // data.
  EXPECT_EQ(b.BulkOutReceived(box::BoxBulkOutEndpoint), 258u);
  // The chip word read gives the first word as memory holds it.
  EXPECT_EQ(In(b, 0x0000, 0x4000, 4, 7).Data, (std::vector<UCHAR>{1, 4, 7, 10}));
}

TEST_F(WorkingBoxMicrocode, FillEntriesStoreWordsAtTheirAlignedAddress) {
  // Packed group 00 00 10 02 AB, expanded by the driver: the byte in lane 2.
  ASSERT_EQ(Out(b, 0x0011, 0, {0, 0, 0, 16, 0}).UrbStatus, Ok);
  // Each 8-byte entry is a big-endian address and a word. Address 0x1002 is rounded down to
  // 0x1000, which puts AB at 0x1002; the announced 16 bytes hold exactly two entries.
  BulkOut(b, {0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0xAB, 0x00});
  BulkOut(b, {0x00, 0x00, 0x10, 0x04, 0x11, 0x00, 0x00, 0x00});
  EXPECT_EQ(b.Codec().ReadMemory(0x1000, 8),
            (std::vector<UCHAR>{0x00, 0x00, 0xAB, 0x00, 0x11, 0x00, 0x00, 0x00}));
  // A raw fill in one transfer; an entry cut off by the fill length is dropped.
  ASSERT_EQ(Out(b, 0x0011, 0, {0, 0, 0, 12, 1}).UrbStatus, Ok);
  // Of the 12 bytes, 8 make a full entry for 0x2000. The other 4 are only the address 0x3000 with
  // no word, so they are counted as discarded, and the load still ends.
  BulkOut(b, {0x00, 0x00, 0x20, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x30, 0x00});
  EXPECT_EQ(b.Codec().ReadMemory(0x2000, 4), (std::vector<UCHAR>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_FALSE(b.Codec().IsWritten(0x3000));
  EXPECT_EQ(b.Codec().DiscardedFillBytes(), 4u);
  EXPECT_FALSE(b.Codec().LoadPending());
}

TEST_F(WorkingBoxMicrocode, ByteRecordsMergeWithNeighbouringRanges) {
  Out(b, 0x0012, 0, {0, 0, 0x40, 0x01, 0x07});
  Out(b, 0x0012, 0, {0, 0, 0x40, 0x03, 0x09});
  // The first two records leave a gap at 0x4002. Filling it must join both neighbours into one
  // range starting at 0x4001.
  Out(b, 0x0012, 0, {0, 0, 0x40, 0x02, 0x08});
  ASSERT_EQ(b.Codec().Memory().size(), 1u);
  EXPECT_EQ(b.Codec().Memory().begin()->first, 0x4001u);
  // The chip address is wValue then wIndex, each low byte first: 0x0000 and 0x0140 give 00 00 40
  // 01, or 0x4001. The fourth byte, at 0x4004, was never written and reads as 0.
  EXPECT_EQ(In(b, 0x0140, 0x0000, 4, 7).Data, (std::vector<UCHAR>{0x07, 0x08, 0x09, 0x00}));
}

TEST_F(WorkingBoxMicrocode, DelayIsAcknowledgedOnBulkInBeforeStreamData) {
  // Count 300 rides high byte first: wValue 0x2C01.
  ASSERT_EQ(Out(b, 0x0013, 0x2C01).UrbStatus, Ok);
  // The acknowledgement returns the count high byte first: 01 2C is 0x012C, or 300.
  Reply ack = BulkIn(b, 2);
  EXPECT_EQ(ack.Data, (std::vector<UCHAR>{0x01, 0x2C}));
  EXPECT_EQ(b.Codec().DelayTotal(), 300u);
  // The stream pattern starts at position 0 and only these 4 bytes count as delivered, so the
  // acknowledgement must not use up any of the stream.
  Reply stream = BulkIn(b, 4);
  EXPECT_TRUE(box::CheckBulkPattern(0, stream.Data.data(), 4));
  EXPECT_EQ(b.BulkInDelivered(box::BoxBulkInEndpoint), 4u);
}

TEST_F(WorkingBoxMicrocode, ResetForgetsTheChipMemory) {
  Out(b, 0x0012, 0, {0, 0, 0x40, 0x01, 0x07});
  Out(b, 0x0020, 0, CbrBlock);
  EXPECT_EQ(b.Codec().CommandBlocks().size(), 1u);
  // Unlike the configuration memory, chip memory and received command blocks do not survive a
  // reset.
  b.Reset();
  EXPECT_TRUE(b.Codec().Memory().empty());
  EXPECT_TRUE(b.Codec().CommandBlocks().empty());
}

struct L3Case {
  const char* Name;
  std::vector<std::pair<UCHAR, USHORT>> Commands;  // code, wValue
  UCHAR Status, Volume;
  bool Muted;
  UCHAR Power;
  ULONG Ignored;
};

// Code 0x80 selects an address and 0x81 sends a data byte to it. After 0x16 the byte is the
// status; after 0x14 its upper bits choose the field: 0x31 sets the volume, 0x84 mutes, 0x80
// unmutes and 0xC3 sets power to 3.
TEST(WorkingBoxAudioCodec, L3CommandsDecodeIntoTheCodecState) {
  const L3Case cases[] = {
      {"start-up",
       {{0x80, 0x16}, {0x81, 0x21}, {0x80, 0x14}, {0x81, 0x00}, {0x82, 0}, {0x81, 0x80},
        {0x82, 0}, {0x81, 0xC3}},
       0x21, 0x00, false, 0x03, 0},
      {"volume -50 dB", {{0x80, 0x14}, {0x81, 0x31}}, 0, 0x31, false, 0, 0},
      {"mute", {{0x80, 0x14}, {0x81, 0x84}}, 0, 0, true, 0, 0},
      {"mute then unmute", {{0x80, 0x14}, {0x81, 0x84}, {0x81, 0x80}}, 0, 0, false, 0, 0},
      {"data before any address", {{0x81, 0x84}}, 0, 0, false, 0, 1},
  };
  for (const L3Case& c : cases) {
    WorkingBox b;
    // The box accepts a data byte even when no address was selected, so the last case shows only
    // in IgnoredBytes, not in the transfer's status.
    for (auto [code, value] : c.Commands)
      ASSERT_EQ(In(b, code, value, 0).Result.UrbStatus, Ok) << c.Name;
    const box::AudioCodecState& s = b.Audio().State();
    EXPECT_EQ(s.Status, c.Status) << c.Name;
    EXPECT_EQ(s.Volume(), c.Volume) << c.Name;
    EXPECT_EQ(s.Muted(), c.Muted) << c.Name;
    EXPECT_EQ(s.Power(), c.Power) << c.Name;
    EXPECT_EQ(s.IgnoredBytes, c.Ignored) << c.Name;
  }
}

}  // namespace
