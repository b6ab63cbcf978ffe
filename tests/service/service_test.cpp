// vorska serve end to end: a service on the simulated box (virtual time) and its clients as
// other processes. The box stays up between clients, a set during a capture shows in that
// capture's pictures, parallel sets lose nothing, a second capture is refused naming the
// first, a client killed mid-capture or a service stopped with a client attached ends
// cleanly, and the socket keeps other users and malformed messages out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mpegprobe.h"
#include "tests/tool/toolrun.h"
#include "tools/wire.h"

namespace {

using tooltest::BackgroundTool;
using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

double MeanOf(const std::vector<double>& values, size_t from, size_t count) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < values.size() && n < count; ++i, ++n) sum += values[i];
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

std::vector<UCHAR> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = scratch_ / "run/box0.sock";
    registry_ = scratch_ / "key.reg";
    service_ = std::make_unique<BackgroundTool>(
        std::vector<std::string>{"--virtual-time", "--registry", registry_, "serve", "--socket",
                                 socket_},
        scratch_ / "serve.out");
    // Ready once the socket is there (it is bound after the bring-up).
    for (int waited = 0; waited < 20000 && !std::filesystem::exists(socket_); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(socket_)) << "the service did not come up";
  }

  void TearDown() override {
    if (service_ != nullptr && service_->Pid() > 0) {
      service_->Signal(SIGTERM);
      const ToolRun end = service_->Wait();
      EXPECT_EQ(end.Exit, 0) << end.Err;
    }
  }

  ToolRun Client(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", socket_});
    return RunTool(args);
  }
  std::unique_ptr<BackgroundTool> Capture(const std::string& file) {
    return std::make_unique<BackgroundTool>(
        std::vector<std::string>{"--socket", socket_, "capture", "-o", file}, "");
  }

  ScratchDir scratch_;
  std::string socket_;
  std::string registry_;
  std::unique_ptr<BackgroundTool> service_;
};

