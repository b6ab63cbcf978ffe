// The module's entry: the factories the codec chip calls.
#include "box/mpeg/mpegdecoder.h"
#include "box/mpeg/mpegencoder.h"

namespace {

std::unique_ptr<box::PlaybackDecoder> MakeDecoder(box::AnalogOutput* output) {
  // The only outputs there are come from this module.
  return std::make_unique<box::MpegDecoder>(static_cast<box::AnalogOutputFile*>(output));
}

std::unique_ptr<box::AnalogOutput> MakeAnalogOutput() { return std::make_unique<box::AnalogOutputFile>(); }

constexpr box::MpegCodecModule Module = {&box::MakeMpegSource, &MakeDecoder, &MakeAnalogOutput};

}  // namespace

extern "C" __attribute__((visibility("default"))) const box::MpegCodecModule* VorskaMpegCodecModule() {
  return &Module;
}
