// How fast the simulated box codes: ten seconds of a 625-line capture (MPEG-2 program stream,
// 720 x 576 at 25 frames/s, 6 Mbit/s constant rate, MP2 stereo at 48 kHz) read on bulk IN in
// virtual time, so that the wall time is the box's own work on one thread. Reported as
// seconds of stream per second of wall time (realtime_x), beside a baseline that reads the
// same number of bytes of the counter-pattern stream through the same box and buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "platform/kernel.h"

namespace {

constexpr ULONG ReadSize = 131072;
constexpr ULONG BitRate = 6000000;
constexpr double StreamSeconds = 10;
constexpr LONGLONG TicksPerSecond = 10000000;

std::vector<UCHAR> Words(UCHAR lead, std::initializer_list<ULONG> words) {
  std::vector<UCHAR> b = {lead, 0, 0, 0, static_cast<UCHAR>(words.size())};
  for (ULONG w : words)
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<UCHAR>(w >> shift));
  return b;
}

bool Command(box::WorkingBox& b, UCHAR code, std::vector<UCHAR> data = {}) {
  USB_SETUP_PACKET setup{0x41, 0, 0, code, static_cast<USHORT>(data.size())};
  return USBD_SUCCESS(b.ControlTransfer(setup, data.empty() ? nullptr : data.data()).UrbStatus);
}

// The box with a 625-line MPEG-2 encoder programmed and started, a composite signal and the
// bring-up's picture controls.
bool StartEncoder(box::WorkingBox& b) {
  USB_SETUP_PACKET configure{0x00, USB_REQUEST_SET_CONFIGURATION, box::BoxConfigurationValue, 0, 0};
  if (!USBD_SUCCESS(b.ControlTransfer(configure, nullptr).UrbStatus)) return false;
  b.SetTraceEnabled(false);
  b.SetVideoSignal(box::VideoSignalInput::Composite, box::LineStandard::Lines625);
  const UCHAR controls[] = {0x0A, 128, 68, 64, 0};
  b.Decoder().Write(controls, sizeof controls);
  std::vector<UCHAR> id = {'V', 'S', 'K', 'M', 0x02, 0x02, 0x02, 0x71};
  bool ok = Command(b, 0x10, {0, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(id.size())});
  ok = ok && b.BulkTransfer(box::BoxBulkOutEndpoint, id.data(), static_cast<ULONG>(id.size())).Transferred == id.size();
  ok = ok && Command(b, 0x25) && Command(b, 0x27);
  ok = ok && Command(b, 0x20, Words(0, {0xFFFFFFFF, 0x000D0107, 0x04010000, 0x01000100, 48000, 320, 0x00010001, 0, 0}));
  ok = ok && Command(b, 0x20, Words(0, {0xFFFFFFFF, 0xA0350101, 1}));
  ok = ok && Command(b, 0x20, Words(1, {0xFFFFFFFF, 0xB1130002, 0, 4}));
  ok = ok && Command(b, 0x20, Words(1, {0xFFFFFFFF, 0xA00D0001, BitRate}));
  ok = ok && Command(b, 0x20, Words(1, {0x300, 0x80010000, 0x300, 0x80010100}));
  return ok && b.Codec().Encoder().Running;
}

void Capture(benchmark::State& state, box::StreamSourceKind source) {
  VirtualClockScope clock;
  double wall = 0;
  double stream = 0;
  ULONGLONG bytes = 0;
  std::vector<UCHAR> buffer(ReadSize);
  for (auto _ : state) {
    box::WorkingBox theBox;
    theBox.SetStreamSource(source);
    if (!StartEncoder(theBox)) {
      state.SkipWithError("the encoder did not start");
      return;
    }
    const LONGLONG start = VirtualClockNow();
    const auto began = std::chrono::steady_clock::now();
    // The same count of bytes for both sources: ten seconds at the programmed rate.
    const ULONGLONG want = static_cast<ULONGLONG>(StreamSeconds * BitRate / 8);
    ULONGLONG got = 0;
    while (got < want) {
      const UsbTransferResult r = theBox.BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), ReadSize);
      if (!USBD_SUCCESS(r.UrbStatus) || r.Transferred != ReadSize) {
        state.SkipWithError("a read failed or came back short");
        return;
      }
      got += r.Transferred;
      benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(seconds);
    const box::CodecStreamStatus s = theBox.StreamStatus();
    if (s.EncoderDroppedPacks != 0 || s.EncoderFellBack || s.EncoderDelivered != got) {
      state.SkipWithError("the stream lost bytes or did not come from the chosen source");
      return;
    }
    wall += seconds;
    stream += static_cast<double>(VirtualClockNow() - start) / TicksPerSecond;
    bytes += got;
  }
  state.counters["stream_s"] = stream / static_cast<double>(state.iterations());
  state.counters["realtime_x"] = wall > 0 ? stream / wall : 0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CaptureMpeg2_720x576(benchmark::State& state) { Capture(state, box::StreamSourceKind::Mpeg); }
BENCHMARK(BM_CaptureMpeg2_720x576)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CapturePatternBaseline(benchmark::State& state) { Capture(state, box::StreamSourceKind::Pattern); }
BENCHMARK(BM_CapturePatternBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
