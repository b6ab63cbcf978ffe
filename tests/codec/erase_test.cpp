// The codec memory erase: its wire sequence with the shipped eraser, the poll limit, and the
// failure of each step (a failed erase reports the failure that ended it).
#include <gtest/gtest.h>

#include "functional/codec/microcode.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

// The records of the shipped eraser (data/microcode/c3mem617.txt) as they go out.
Script EraserRecords() {
  // A packed fill goes out as separate 8-byte bulk writes and a raw fill as one: both 0x11
  // commands announce 0x10 bytes, but the first is followed by two writes of 8 and the second by
  // one of 16. The final 0x0200 is a delay count of 2 with its high byte first.
  return {
      Out(0x10, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}), BulkOut(16),
      Out(0x10, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00}), BulkOut(1024),
      Out(0x11, {0x00, 0x00, 0x00, 0x10, 0x00}), BulkOut(8), BulkOut(8),
      Out(0x11, {0x00, 0x00, 0x00, 0x10, 0x01}), BulkOut(16),
      Out(0x12, {0x00, 0x00, 0x40, 0x01, 0x00}),
      NoData(0x13, 0x0200), BulkIn(2),
  };
}

// Polls differ just in the last of the four answer bytes, and an answer of zero is what ends the
// erase.
std::string Poll(UCHAR answer) { return Control(0xC1, 0, 0, 0x2D, 4, {0, 0, 0, answer}); }

class EraseTest : public CodecTest {};

TEST_F(EraseTest, FinishedAtTheThirdPoll) {
  // Three polls make the box answer 2, 1, 0, which is the countdown listed below.
  box_.Codec().SetErasePolls(3);
  EXPECT_EQ(EraseMemory(Device()), STATUS_SUCCESS);
  Script expected = {Chip(0x2C)};
  for (const std::string& line : EraserRecords()) expected.push_back(line);
  for (const std::string& line :
       {Chip(0x25), Control(0xC1, 7, 0x0000, 0x0140, 4, {0x00, 0x00, 0x00, 0x02}), Poll(2), Poll(1),
        Poll(0), Chip(0x23)})
    expected.push_back(line);
  // Compares the complete trace in order, so it also proves that a successful erase ends with 0x23
  // and sends no 0x28.
  EXPECT_TRUE(Traced(expected));
  EXPECT_EQ(Device()->EraseStatus, 0u);
  EXPECT_EQ(box_.Codec().Erases(), 1u);
  // The eraser's own records put bytes into chip memory on the way in, so an empty memory shows
  // that the erase took effect after the load.
  EXPECT_TRUE(box_.Codec().Memory().empty());
}

TEST_F(EraseTest, OnlyTheFirst150AnswersCanEndIt) {
  for (ULONG polls : {150u, 151u}) {
    box_.Codec().SetErasePolls(polls);
    Mark();
    const NTSTATUS status = EraseMemory(Device());
    const Script steps = TracedSteps();
    ULONG polled = 0;
    for (const std::string& s : steps) polled += s == "poll";
    // With 150 the last answer that counts reads 0. With 151 one more poll still goes out, which
    // is why the failing run traces 151 polls and not 150.
    if (polls == 150) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(polled, 150u);
    } else {
      // The 151st answer reads 0, but it comes too late.
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(polled, 151u);
      EXPECT_EQ(Script(steps.end() - 2, steps.end()), (Script{"chip:23", "chip:28"}));
    }
  }
}

TEST_F(EraseTest, APollThatNeverFinishesFailsAfter151Polls) {
  box_.Codec().SetErasePolls(box::EraseNeverEnds);
  EXPECT_EQ(EraseMemory(Device()), STATUS_UNSUCCESSFUL);
  Script expected = {"chip:2c", "load", "chip:25", "word"};
  // With the four steps before and the two after, the run has 157 steps; the six eraser records
  // count as a single "load" because neighbouring successful loads are merged.
  expected.insert(expected.end(), 151, "poll");
  expected.push_back("chip:23");
  expected.push_back("chip:28");
  EXPECT_EQ(TracedSteps(), expected);
  EXPECT_NE(Device()->EraseStatus, 0u);
}