TEST_F(ServiceTest, CommandsFromOtherProcessesFindTheBoxUp) {
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((scratch_ / "run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ToolRun run = Client({"status"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const std::map<std::string, std::string> rows = tooltest::StatusRows(run.Out);
  EXPECT_EQ(rows.at("working box"), "1209:0002, release 0100");
  EXPECT_EQ(rows.at("answered by").rfind("service at " + socket_ + " (PID " +
                                             std::to_string(service_->Pid()) + ", up ",
                                         0),
            0u)
      << rows.at("answered by");
  // Mute lives in the driver only while the box is up: a later client finds it.
  run = Client({"set", "mute=on"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  run = Client({"get", "mute"});
  EXPECT_EQ(run.Out, "mute: on\n") << run.Err;
  run = Client({"status", "--json"});
  std::map<std::string, std::string> leaves;
  ASSERT_TRUE(tooltest::FlattenJson(run.Out, &leaves)) << run.Out;
  EXPECT_EQ(leaves.at("service.socket"), "\"" + socket_ + "\"");
  EXPECT_EQ(leaves.at("service.pid"), std::to_string(service_->Pid()));
  // Options that make a box of the command's own do not go with --socket.
  run = Client({"--registry", registry_, "get", "mute"});
  EXPECT_EQ(run.Exit, 2);
  EXPECT_NE(run.Err.find("option --registry describes a box of the command's own"),
            std::string::npos)
      << run.Err;
}

TEST_F(ServiceTest, ASetDuringACaptureShowsInItsPicturesAndASecondCaptureIsRefused) {
  const std::string file = scratch_ / "cap.mpg";
  std::unique_ptr<BackgroundTool> capture = Capture(file);
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 600000, 20000));
  ToolRun run = Client({"set", "brightness=230"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const ToolRun second = Client({"capture", "-o", scratch_ / "second.mpg"});
  EXPECT_EQ(second.Exit, 1);
  EXPECT_NE(second.Err.find("busy: a capture is running (client PID " +
                            std::to_string(capture->Pid()) + ")"),
            std::string::npos)
      << second.Err;
  const size_t after = std::filesystem::file_size(file);
  ASSERT_TRUE(tooltest::WaitForFileSize(file, after + 1500000, 20000));
  capture->Signal(SIGINT);
  run = capture->Wait();
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_NE(run.Err.find("(interrupted)"), std::string::npos) << run.Err;

  const std::string bytes = ReadFile(file);
  const test_support::Probe probe = test_support::ProbeMpeg(Bytes(bytes));
  ASSERT_TRUE(probe.Opened);
  EXPECT_EQ(probe.Format, "mpeg");
  EXPECT_LE(probe.Errors, 1);  // the picture the interrupt cut off
  ASSERT_GT(probe.MeanLuma.size(), 40u);
  const double before = MeanOf(probe.MeanLuma, 0, 10);
  const double later = MeanOf(probe.MeanLuma, probe.MeanLuma.size() - 10, 10);
  EXPECT_GT(later, before + 30) << "before " << before << ", after " << later;
}

TEST_F(ServiceTest, ParallelSetsDuringACaptureLoseNothing) {
  const std::string file = scratch_ / "cap.mpg";
  std::unique_ptr<BackgroundTool> capture = Capture(file);
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 200000, 20000));
  // Twenty clients at once, four for each control, each with a value of its own (sharpness
  // takes 1..15).
  const char* controls[] = {"brightness", "contrast", "saturation", "hue", "sharpness"};
  std::vector<std::unique_ptr<BackgroundTool>> setters;
  for (int i = 0; i < 20; ++i)
    setters.push_back(std::make_unique<BackgroundTool>(
        std::vector<std::string>{"--socket", socket_, "set",
                                 std::string(controls[i % 5]) + "=" +
                                     std::to_string(2 + i / 5 * 3 + i % 5)},
        scratch_ / ("set" + std::to_string(i))));
  for (auto& setter : setters) {
    const ToolRun run = setter->Wait();
    EXPECT_EQ(run.Exit, 0) << run.Err;
  }
  capture->Signal(SIGINT);
  EXPECT_EQ(capture->Wait().Exit, 0);

  ToolRun run = Client({"--json", "get", "brightness", "contrast", "saturation", "hue",
                        "sharpness"});
  std::map<std::string, std::string> values;
  ASSERT_TRUE(tooltest::FlattenJson(run.Out, &values)) << run.Out;
  const std::string key = ReadFile(registry_);
  const char* names[] = {"Brightness", "Contrast", "Saturation", "Hue", "Sharpness"};
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(controls[c]);
    const int value = std::stoi(values.at(controls[c]));
    EXPECT_TRUE(value == 2 + c || value == 5 + c || value == 8 + c || value == 11 + c) << value;
    // The service is the settings file's one writer: the file holds what the driver holds
    // (the driver keeps no sharpness there).
    if (c == 4) continue;
    char line[64];
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x", names[c], value);
    EXPECT_NE(key.find(line), std::string::npos) << line << "\n" << key;
  }
}

TEST_F(ServiceTest, AClientKilledMidCaptureFreesThePinAndTheServiceGoesOn) {
  const std::string file = scratch_ / "killed.mpg";
  std::unique_ptr<BackgroundTool> capture = Capture(file);
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 300000, 20000));
  capture->Signal(SIGKILL);
  EXPECT_EQ(capture->WaitForSignalEnd(), SIGKILL);

  const std::string next = scratch_ / "next.mpg";
  ToolRun run = Client({"capture", "-o", next, "--duration", "1"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const test_support::Probe probe = test_support::ProbeMpeg(Bytes(ReadFile(next)));
  EXPECT_TRUE(probe.Opened);
  EXPECT_LE(probe.Errors, 1);  // the picture the end cut off
  run = Client({"get", "brightness"});
  EXPECT_EQ(run.Exit, 0) << run.Err;
}

TEST_F(ServiceTest, SigtermWithAClientAttachedEndsItsStreamAndSavesTheSettings) {
  ASSERT_EQ(Client({"set", "brightness=77"}).Exit, 0);
  const std::string file = scratch_ / "cap.mpg";
  std::unique_ptr<BackgroundTool> capture = Capture(file);
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 300000, 20000));
  service_->Signal(SIGTERM);
  const ToolRun end = service_->Wait();
  EXPECT_EQ(end.Exit, 0) << end.Err;
  EXPECT_FALSE(std::filesystem::exists(socket_));
  // The client's stream ended under it: it says so, and what it received is in its file.
  const ToolRun client = capture->Wait();
  EXPECT_EQ(client.Exit, 1);
  EXPECT_NE(client.Err.find("STATUS_DEVICE_NOT_CONNECTED"), std::string::npos) << client.Err;
  EXPECT_GE(std::filesystem::file_size(file), 300000u);
  EXPECT_NE(ReadFile(registry_).find("\"Brightness\"=dword:0000004d"), std::string::npos);
  // Nothing answers now: a command runs the box itself again.
  const ToolRun standalone =
      RunTool({"--virtual-time", "--registry", registry_, "get", "brightness"});
  EXPECT_EQ(standalone.Out, "brightness: 77\n") << standalone.Err;
}

