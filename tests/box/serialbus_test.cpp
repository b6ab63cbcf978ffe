// The serial bus behind the firmware: the video input decoder's register pointer and computed
// status, the write-only output encoder, and addresses nobody answers.
#include <gtest/gtest.h>

#include "box/workingbox.h"
#include "tests/box/boxtest.h"

namespace {

using namespace boxtest;
using box::LineStandard;
using box::VideoSignalInput;
using box::WorkingBox;

constexpr USHORT BusRead = 0x71;
constexpr USHORT BusWrite = 0x72;
constexpr USHORT BusRegisterRead = 0x61;
constexpr USHORT Decoder = 0x21;
constexpr USHORT Encoder = 0x44;

TEST(WorkingBoxSerialBus, DecoderPointerIsSetByWritesAndAdvancedByReads) {
  WorkingBox b;
  // Registers 0x0A-0x0D in one write; the pointer ends after the last.
  ASSERT_EQ(Out(b, BusWrite, Decoder, {0x0A, 0x80, 0x44, 0x40, 0x00}).UrbStatus,
            USBD_STATUS_SUCCESS);
  EXPECT_EQ(b.Decoder().Pointer(), 0x0E);
  // A one-byte write moves the pointer and changes no register.
  Out(b, BusWrite, Decoder, {0x0B});
  EXPECT_EQ(b.Decoder().Registers()[0x0B], 0x44);
  EXPECT_EQ(In(b, BusRead, Decoder, 1).Data, std::vector<UCHAR>{0x44});
  EXPECT_EQ(In(b, BusRead, Decoder, 2).Data, (std::vector<UCHAR>{0x40, 0x00}));
  EXPECT_EQ(b.Decoder().Pointer(), 0x0E);
  // The combined register read leaves the pointer after the register it read.
  EXPECT_EQ(In(b, BusRegisterRead, 0x0A21, 1).Data, std::vector<UCHAR>{0x80});
  EXPECT_EQ(b.Decoder().Pointer(), 0x0B);
  // The pointer wraps after register 0xFF.
  Out(b, BusWrite, Decoder, {0xFF, 0x01, 0x02});
  EXPECT_EQ(b.Decoder().Registers()[0xFF], 0x01);
  EXPECT_EQ(b.Decoder().Registers()[0x00], 0x02);
  b.Reset();
  EXPECT_EQ(b.Decoder().Registers()[0x0A], 0x00);
}

struct StatusCase {
  const char* Name;
  VideoSignalInput Signal;
  LineStandard Lines;
  UCHAR InputMode, LumaControl;  // registers 0x02 and 0x09
  UCHAR Status;
};

TEST(WorkingBoxSerialBus, StatusRegisterFollowsTheSignalOnTheSelectedInput) {
  const StatusCase cases[] = {
      {"no signal", VideoSignalInput::None, LineStandard::Lines525, 0xC0, 0x0F, 0x00},
      {"composite 525", VideoSignalInput::Composite, LineStandard::Lines525, 0xC0, 0x0F, 0x21},
      {"composite 625", VideoSignalInput::Composite, LineStandard::Lines625, 0xC0, 0x0F, 0x01},
      {"composite, S-Video chosen", VideoSignalInput::Composite, LineStandard::Lines525, 0xC9,
       0x9F, 0x00},
      {"S-Video 625", VideoSignalInput::SVideo, LineStandard::Lines625, 0xC9, 0x9F, 0x01},
      {"S-Video, composite chosen", VideoSignalInput::SVideo, LineStandard::Lines525, 0xC0, 0x0F,
       0x00},
      {"S-Video, chroma not routed", VideoSignalInput::SVideo, LineStandard::Lines525, 0xC9, 0x0F,
       0x00},
      {"composite, playback mode", VideoSignalInput::Composite, LineStandard::Lines525, 0xC3, 0x0F,
       0x00},
  };
  for (const StatusCase& c : cases) {
    WorkingBox b;
    b.SetVideoSignal(c.Signal, c.Lines);
    Out(b, BusWrite, Decoder, {0x02, c.InputMode});
    Out(b, BusWrite, Decoder, {0x09, c.LumaControl});
    EXPECT_EQ(In(b, BusRegisterRead, 0x1F21, 1).Data, std::vector<UCHAR>{c.Status}) << c.Name;
    // Writes to the status register do not stick.
    Out(b, BusWrite, Decoder, {0x1F, 0xFF});
    Out(b, BusWrite, Decoder, {0x1F});
    EXPECT_EQ(In(b, BusRead, Decoder, 1).Data, std::vector<UCHAR>{c.Status}) << c.Name;
  }
}

TEST(WorkingBoxSerialBus, OutputEncoderTakesWritesAndFailsEveryRead) {
  WorkingBox b;
  ASSERT_EQ(Out(b, BusWrite, Encoder, {0x61, 0x15, 0x3F}).UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(b.OutputEncoder().Register(0x61), 0x15);
  EXPECT_EQ(b.OutputEncoder().Register(0x62), 0x3F);
  EXPECT_EQ(b.OutputEncoder().WriteCount(), 1u);
  EXPECT_EQ(In(b, BusRead, Encoder, 1).Result.UrbStatus, USBD_STATUS_STALL_PID);
  EXPECT_EQ(In(b, BusRegisterRead, 0x6144, 1).Result.UrbStatus, USBD_STATUS_STALL_PID);
}

TEST(WorkingBoxSerialBus, OtherAddressesFail) {
  WorkingBox b;
  for (USHORT address : {USHORT{0x00}, USHORT{0x20}, USHORT{0x22}, USHORT{0x43}, USHORT{0x45},
                         USHORT{0x121}}) {
    EXPECT_EQ(Out(b, BusWrite, address, {0x00, 0x01}).UrbStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(In(b, BusRead, address, 1).Result.UrbStatus, USBD_STATUS_STALL_PID);
  }
}

}  // namespace
