// Codec command blocks: the table of every block the encoder and decoder send, the encoder of
// the wire form, and the builders that fill in a block's variable values and send it.
#include "functional/codec/codecblock.h"

#include <initializer_list>

#include "functional/formats.h"
#include "functional/devicecontext.h"
#include "functional/transport/vendorcmd.h"
#include "platform/byteorder.h"

namespace {

// Builds one table command with ArgCount taken from the list itself, so the count in the op word
// and the block length always follow the arguments written in the table. Unused Args stay zero. A
// list longer than CodecCommandMaxArgs would write past Args, which is a compile error while
// kBlocks is evaluated as a constant.
constexpr CodecCommand Command(ULONG target, USHORT opcode, UCHAR unit,
                               std::initializer_list<ULONG> args) {
  CodecCommand c{target, opcode, unit, static_cast<UCHAR>(args.size()), {}};
  ULONG i = 0;
  for (ULONG a : args) c.Args[i++] = a;
  return c;
}

// Collects commands and variable slots into one table entry. Slot order matters: it is the order
// in which callers must pass their values. Too many commands or slots index past the fixed arrays
// and so stop the build.
constexpr CodecBlockTemplate Block(CodecBlockId id, UCHAR lead,
                                   std::initializer_list<CodecCommand> commands,
                                   std::initializer_list<CodecBlockSlot> variables = {}) {
  // VariableCount starts at 0 because the slot loop uses it both as the next free index and as the
  // final count.
  CodecBlockTemplate b{id, lead, static_cast<UCHAR>(commands.size()), {}, 0, {}};
  ULONG i = 0;
  for (const CodecCommand& c : commands) b.Commands[i++] = c;
  for (const CodecBlockSlot& s : variables) b.Variables[b.VariableCount++] = s;
  return b;
}

constexpr ULONG All = CodecTargetAll;
// Var is a plain zero and marks nothing by itself. Only an entry in the block's slot list makes a
// word variable; a Var without a slot would go out as 0.
constexpr ULONG Var = 0;  // a variable argument's place; the builder's value goes there

// Word index of argument i inside its command.
constexpr UCHAR Arg(UCHAR i) { return static_cast<UCHAR>(CodecCommandFixedWords + i); }
// Word numbers follow the wire order: target 0, op word 1, then arguments. Arg(0) is therefore
// word 2, and Arg(7), the mux audio delay, is word 9.
constexpr UCHAR TargetWord = 0;

// clang-format off
constexpr CodecBlockTemplate kBlocks[] = {
    // ---- encoder programming ----
    Block(CodecBlockId::Encoder0004, CodecLeadPlain,
          {Command(All, CodecOp0004, CodecUnitVideo, {0xFFFFFFFF})}),
    Block(CodecBlockId::EncoderB115, CodecLeadParameter,
          {Command(All, CodecOpB115, CodecUnitVideo, {0, 0, 0, 1})}),
    Block(CodecBlockId::EncoderC119, CodecLeadParameter,
          {Command(All, CodecOpC119, CodecUnitVideo, {0, 0})}),
    Block(CodecBlockId::EncoderC11A, CodecLeadParameter,
          {Command(All, CodecOpC11A, CodecUnitVideo, {0, 0})}),
    Block(CodecBlockId::EncoderA004, CodecLeadParameter,
          {Command(All, CodecOpA004, CodecUnitVideo, {0})}),
    Block(CodecBlockId::EncoderA002, CodecLeadParameter,
          {Command(All, CodecOpA002, CodecUnitVideo, {1})}),
    Block(CodecBlockId::EncoderA00E, CodecLeadParameter,
          {Command(All, CodecOpA00E, CodecUnitVideo, {0})}),
    Block(CodecBlockId::EncoderA001, CodecLeadParameter,
          {Command(All, CodecOpA001, CodecUnitVideo, {2})}),
    Block(CodecBlockId::EncoderStandard, CodecLeadParameter,
          {Command(All, CodecOpStandard, CodecUnitVideo, {Var /* standard code */, 1})},
          {{0, Arg(0)}}),
    Block(CodecBlockId::EncoderMultiplexer, CodecLeadParameter,
          {Command(All, CodecOpMultiplexer, CodecUnitVideo,
                   {1, 10080000, 96000, 2, 1, 0, 0, Var /* mux audio delay */})},
          {{0, Arg(7)}}),
    Block(CodecBlockId::EncoderAudio, CodecLeadPlain,
          {Command(All, CodecOpAudio, CodecUnitAudio,
                   {0x04010000, Var /* [01 a 01 00] */, Var /* sampling frequency */, 320,
                    Var /* [b 01 00 01] */, 0, 0})},
          {{0, Arg(1)}, {0, Arg(2)}, {0, Arg(4)}}),
    Block(CodecBlockId::EncoderA035, CodecLeadPlain,
          {Command(All, CodecOpA035, CodecUnitAudio, {1})}),
    // ---- encoder start ----
    Block(CodecBlockId::EncoderPictureWidth, CodecLeadParameter,
          {Command(All, CodecOpPictureWidth, CodecUnitVideo, {Var /* width code */, 4})},
          {{0, Arg(0)}}),
    Block(CodecBlockId::EncoderConstantBitRate, CodecLeadParameter,
          {Command(All, CodecOpConstantBitRate, CodecUnitVideo, {Var /* bit rate */})},
          {{0, Arg(0)}}),
    Block(CodecBlockId::EncoderVariableBitRate, CodecLeadParameter,
          {Command(All, CodecOpVariableBitRate, CodecUnitVideo,
                   {1, Var /* peak bit rate */, 1, 1, 1, Var /* bit rate */, 0xFFFFFFFF, 0x000000FF})},
          {{0, Arg(1)}, {0, Arg(5)}}),
    Block(CodecBlockId::Encoder8011, CodecLeadPlain,
          {Command(All, CodecOp8011, CodecUnitVideo, {0})}),
    Block(CodecBlockId::EncoderStart, CodecLeadParameter,
          {Command(Var /* target */, CodecOpStart, CodecUnitVideo, {}),
           Command(Var /* target */, CodecOpStart, CodecUnitAudio, {})},
          {{0, TargetWord}, {1, TargetWord}}),
    Block(CodecBlockId::EncoderStop, CodecLeadPlain,
          {Command(All, CodecOpStop, CodecUnitVideo, {0}),
           Command(All, CodecOpStop, CodecUnitAudio, {0})}),
    // ---- decoder ----
    Block(CodecBlockId::DecoderInit1, CodecLeadPlain,
          {Command(All, DecoderOpInit, DecoderUnit14, {0x0000001C})}),
    Block(CodecBlockId::DecoderInit2, CodecLeadPlain,
          {Command(All, DecoderOpInit, DecoderUnit2, {0xFFFFFFFF})}),
    Block(CodecBlockId::DecoderInit3, CodecLeadPlain,
          {Command(All, DecoderOpInit, DecoderUnitAudio, {0xFFFFFFFF})}),
    Block(CodecBlockId::Decoder0090, CodecLeadPlain,
          {Command(All, DecoderOp0090, DecoderUnitDisplay,
                   {Var /* [01 02 00 c] */, 0, 0, 0x00008080, 0})},
          {{0, Arg(0)}}),
    Block(CodecBlockId::DecoderAudio, CodecLeadPlain,
          {Command(All, CodecOpAudio, DecoderUnitAudio,
                   {0x04010000, Var /* [01 a 01 00] */, Var /* sampling frequency */, 320,
                    Var /* [b 00 01 00] */, 0, 0})},
          {{0, Arg(1)}, {0, Arg(2)}, {0, Arg(4)}}),
    Block(CodecBlockId::Decoder0093, CodecLeadPlain,
          {Command(All, DecoderOp0093, DecoderUnitVideo, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0})}),
    Block(CodecBlockId::Decoder0098, CodecLeadPlain,
          {Command(All, DecoderOp0098, DecoderUnitAudio, {0xFFFFFFFF, 0, 0, 0})}),
    Block(CodecBlockId::DecoderStop1, CodecLeadPlain,
          {Command(All, DecoderOp009E, DecoderUnitVideo, {}),
           Command(All, DecoderOp0099, DecoderUnitAudio, {1})}),
    Block(CodecBlockId::DecoderStop2, CodecLeadPlain,
          {Command(All, DecoderOp009F, DecoderUnitVideo, {}),
           Command(All, DecoderOp009F, DecoderUnitAudio, {})}),
    Block(CodecBlockId::DecoderStop3, CodecLeadPlain,
          {Command(All, DecoderOp009F, DecoderUnitDisplay, {})}),
};
// clang-format on