// Raw messages on the control socket.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Sends `message` and returns the reply's status and text; *closed: no reply came.
  std::pair<NTSTATUS, std::string> Exchange(const std::vector<UCHAR>& message, bool* closed) {
    EXPECT_TRUE(vorska::wire::SendMessage(fd_, message));
    std::vector<UCHAR> reply;
    const int got = vorska::wire::ReceiveMessage(fd_, &reply);
    if (got != 1) {
      *closed = true;
      return {STATUS_UNSUCCESSFUL, ""};
    }
    vorska::wire::Reader in(reply.data(), reply.size());
    vorska::wire::MessageHeader header{};
    in.Header(&header);
    const auto status = static_cast<NTSTATUS>(in.U32());
    return {status, in.Text()};
  }
  // The service closed the connection (after its last reply).
  bool Closed() {
    std::vector<UCHAR> after;
    return vorska::wire::ReceiveMessage(fd_, &after) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::vector<UCHAR> Hello(USHORT version) {
  vorska::wire::Writer hello(vorska::wire::Op::Hello, 1, false);
  hello.U16(version);
  hello.U32(static_cast<ULONG>(::getpid()));
  std::vector<UCHAR> bytes = hello.Bytes();
  bytes[4] = static_cast<UCHAR>(version);  // the header's version too
  return bytes;
}

TEST_F(ServiceTest, MalformedMessagesCloseOnlyTheirConnection) {
  struct Case {
    const char* Name;
    std::vector<UCHAR> Message;
    NTSTATUS Status;
    const char* Text;
  };
  vorska::wire::Writer get(vorska::wire::Op::Get, 1, false);  // before the hello
  get.U32(0);
  std::vector<UCHAR> oversized(vorska::wire::MaxMessage + 100, 0);
  const Case cases[] = {
      {"not ours", Bytes("GET / HTTP/1.0\r\n\r\n"), STATUS_INVALID_PARAMETER,
       "not a vorska message"},
      {"before the hello", get.Bytes(), STATUS_INVALID_DEVICE_REQUEST,
       "the first message must be a hello"},
      {"another version", Hello(2), STATUS_REVISION_MISMATCH,
       "this service speaks vorska protocol 1, the client protocol 2"},
      {"too long", oversized, STATUS_INVALID_BUFFER_SIZE, "message longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RawConnection raw(socket_);
    ASSERT_TRUE(raw.Connected());
    bool closed = false;
    const auto [status, text] = raw.Exchange(c.Message, &closed);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(text, c.Text);
    EXPECT_TRUE(raw.Closed());
  }
  // A truncated request after a good hello: refused, closed.
  {
    RawConnection raw(socket_);
    bool closed = false;
    EXPECT_EQ(raw.Exchange(Hello(1), &closed).first, STATUS_SUCCESS);
    vorska::wire::Writer truncated(vorska::wire::Op::Get, 2, false);
    truncated.U32(7);
    const auto [status, text] = raw.Exchange(truncated.Bytes(), &closed);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(text, "truncated request");
    EXPECT_TRUE(raw.Closed());
  }
  const ToolRun run = Client({"get", "brightness"});
  EXPECT_EQ(run.Out, "brightness: 128\n") << run.Err;
}

TEST_F(ServiceTest, AnotherUserIsRefused) {
  const std::optional<unsigned> nobody = tooltest::UnprivilegedUser();
  if (!nobody) GTEST_SKIP() << "needs root to run a client as another user";
  // Even with the socket opened to everyone, the peer check keeps another user out.
  ASSERT_EQ(::chmod((scratch_ / "run").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(scratch_.Path().c_str(), 0777), 0);
  tooltest::ToolConfinement confinement;
  confinement.User = nobody;
  const ToolRun run =
      tooltest::RunToolConfined({"--socket", socket_, "get", "brightness"}, confinement);
  EXPECT_EQ(run.Exit, 1);
  EXPECT_NE(run.Err.find("refused this client: the service serves its own user only"),
            std::string::npos)
      << run.Err;
  service_->Signal(SIGTERM);
  const ToolRun end = service_->Wait();
  EXPECT_EQ(end.Exit, 0);
  EXPECT_NE(end.Err.find("refused a connection from uid " + std::to_string(*nobody)),
            std::string::npos)
      << end.Err;
}

}  // namespace
