// Codec command blocks: the unit in which the MPEG codec chip's encoder and decoder are
// programmed, and every block the driver sends. A block goes to the box as the data stage of
// vendor command 0x20 (WriteCodecBlock) and is sent whole or not at all.
//
// Wire format, all multi-byte fields big-endian:
//   offset 0  lead byte (0 or 1, fixed per block)
//   offset 1  N, the number of 32-bit words that follow
//   offset 5  N words: one or two commands back to back, each
//             target word, op word (opcode << 16 | unit << 8 | argument count n), n arguments
// so a block is 5 + 4 x N bytes long and N is the sum of (2 + n) over its commands.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// ---- Wire layout ---------------------------------------------------------------------------
struct CodecBlockHeader {
  UCHAR Lead;
  UCHAR WordCount[4];  // big-endian
};
static_assert(sizeof(CodecBlockHeader) == 5);

inline constexpr ULONG CodecBlockHeaderLength = sizeof(CodecBlockHeader);
inline constexpr ULONG CodecWordLength = 4;
inline constexpr ULONG CodecCommandFixedWords = 2;  // target and op word
inline constexpr unsigned CodecOpcodeShift = 16;
inline constexpr unsigned CodecUnitShift = 8;

inline constexpr UCHAR CodecLeadPlain = 0;
inline constexpr UCHAR CodecLeadParameter = 1;

// ---- Targets ---------------------------------------------------------------------------------
inline constexpr ULONG CodecTargetAll = 0xFFFFFFFF;
inline constexpr ULONG CodecTargetMpeg1Start = 0x00000100;
inline constexpr ULONG CodecTargetMpeg2Start = 0x00000300;

// ---- Units -----------------------------------------------------------------------------------
inline constexpr UCHAR CodecUnitVideo = 0;     // encoder: picture width, bit rate
inline constexpr UCHAR CodecUnitAudio = 1;     // encoder: audio settings
inline constexpr UCHAR DecoderUnitVideo = 0;
inline constexpr UCHAR DecoderUnit2 = 2;
inline constexpr UCHAR DecoderUnitAudio = 3;
inline constexpr UCHAR DecoderUnit14 = 14;
inline constexpr UCHAR DecoderUnitDisplay = 15;

// ---- Opcodes (their meaning lives in the microcode; the driver sends them as they are) ----
inline constexpr USHORT CodecOp0004 = 0x0004;
inline constexpr USHORT CodecOpB115 = 0xB115;
inline constexpr USHORT CodecOpC119 = 0xC119;
inline constexpr USHORT CodecOpC11A = 0xC11A;
inline constexpr USHORT CodecOpA004 = 0xA004;
inline constexpr USHORT CodecOpA002 = 0xA002;
inline constexpr USHORT CodecOpA00E = 0xA00E;
inline constexpr USHORT CodecOpA001 = 0xA001;
inline constexpr USHORT CodecOpStandard = 0xA106;
inline constexpr USHORT CodecOpMultiplexer = 0x9103;
inline constexpr USHORT CodecOpAudio = 0x000D;
inline constexpr USHORT CodecOpA035 = 0xA035;
inline constexpr USHORT CodecOpPictureWidth = 0xB113;
inline constexpr USHORT CodecOpConstantBitRate = 0xA00D;
inline constexpr USHORT CodecOpVariableBitRate = 0xA130;
inline constexpr USHORT CodecOp8011 = 0x8011;
inline constexpr USHORT CodecOpStart = 0x8001;
inline constexpr USHORT CodecOpStop = 0x8002;
inline constexpr USHORT DecoderOpInit = 0x0003;
inline constexpr USHORT DecoderOp0090 = 0x0090;
inline constexpr USHORT DecoderOp0093 = 0x0093;
inline constexpr USHORT DecoderOp0098 = 0x0098;
inline constexpr USHORT DecoderOp0099 = 0x0099;
inline constexpr USHORT DecoderOp009E = 0x009E;
inline constexpr USHORT DecoderOp009F = 0x009F;

// ---- Variable argument values ----------------------------------------------------------------
// Standard code of block 0xA106: the PAL family (any bit of PalFamilyStandards) or not.
inline constexpr ULONG EncoderStandardCodePal = 3;
inline constexpr ULONG EncoderStandardCodeOther = 4;
// Audio blocks: word [01 a 01 00] and the fifth word, a and b the reduced audio flags.
inline constexpr ULONG AudioWordFlagA = 0x01000100;  // | a << 16
inline constexpr unsigned AudioFlagAShift = 16;
inline constexpr ULONG EncoderAudioWordFlagB = 0x00010001;  // | b << 24: [b 01 00 01]
inline constexpr ULONG DecoderAudioWordFlagB = 0x00000100;  // | b << 24: [b 00 01 00]
inline constexpr unsigned AudioFlagBShift = 24;
// Block 0x0090's first argument [01 02 00 c], c = 1 on a 625-line standard.
inline constexpr ULONG Decoder0090LineWord = 0x01020000;
inline constexpr ULONG Decoder0090Line625 = 1;

