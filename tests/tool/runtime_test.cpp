// The box runtime: a box that stays attached while clients come and go. What one client sets
// holds for the next (the box is not unplugged between them), a client that goes away with a
// running stream leaves the pin free and nothing behind, and the clients' exclusive brackets
// exclude each other; the service's session on it takes only sealed buffer memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/tool/toolrun.h"
#include "tools/cli.h"
#include "tools/controls.h"
#include "tools/service.h"
#include "tools/session.h"

namespace {

using tooltest::ScratchDir;
using vorska::BoxClient;
using vorska::BoxRuntime;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.DriversDirectory = VORSKA_DRIVERS_DIR;
    options_.RegistryFile = scratch_ / "key.reg";
    options_.VirtualTime = true;
  }

  vorska::ControlValue Read(BoxClient& client, const char* name) {
    vorska::ControlValue value;
    EXPECT_EQ(vorska::ReadControl(client, *vorska::FindControl(name), &value), STATUS_SUCCESS);
    return value;
  }

  void Write(BoxClient& client, const char* name, const std::string& text) {
    const vorska::ControlDef& control = *vorska::FindControl(name);
    vorska::ControlAssignment a{};
    std::string why;
    ASSERT_TRUE(vorska::ParseControlValue(control, text, &a.Value, &why)) << why;
    a.Control = &control;
    a.Text = text;
    EXPECT_EQ(vorska::WriteControl(client, a), STATUS_SUCCESS);
  }

  ScratchDir scratch_;
  vorska::SessionOptions options_;
};

