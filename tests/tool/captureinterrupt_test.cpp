// An interrupt ends a capture whose read the box no longer answers: the capture loop does not
// wait for that read before it looks at the interrupt; the stop ends the read (the driver's
// bounded stop aborts it) and the file keeps every byte received before it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "tests/streams/streams_fixture.h"
#include "tests/tool/toolrun.h"
#include "tools/console.h"
#include "tools/ksclient.h"
#include "tools/signals.h"
#include "tools/streaming.h"

namespace {

using namespace std::chrono_literals;

class CaptureInterruptTest : public streams_test::StreamTest {
 protected:
  void TearDown() override {
    vorska::ClearStopRequest();
    StreamTest::TearDown();
  }
  tooltest::ScratchDir scratch_;
};

TEST_P(CaptureInterruptTest, EndsACaptureWhoseReadTheBoxNoLongerAnswers) {
  Start();
  // Some stages of reads, then one that moves 4096 bytes and is never answered again.
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).At(20).Move(4096).Hang());
  vorska::HostClient client(Host(), nullptr);
  vorska::OutputFile output;
  std::string why;
  const std::string file = scratch_ / "hung.mpg";
  ASSERT_EQ(output.Prepare(file, false, &why), STATUS_SUCCESS) << why;
  std::ostringstream err;
  vorska::Console console(err, false);
  vorska::CaptureSummary summary;
  vorska::SessionError error;
  auto capture = std::async(std::launch::async, [&] {
    return vorska::RunCapture(client, {}, output, console, &summary, &error);
  });
  // The interrupt comes once the box holds the read: the stages before it are through (the
  // trace is the one view of the box that may be read while it works).
  ASSERT_TRUE(streams_test::Eventually([&] {
    size_t stages = 0;
    for (const box::TraceEntry& entry : Box().Trace())
      stages += entry.Kind == box::TraceKind::Bulk && entry.Endpoint == box::BoxBulkInEndpoint;
    return stages >= 19;
  }));
  std::this_thread::sleep_for(200ms);
  vorska::RequestStop(SIGINT);
  ASSERT_EQ(capture.wait_for(30s), std::future_status::ready) << "the interrupt was not taken";
  EXPECT_EQ(capture.get(), STATUS_SUCCESS) << error.What;
  EXPECT_EQ(summary.End, vorska::CaptureEnd::Interrupt);
  EXPECT_EQ(summary.Bytes, tooltest::ReadFile(file).size());
  EXPECT_GT(summary.Buffers, 0u);
  EXPECT_GT(summary.Bytes, 0u);
}

INSTANTIATE_OVER_COMPLETION_MODES(CaptureInterruptTest);

}  // namespace