TEST_F(EraseTest, AFailing2CGoesStraightTo28) {
  box_.ScriptFault(FailCommand(0x2C));
  EXPECT_EQ(EraseMemory(Device()), STATUS_UNSUCCESSFUL);
  // A "!" marks the step that failed. 0x23 appears in the runs where 0x2C succeeded and is left
  // out here.
  EXPECT_EQ(TracedSteps(), (Script{"chip:2c!", "chip:28"}));
  EXPECT_EQ(Device()->EraseStatus, 0u) << "EraseStatus is written only once 0x2C succeeded";
}

struct FailureCase {
  const char* Name;
  box::TransferFault Fault;
  Script Steps;
};

TEST_F(EraseTest, EachFailingStepEndsWith28AndReportsItsFailure) {
  // A failed 0x25 still lets the status word be read but skips the polls. The failing 0x12 is the
  // fifth of six eraser records: the first "load" stands for the four before it, the last for the
  // delay record after it, and 0x25 is then never sent.
  const FailureCase cases[] = {
      {"0x25", FailCommand(0x25), {"chip:2c", "load", "chip:25!", "word", "chip:23", "chip:28"}},
      {"second poll", FailCommand(0x2D, 2),
       {"chip:2c", "load", "chip:25", "word", "poll", "poll!", "chip:23", "chip:28"}},
      {"an eraser record", FailCommand(0x12),
       {"chip:2c", "load", "load!", "load", "chip:23", "chip:28"}},
  };
  for (const FailureCase& c : cases) {
    // Drops the previous case's fault, which could otherwise fire in this one.
    box_.ClearFaults();
    box_.ScriptFault(c.Fault);
    Mark();
    EXPECT_EQ(EraseMemory(Device()), STATUS_UNSUCCESSFUL) << c.Name;
    EXPECT_EQ(TracedSteps(), c.Steps) << c.Name;
  }
}

TEST_F(EraseTest, TheFailureIsReportedEvenWhen28Succeeds) {
  // 0x28 succeeds in every case above; here it fails too, and the erase still reports the
  // failure that ended it rather than the notification's.
  box_.Codec().SetErasePolls(box::EraseNeverEnds);
  box_.ScriptFault(FailCommand(0x28));
  EXPECT_EQ(EraseMemory(Device()), STATUS_UNSUCCESSFUL);
}

TEST_F(EraseTest, TheEraserComesFromSdramEraserOrTheDefault) {
  TempDriversDirectory directory;
  directory.CopyShipped("c3mem617.ux");
  UseDirectory(directory);

  ASSERT_EQ(store_.SetString(u"SDRAMEraser", u"missing.ux"), STATUS_SUCCESS);
  EXPECT_EQ(EraseMemory(Device()), STATUS_OBJECT_NAME_NOT_FOUND);
  // 0x2C has already gone out when the file turns out to be missing, so the closing 0x23 and 0x28
  // are still sent. The default eraser is present in the directory but does not stand in for a
  // configured file that is absent.
  EXPECT_EQ(TracedSteps(), (Script{"chip:2c", "chip:23", "chip:28"}));

  // Renaming takes the default name away, so the next erase can succeed only through the
  // configured name.
  std::filesystem::rename(directory.Path() + "/c3mem617.ux", directory.Path() + "/mine.ux");
  ASSERT_EQ(store_.SetString(u"SDRAMEraser", u"mine.ux"), STATUS_SUCCESS);
  Mark();
  EXPECT_EQ(EraseMemory(Device()), STATUS_SUCCESS);

  // A name that would leave the drivers directory is refused and the default is used.
  directory.CopyShipped("c3mem617.ux");
  ASSERT_EQ(store_.SetString(u"SDRAMEraser", u"..\\mine.ux"), STATUS_SUCCESS);
  Mark();
  EXPECT_EQ(EraseMemory(Device()), STATUS_SUCCESS);
  // mine.ux is still in the directory, so the failure after this removal proves that the refused
  // name led to the default file.
  std::filesystem::remove(directory.Path() + "/c3mem617.ux");
  Mark();
  EXPECT_EQ(EraseMemory(Device()), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