constexpr bool TableFollowsIds() {
  // The loop catches swapped or repeated entries, the final comparison a table that ends early.
  // EncodeCodecBlock uses the id directly as an index, so a misplaced entry would send the wrong
  // block.
  ULONG i = 0;
  for (const CodecBlockTemplate& b : kBlocks)
    if (static_cast<ULONG>(b.Id) != i++) return false;
  return i == static_cast<ULONG>(CodecBlockId::Count);
}
static_assert(TableFollowsIds(), "kBlocks must list every block once, in CodecBlockId order");

// Gives N of the block header. EncoderStop has two commands of one argument each: (2 + 1) + (2 +
// 1) = 6 words, so 5 + 4 x 6 = 29 bytes on the wire.
constexpr ULONG WordsOf(const CodecBlockTemplate& b) {
  ULONG n = 0;
  for (ULONG c = 0; c < b.CommandCount; ++c) n += CodecCommandFixedWords + b.Commands[c].ArgCount;
  return n;
}

// Ensures that the stack buffer in SendCodecBlock holds every table entry. The limit is 5 + 4 x 2
// x 10 = 85 bytes; the longest entries, with one command of eight arguments, take 45.
constexpr bool BlocksFit() {
  for (const CodecBlockTemplate& b : kBlocks)
    if (CodecBlockHeaderLength + CodecWordLength * WordsOf(b) > CodecBlockMaxLength) return false;
  return true;
}
static_assert(BlocksFit());