TEST_F(RuntimeTest, WhatOneClientSetsHoldsForTheNext) {
  BoxRuntime runtime(options_);
  vorska::BoxStatus status;
  vorska::SessionError error;
  ASSERT_EQ(runtime.Start(&status, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
  EXPECT_EQ(status.Variant, 1);
  EXPECT_NE(status.WorkingVendorId, 0);
  {
    auto first = runtime.NewClient();
    ASSERT_NE(first, nullptr);
    // Mute lives in the driver only while the device is up.
    Write(*first, "mute", "on");
    Write(*first, "brightness", "200");
  }
  {
    auto second = runtime.NewClient();
    EXPECT_EQ(Read(*second, "mute").Number, 1);
    EXPECT_EQ(Read(*second, "brightness").Number, 200);
    vorska::BoxStatus arrival;
    second->ArrivalStatus(&arrival);
    EXPECT_EQ(arrival.WorkingVendorId, status.WorkingVendorId);
    EXPECT_EQ(arrival.DownloadBytes, status.DownloadBytes);
  }
  EXPECT_EQ(runtime.Stop(STATUS_SUCCESS, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
  EXPECT_FALSE(runtime.Attached());
  EXPECT_EQ(runtime.NewClient(), nullptr);
  EXPECT_NE(tooltest::ReadFile(scratch_ / "key.reg").find("\"Brightness\"=dword:000000c8"), std::string::npos);
}

TEST_F(RuntimeTest, AClientGoneMidCaptureLeavesThePinFreeAndNothingBehind) {
  BoxRuntime runtime(options_);
  vorska::BoxStatus status;
  vorska::SessionError error;
  ASSERT_EQ(runtime.Start(&status, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
  auto open = [&](BoxClient& client, vorska::StreamHandle* stream) {
    std::vector<UCHAR> format;
    // The range of the default mode (MPEG-2).
    NTSTATUS result = STATUS_NO_MATCH;
    for (const vorska::DataRange& range : client.Ranges(vorska::CapturePin))
      if (range.Header().SubFormat == KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2)
        result = client.Intersect(vorska::CapturePin, range, &format);
    if (NT_SUCCESS(result)) result = client.Open(vorska::CapturePin, format, stream);
    return result;
  };
  {
    auto capturing = runtime.NewClient();
    vorska::StreamHandle stream;
    ASSERT_EQ(open(*capturing, &stream), STATUS_SUCCESS);
    ASSERT_EQ(capturing->SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(capturing->SetState(stream, KSSTATE_RUN), STATUS_SUCCESS);
    std::unique_ptr<vorska::DataBuffer> buffer = capturing->NewBuffer(stream, 64 * 1024);
    capturing->SendRead(buffer.get());
    // The client goes away with its stream running and its read outstanding: the stop
    // completes the read before the buffer goes.
    capturing->CloseAll();
    ULONG bytes = 0;
    (void)capturing->Wait(buffer.get(), &bytes);  // complete already: returns at once
  }
  auto next = runtime.NewClient();
  vorska::StreamHandle stream;
  EXPECT_EQ(open(*next, &stream), STATUS_SUCCESS);
  EXPECT_EQ(next->Close(&stream), STATUS_SUCCESS);
  next.reset();
  EXPECT_EQ(runtime.Stop(STATUS_SUCCESS, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
}

TEST_F(RuntimeTest, BracketsOfTwoClientsDoNotInterleave) {
  BoxRuntime runtime(options_);
  vorska::BoxStatus status;
  vorska::SessionError error;
  ASSERT_EQ(runtime.Start(&status, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
  auto a = runtime.NewClient();
  auto b = runtime.NewClient();
  a->BeginExclusive();
  a->BeginExclusive();  // nested: counted
  std::atomic<bool> entered{false};
  std::thread other([&] {
    vorska::ExclusiveScope scope(*b);
    entered = true;
  });
  a->EndExclusive();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);  // a still holds the outer bracket
  a->EndExclusive();
  other.join();
  EXPECT_TRUE(entered);
  a.reset();
  b.reset();
  EXPECT_EQ(runtime.Stop(STATUS_SUCCESS, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
}

}  // namespace

// The service's session on the same runtime, fed messages as a client's connection brings
// them: a buffer's memory is taken only sealed against shrinking (memory the client could
// shrink under the driver would fault the service).
namespace {

std::vector<UCHAR> Message(vorska::wire::Writer& writer) { return writer.Bytes(); }

NTSTATUS ReplyStatus(const std::vector<UCHAR>& reply, std::string* text) {
  vorska::wire::Reader in(reply.data(), reply.size());
  vorska::wire::MessageHeader header{};
  in.Header(&header);
  const auto status = static_cast<NTSTATUS>(in.U32());
  *text = in.Text();
  return status;
}

int Memory(ULONG size, unsigned seals) {
  const int fd = ::memfd_create("test-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

}  // namespace

TEST_F(RuntimeTest, TheServiceTakesABuffersMemoryOnlySealed) {
  using vorska::wire::Op;
  BoxRuntime runtime(options_);
  vorska::BoxStatus status;
  vorska::SessionError error;
  ASSERT_EQ(runtime.Start(&status, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
  std::vector<UCHAR> format;
  {
    auto local = runtime.NewClient();
    for (const vorska::DataRange& range : local->Ranges(vorska::CapturePin)) {
      if (range.Header().SubFormat == KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2) {
        ASSERT_EQ(local->Intersect(vorska::CapturePin, range, &format), STATUS_SUCCESS);
      }
    }
  }
  vorska::ServiceState state("/test/box0.sock");
  {
    vorska::ServiceSession session(runtime, state, 1);
    std::vector<UCHAR> reply;
    std::string text;
    int passFd = -1;
    vorska::wire::Writer hello(Op::Hello, 1, false);
    hello.U16(vorska::wire::ProtocolVersion);
    hello.U32(1);
    ASSERT_TRUE(session.Handle(Message(hello), &reply, &passFd));
    vorska::wire::Writer open(Op::Open, 2, false);
    open.U32(vorska::CapturePin);
    open.Blob(format);
    ASSERT_TRUE(session.Handle(Message(open), &reply, &passFd));
    ASSERT_EQ(ReplyStatus(reply, &text), STATUS_SUCCESS) << text;
    ASSERT_GE(passFd, 0);  // the stream's data socket
    struct Case {
      const char* Name;
      ULONG Size;     // the registration's
      ULONG Memory;   // the memfd's
      unsigned Seals;
      NTSTATUS Status;
    };
    const Case cases[] = {
        {"unsealed", 65536, 65536, 0, STATUS_INVALID_PARAMETER},
        {"smaller than named", 65536, 4096, F_SEAL_SHRINK, STATUS_INVALID_PARAMETER},
        {"too large", vorska::wire::MaxDataBuffer + 1, 4096, F_SEAL_SHRINK,
         STATUS_INVALID_PARAMETER},
        {"sealed", 65536, 65536, F_SEAL_SHRINK | F_SEAL_GROW, STATUS_SUCCESS},
    };
    ULONG id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      vorska::wire::Writer add(Op::Buffer, 3 + id, false);
      add.U32(1);
      add.U32(++id);
      add.U32(c.Size);
      int none = -1;
      EXPECT_TRUE(session.Handle(Message(add), &reply, &none, Memory(c.Memory, c.Seals)));
      EXPECT_EQ(ReplyStatus(reply, &text), c.Status) << text;
    }
    ::close(passFd);
  }  // the session's end closes the stream
  EXPECT_EQ(runtime.Stop(STATUS_SUCCESS, &error), STATUS_SUCCESS) << vorska::ErrorLine(error);
}
