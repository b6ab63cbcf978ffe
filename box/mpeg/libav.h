// The libavcodec, libavformat and libavutil headers as the box uses them, and the one-time
// set-up of the libraries (they log nothing: the box reports through its own state).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace box {

void PrepareLibav();

// The custom I/O write callback's buffer type changed to const in libavformat 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioWriteBuffer = const uint8_t*;
#else
using AvioWriteBuffer = uint8_t*;
#endif

}  // namespace box