// Packs opcode, unit and argument count. EncoderAudio, opcode 0x000D, unit 1 and seven arguments,
// gives 0x000D0107. The opcode is widened before the shift because a USHORT promotes to signed
// int, which a value such as 0xA106 would overflow.
ULONG OpWord(const CodecCommand& c) {
  return static_cast<ULONG>(c.Opcode) << CodecOpcodeShift |
         static_cast<ULONG>(c.Unit) << CodecUnitShift | c.ArgCount;
}

// Shared by the encoder and decoder audio blocks, which have their slots at the same arguments (1,
// 2 and 4) and differ in id and in the fixed bits of the flag b word.
NTSTATUS SendAudioBlock(DeviceContext* device, CodecBlockId id, ULONG flagBWord) {
  // Must stay in slot order: flag a word, frequency, flag b word. With both flags set the first
  // word is 0x01010100, and the last is 0x01010001 for the encoder or 0x01000100 for the decoder.
  const ULONG values[] = {
      AudioWordFlagA | CodecFlagBit(device->AudioFlagA) << AudioFlagAShift,
      device->AudioSamplingFrequency,
      flagBWord | CodecFlagBit(device->AudioFlagB) << AudioFlagBShift,
  };
  return SendCodecBlock(device, id, values, sizeof(values) / sizeof(values[0]));
}

}  // namespace

// Makes all its checks before the first write, so `out` is untouched when it returns 0.
// EncoderStandard with code 3 becomes 01, 00000004, FFFFFFFF, A1060002, 00000003, 00000001: 21
// bytes.
ULONG EncodeCodecBlock(CodecBlockId id, const ULONG* values, ULONG valueCount, UCHAR* out,
                       ULONG size) {
  // Count is refused too, since it is the number of blocks and would index one past the table.
  if (static_cast<ULONG>(id) >= static_cast<ULONG>(CodecBlockId::Count)) return 0;
  CodecBlockTemplate b = kBlocks[static_cast<ULONG>(id)];
  // The count must match exactly, so a block with slots can't go out with its placeholder zeros. A
  // null `values` is accepted only when the block takes none.
  if (valueCount != b.VariableCount || (valueCount != 0 && values == nullptr)) return 0;
  ULONG words = WordsOf(b);
  ULONG length = CodecBlockHeaderLength + CodecWordLength * words;
  if (out == nullptr || size < length) return 0;

  out[0] = b.Lead;
  PutBe32(out + 1, words);
  UCHAR* p = out + CodecBlockHeaderLength;
  for (ULONG c = 0; c < b.CommandCount; ++c) {
    const CodecCommand& cmd = b.Commands[c];
    // Sized for the largest command. Words beyond this command's arguments stay zero and are not
    // written out.
    ULONG commandWords[CodecCommandFixedWords + CodecCommandMaxArgs] = {cmd.Target, OpWord(cmd)};
    for (ULONG a = 0; a < cmd.ArgCount; ++a) commandWords[CodecCommandFixedWords + a] = cmd.Args[a];
    // Values go in after the fixed words, so a slot can replace any of them, the target included.
    // The index v picks both slot and value: for EncoderStart, values[0] becomes the first
    // command's target and values[1] the second's.
    for (ULONG v = 0; v < b.VariableCount; ++v)
      if (b.Variables[v].Command == c) commandWords[b.Variables[v].Word] = values[v];
    // p carries on from one command to the next, which puts the second directly behind the first
    // with no padding.
    for (ULONG w = 0; w < CodecCommandFixedWords + cmd.ArgCount; ++w, p += CodecWordLength)
      PutBe32(p, commandWords[w]);
  }
  return length;
}