// ---- Blocks ------------------------------------------------------------------------------------
enum class CodecBlockId : ULONG {
  // encoder
  Encoder0004,
  EncoderB115,
  EncoderC119,
  EncoderC11A,
  EncoderA004,
  EncoderA002,
  EncoderA00E,
  EncoderA001,
  EncoderStandard,       // 0xA106: standard code
  EncoderMultiplexer,    // mux audio delay
  EncoderAudio,          // flag a word, sampling frequency, flag b word
  EncoderA035,
  EncoderPictureWidth,   // width code
  EncoderConstantBitRate,  // bit rate
  EncoderVariableBitRate,  // peak bit rate, bit rate
  Encoder8011,
  EncoderStart,          // target of both commands
  EncoderStop,
  // decoder
  DecoderInit1,
  DecoderInit2,
  DecoderInit3,
  Decoder0090,           // line word
  DecoderAudio,          // flag a word, sampling frequency, flag b word
  Decoder0093,
  Decoder0098,
  DecoderStop1,
  DecoderStop2,
  DecoderStop3,
  Count,
};

inline constexpr ULONG CodecCommandMaxArgs = 8;
inline constexpr ULONG CodecBlockMaxCommands = 2;
inline constexpr ULONG CodecBlockMaxVariables = 3;
inline constexpr ULONG CodecBlockMaxLength =
    CodecBlockHeaderLength +
    CodecWordLength * CodecBlockMaxCommands * (CodecCommandFixedWords + CodecCommandMaxArgs);

// One command of a block in host order.
struct CodecCommand {
  ULONG Target;
  USHORT Opcode;
  UCHAR Unit;
  UCHAR ArgCount;
  ULONG Args[CodecCommandMaxArgs];
};

// Where a block takes a value the caller supplies: command index and word index within that
// command (0 target, 1 op word, 2 + i argument i).
struct CodecBlockSlot {
  UCHAR Command;
  UCHAR Word;
};

// A block as the table holds it: the fixed words, and the slots its variable values fill in
// the order the builders pass them.
struct CodecBlockTemplate {
  CodecBlockId Id;
  UCHAR Lead;
  UCHAR CommandCount;
  CodecCommand Commands[CodecBlockMaxCommands];
  UCHAR VariableCount;
  CodecBlockSlot Variables[CodecBlockMaxVariables];
};

// Writes the wire form of a block, with `values` (VariableCount of them) in its slots, into
// `out` (`size` bytes). Returns the block length, or 0 when the values do not match the block
// or the block does not fit. Pure.
ULONG EncodeCodecBlock(CodecBlockId id, const ULONG* values, ULONG valueCount, UCHAR* out,
                       ULONG size);

// Builders. Each builds its block and sends it with one WriteCodecBlock; the result is the
// status of that control request (STATUS_INSUFFICIENT_RESOURCES when no request could be
// allocated). They block on the bus and do not check the codec's state.

// A block without variable values (STATUS_INVALID_PARAMETER for one that takes values).
NTSTATUS SendCodecBlock(DeviceContext* device, CodecBlockId id);
// A block with its variable values in slot order.
NTSTATUS SendCodecBlock(DeviceContext* device, CodecBlockId id, const ULONG* values,
                        ULONG valueCount);

// 0xA106 with the standard code of VideoStandard.
NTSTATUS SendEncoderStandardBlock(DeviceContext* device);
// The multiplexer block with the given audio delay.
NTSTATUS SendMultiplexerBlock(DeviceContext* device, ULONG muxAudioDelay);
// The encoder audio block from AudioFlagA, AudioFlagB and AudioSamplingFrequency.
NTSTATUS SendEncoderAudioBlock(DeviceContext* device);
// The picture-width block [code, 4].
NTSTATUS SendPictureWidthBlock(DeviceContext* device, ULONG widthCode);
// Rate control blocks, rates in bit/s.
NTSTATUS SendConstantBitRateBlock(DeviceContext* device, ULONG bitRate);
NTSTATUS SendVariableBitRateBlock(DeviceContext* device, ULONG peakBitRate, ULONG bitRate);
// Start (both units, target CodecTargetMpeg1Start or CodecTargetMpeg2Start) and stop.
NTSTATUS SendStartBlock(DeviceContext* device, ULONG target);
NTSTATUS SendStopBlock(DeviceContext* device);
// Decoder block 0x0090 for the line class of VideoStandard, and the decoder audio block.
NTSTATUS SendDecoder0090Block(DeviceContext* device);
NTSTATUS SendDecoderAudioBlock(DeviceContext* device);

// Value helpers. Pure.
ULONG EncoderStandardCode(ULONG videoStandard);  // 3 for the PAL family, else 4
ULONG CodecFlagBit(UCHAR flag);                  // 1 when non-zero, else 0