// A block that can't be encoded ends here with STATUS_INVALID_PARAMETER, before any bus traffic.
NTSTATUS SendCodecBlock(DeviceContext* device, CodecBlockId id, const ULONG* values,
                        ULONG valueCount) {
  UCHAR block[CodecBlockMaxLength];
  ULONG length = EncodeCodecBlock(id, values, valueCount, block, sizeof(block));
  if (length == 0) return STATUS_INVALID_PARAMETER;
  return WriteCodecBlock(device, length, block);
}

NTSTATUS SendCodecBlock(DeviceContext* device, CodecBlockId id) {
  return SendCodecBlock(device, id, nullptr, 0);
}

NTSTATUS SendEncoderStandardBlock(DeviceContext* device) {
  ULONG code = EncoderStandardCode(device->VideoStandard);
  return SendCodecBlock(device, CodecBlockId::EncoderStandard, &code, 1);
}

NTSTATUS SendMultiplexerBlock(DeviceContext* device, ULONG muxAudioDelay) {
  return SendCodecBlock(device, CodecBlockId::EncoderMultiplexer, &muxAudioDelay, 1);
}

NTSTATUS SendEncoderAudioBlock(DeviceContext* device) {
  return SendAudioBlock(device, CodecBlockId::EncoderAudio, EncoderAudioWordFlagB);
}

NTSTATUS SendPictureWidthBlock(DeviceContext* device, ULONG widthCode) {
  return SendCodecBlock(device, CodecBlockId::EncoderPictureWidth, &widthCode, 1);
}

NTSTATUS SendConstantBitRateBlock(DeviceContext* device, ULONG bitRate) {
  return SendCodecBlock(device, CodecBlockId::EncoderConstantBitRate, &bitRate, 1);
}

// The peak rate comes first because its slot, argument 1, is listed before that of the bit rate,
// argument 5. Swapping them would still encode without an error.
NTSTATUS SendVariableBitRateBlock(DeviceContext* device, ULONG peakBitRate, ULONG bitRate) {
  const ULONG values[] = {peakBitRate, bitRate};
  return SendCodecBlock(device, CodecBlockId::EncoderVariableBitRate, values, 2);
}

// The target is passed twice because the video and audio commands each have their own target slot.
NTSTATUS SendStartBlock(DeviceContext* device, ULONG target) {
  const ULONG values[] = {target, target};
  return SendCodecBlock(device, CodecBlockId::EncoderStart, values, 2);
}

NTSTATUS SendStopBlock(DeviceContext* device) {
  return SendCodecBlock(device, CodecBlockId::EncoderStop);
}

// The word is 0x01020001 on a 625-line standard and 0x01020000 otherwise.
NTSTATUS SendDecoder0090Block(DeviceContext* device) {
  ULONG word = Decoder0090LineWord;
  if (IsLine625(device->VideoStandard)) word |= Decoder0090Line625;
  return SendCodecBlock(device, CodecBlockId::Decoder0090, &word, 1);
}

NTSTATUS SendDecoderAudioBlock(DeviceContext* device) {
  return SendAudioBlock(device, CodecBlockId::DecoderAudio, DecoderAudioWordFlagB);
}

// One PAL family bit is enough, even if other bits are set as well.
ULONG EncoderStandardCode(ULONG videoStandard) {
  return (videoStandard & PalFamilyStandards) != 0 ? EncoderStandardCodePal : EncoderStandardCodeOther;
}

// Reduces a flag to one bit before it is shifted into an audio word. A raw 2 shifted by 16 would
// set the neighbouring bit instead.
ULONG CodecFlagBit(UCHAR flag) { return flag != 0 ? 1u : 0u; }
