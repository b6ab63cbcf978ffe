// Model of the MPEG codec chip as the firmware reaches it: its memory as the microcode records
// wrote it (a sparse map of written ranges), the microcode load in progress (a block or fill
// announced by a command and fed from bulk OUT), the codec command blocks it was sent, the chip
// commands, the erase status word and the chip word read.
//
// On top of the memory it models what the microcode does: chip command 0x25 starts the image
// whose identification block sits at address 0 (the memory eraser, an MPEG-1 or MPEG-2 encoder
// for 525 or 625 lines, or the decoder); the eraser armed by 0x2C counts the erase status word
// down over a settable number of polls and then clears the memory; command blocks are parsed
// into commands and the encoder's and decoder's settings recorded; a start is refused until the
// microcode runs and is set up; a running encoder delivers an MPEG program stream at its
// programmed bit rate on the platform clock into its bounded output buffer, and a running
// decoder takes playback data into its bounded input buffer and drains it at the stream's rate.
// Simpler than silicon: the microcode's code is stored, never executed, so any image with the
// right identification block "works"; a delay record passes at once.
//
// Stream time is the platform clock: nothing runs between calls, so every call that touches
// the streams first brings them to the clock's now (Advance). An encoder produces the pieces
// of its source whose time has come; a pack that finds no room in the output buffer is dropped
// whole and counted, so that what a reader gets after a loss still starts at a pack. A
// decoder drains its input at the program mux rate of the last pack header it took (the
// multiplexer's top rate until one comes), but never slower than a real decoder takes its
// input to show the pictures of the last sequence header (or of the display standard) at
// their frame rate, whatever a header claims; a write finds room only as it drains.
//
// The encoder's stream is the analog input coded with the MPEG coders of box/mpeg/ as the
// blocks programmed it (EncoderSettings), or the counter pattern (a setting); the decoder
// demultiplexes and decodes what it drains with the same module and counts what it decoded.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box/mpegcodec.h"
#include "box/mpegstream.h"
#include "box/streambuffer.h"
#include "box/streamsource.h"
#include "platform/types.h"

namespace box {

inline constexpr ULONG CodecMemorySize = 0x01000000;  // 16 MiB

// A fill's data is a sequence of 8-byte entries: a 32-bit big-endian address and a 32-bit word
// that the chip stores at the entry's word-aligned address.
inline constexpr ULONG FillEntrySize = 8;
inline constexpr ULONG CodecWordSize = 4;
inline constexpr ULONG CodecWordAlignMask = ~(CodecWordSize - 1);

namespace FillPacking {
inline constexpr UCHAR PackedGroups = 0;
inline constexpr UCHAR RawBytes = 1;
}  // namespace FillPacking

// Codec command block: lead byte, big-endian word count N, N words; 5 + 4 x N bytes.
inline constexpr ULONG CodecBlockHeaderSize = 5;
inline constexpr UCHAR CodecBlockLeadMax = 1;

// One microcode record as the chip received it.
struct MicrocodeRecordLog {
  UCHAR Command;   // the firmware command: 0x10 block, 0x11 fill, 0x12 byte, 0x13 delay
  ULONG Address;   // block and byte records
  ULONG Length;    // announced length (fill: fill length; delay: the count)
  ULONG Received;  // bulk bytes taken so far (block, fill)
  UCHAR Packing;   // fill records
};

// ---- what the chip runs ------------------------------------------------------------------------
// The identification block of a microcode image, at address 0 (data/microcode/README.md):
// "VSKM", function, MPEG version of an encoder, its line standard (big-endian 525 or 625).
inline constexpr ULONG MicrocodeIdAddress = 0;
inline constexpr UCHAR MicrocodeIdMagic[4] = {'V', 'S', 'K', 'M'};
inline constexpr ULONG MicrocodeIdSize = 8;
namespace MicrocodeFunction {
inline constexpr UCHAR Eraser = 1;
inline constexpr UCHAR Encoder = 2;
inline constexpr UCHAR Decoder = 3;
}  // namespace MicrocodeFunction

enum class Microcode : UCHAR { None, Eraser, Mpeg1Encoder, Mpeg2Encoder, Decoder };

// Erase progress: the status word reads the polls still to come, 0 once erased. An eraser
// started without 0x2C before it keeps reading EraseBusyWord.
inline constexpr ULONG DefaultErasePolls = 3;
inline constexpr ULONG EraseNeverEnds = 0xFFFFFFFF;
inline constexpr ULONG EraseBusyWord = 0x0000FFFF;

// ---- command blocks --------------------------------------------------------------------------
// One command of a block: target word, op word (opcode << 16 | unit << 8 | n), n arguments.
struct CodecCommandLog {
  UCHAR Lead;
  ULONG Target;
  USHORT Opcode;
  UCHAR Unit;
  std::vector<ULONG> Args;
};

namespace CodecOpcode {
inline constexpr USHORT Audio = 0x000D;  // encoder unit 1, decoder unit 3
inline constexpr USHORT Multiplexer = 0x9103;
inline constexpr USHORT Standard = 0xA106;
inline constexpr USHORT ProgrammingDone = 0xA035;  // the last block of the encoder programming
inline constexpr USHORT PictureWidth = 0xB113;
inline constexpr USHORT ConstantBitRate = 0xA00D;
inline constexpr USHORT VariableBitRate = 0xA130;
inline constexpr USHORT Start = 0x8001;
inline constexpr USHORT Stop = 0x8002;
inline constexpr USHORT DecoderInit = 0x0003;
inline constexpr USHORT DecoderDisplay = 0x0090;
inline constexpr USHORT DecoderStopUnits = 0x009F;
}  // namespace CodecOpcode
inline constexpr UCHAR EncoderAudioUnit = 1;
inline constexpr UCHAR DecoderAudioUnit = 3;
inline constexpr UCHAR DecoderDisplayUnit = 15;
inline constexpr UCHAR DecoderInitUnits[] = {14, 2, 3};
inline constexpr UCHAR DecoderUnitsAll = 0x07;  // one bit per entry of DecoderInitUnits
inline constexpr ULONG Mpeg1StartTarget = 0x00000100;
inline constexpr ULONG Mpeg2StartTarget = 0x00000300;

enum class RateControl : UCHAR { None, Constant, Variable };

// ---- streams ---------------------------------------------------------------------------------
// The encoder's output buffer: 512 packs, about a second at the top rate of 8 Mbit/s and two at
// the default 4.2 Mbit/s, which is what the chip's stream memory holds while the host is slow.
inline constexpr ULONG EncoderOutputBufferSize = 1024 * 1024;
// The decoder's input buffer: 128 packs, a little above an MPEG-2 main-profile decoder's
// 1,835,008-bit video buffer.
inline constexpr ULONG DecoderInputBufferSize = 256 * 1024;
// The drain rate of a decoder that has seen no pack header yet: the multiplexer's top rate.
inline constexpr ULONG DecoderDefaultDrainRate = 10080000 / 8;  // bytes/s

// What feeds a running encoder's stream (a setting: kept by Reset).
enum class StreamSourceKind : UCHAR {
  Mpeg,     // the analog input coded as the encoder was programmed (mpegencoder.h)
  Pattern,  // counter-pattern packs at the programmed bit rate (mpegstream.h)
};

// The two streams as the box sees them, brought to the platform clock's now.
struct CodecStreamStatus {
  ULONG EncoderBufferSize = EncoderOutputBufferSize;
  ULONG EncoderBufferFill = 0;
  ULONG EncoderBufferPeak = 0;     // the largest fill since the encoder's start
  ULONGLONG EncoderProduced = 0;   // bytes since the start, dropped ones included
  ULONGLONG EncoderDelivered = 0;  // bytes read on bulk IN
  ULONGLONG EncoderDropped = 0;    // bytes that found the buffer full
  ULONG EncoderDroppedPacks = 0;
  ULONGLONG EncoderFlushed = 0;    // bytes a flush (0x2B) discarded
  ULONG DecoderBufferSize = DecoderInputBufferSize;
  ULONG DecoderBufferFill = 0;
  ULONGLONG DecoderReceived = 0;   // bytes written on bulk OUT while the decoder ran
  ULONGLONG DecoderConsumed = 0;   // bytes the decoder drained
  ULONG DecoderDrainRate = DecoderDefaultDrainRate;  // bytes/s
  DecoderCounts Decoded;  // since the decoder's start
  bool EncoderFellBack = false;  // the MPEG coders could not start: the pattern runs instead
  bool DecoderMissing = false;   // the MPEG coders could not be loaded: data is only drained
};

// The audio settings of an audio block: flag a from [01 a 01 00], the sampling frequency,
// the audio bit rate in kbit/s (fourth word), flag b from the top byte of the fifth word.
struct CodecAudioSettings {
  UCHAR FlagA;
  ULONG SamplingFrequency;
  UCHAR FlagB;
  ULONG BitRateKbps = 0;
};

// What the encoder microcode was told since it started.
struct EncoderState {
  bool ParametersBegun = false;  // chip command 0x27
  bool Programmed = false;       // 0x27, then the programming's last block
  std::optional<ULONG> WidthCode;
  RateControl Rate = RateControl::None;
  ULONG BitRate = 0;  // bit/s: the constant rate or the variable rate's average
  ULONG PeakBitRate = 0;
  std::optional<ULONG> StandardCode;
  std::optional<ULONG> MuxAudioDelay;
  std::optional<CodecAudioSettings> Audio;
  bool Running = false;
  ULONG Starts = 0;
  ULONG Stops = 0;
  ULONG Flushes = 0;
};

// What the decoder microcode was told since it started.
struct DecoderState {
  bool PlaybackStarted = false;  // chip command 0x26
  UCHAR UnitsSetUp = 0;          // a bit per init block seen (DecoderInitUnits order)
  std::optional<ULONG> DisplayWord;  // first argument of block 0x0090: 0x0102000c
  std::optional<CodecAudioSettings> Audio;
  bool Running = false;  // from an accepted 0x22 to the last stop block
  ULONG Starts = 0;
  ULONG Stops = 0;
  ULONGLONG BytesTaken = 0;  // playback data taken while running
  bool UnitsReady() const { return UnitsSetUp == DecoderUnitsAll; }
};

class CodecChip {
 public:
  // Power-on state: memory empty, nothing loaded, no blocks, erase status word 0.
  void Reset();

  // Microcode records. Each returns false (the request stalls) when the chip refuses it:
  // a block outside memory, an unknown packing mode.
  bool BeginBlock(ULONG address, ULONG length);
  bool BeginFill(ULONG fillLength, UCHAR packing);
  bool ByteRecord(ULONG address, UCHAR value);
  void DelayRecord(USHORT count);

  // True while a block or fill still waits for bulk OUT data.
  bool LoadPending() const { return loadRemaining_ != 0; }
  // Takes bulk OUT bytes for the pending load; returns how many it took (the rest is stream
  // data the chip does not consume yet).
  ULONG TakeLoadData(const UCHAR* data, ULONG length);

  // Codec command block (0x20): checks lead byte, word count and length, parses the words into
  // whole commands and applies them to the running encoder or decoder. False (the request
  // stalls) when the block is malformed, and for an encoder start unless an encoder runs, was
  // programmed (0x27, then the programming's last block) and given a bit rate, and the start
  // names its MPEG version's target. Without a width block the microcode keeps its own width
  // (WidthCode stays empty).
  bool CommandBlock(const UCHAR* block, ULONG length);
  // A no-data chip command (the firmware passes on only the codes it knows). 0x25 starts the
  // image identified at address 0 (none: nothing runs); 0x23 stops what runs. False (stall)
  // only for 0x22 unless the decoder runs, playback was started (0x26) and its three units
  // were set up.
  bool ChipCommand(UCHAR code);

  ULONG EraseStatusWord() const { return eraseStatus_; }
  void SetEraseStatusWord(ULONG value) { eraseStatus_ = value; }
  // The erase status command (0x2D): the word, after a running erase counted one poll.
  ULONG PollEraseStatus();
  // Polls an erase takes: the status word reads 0 at poll `polls` (>= 1; EraseNeverEnds: it
  // never does). A setting: kept by Reset.
  void SetErasePolls(ULONG polls) { erasePolls_ = polls == 0 ? 1 : polls; }
  bool Erasing() const { return erasing_; }
  ULONG Erases() const { return erases_; }  // erases finished

  // What runs and what it was told.
  Microcode Running() const { return running_; }
  USHORT RunningLines() const { return runningLines_; }  // 525 or 625 for an encoder, else 0
  const EncoderState& Encoder() const { return encoder_; }
  const DecoderState& Decoder() const { return decoder_; }
  const std::vector<CodecCommandLog>& Commands() const { return commands_; }
  // Every byte the fill records delivered, in order (the 8-byte entries as sent).
  const std::vector<UCHAR>& FillData() const { return fillData_; }

  // ---- streams. Time is the platform clock (KeQueryPerformanceCounter ticks).
  // Settings, kept by Reset: the encoder's source, and whether to keep a copy of every byte
  // the encoder produces (dropped ones included) and of every byte the running decoder takes
  // into its input buffer, for tests to compare with what was sent or arrived.
  void SetStreamSource(StreamSourceKind kind) { sourceKind_ = kind; }
  StreamSourceKind GetStreamSource() const { return sourceKind_; }
  void SetRecordOutput(bool record) { recordOutput_ = record; }
  void SetRecordDecoderInput(bool record) { recordInput_ = record; }
  // The analog input the MPEG encoder samples; must outlive the chip.
  void AttachAnalogInput(const AnalogInput* input) { input_ = input; }
  // The decoder's pictures also go to this YUV4MPEG2 file (analog output); false when it
  // cannot be created. An empty path stops the writing.
  bool SetAnalogOutput(const std::string& path);
  // The errno of the first failed write to that file (0: none, or no file).
  int AnalogOutputError() const { return analogOutput_ != nullptr ? analogOutput_->WriteError() : 0; }
  // How the encoder codes the stream with the settings it was given (MPEG source).
  MpegEncoderSettings EncoderSettings() const;
  const std::vector<UCHAR>& RecordedOutput() const { return recorded_; }  // since the encoder's start
  // What the decoder took since its start, in order (writes to a stopped decoder are not in it).
  const std::vector<UCHAR>& RecordedDecoderInput() const { return recordedInput_; }

  // Brings the encoder's production and the decoder's drain to the clock's now.
  void Advance();
  CodecStreamStatus StreamStatus() const;

  // The stream's format while the encoder runs.
  ProgramStreamFormat StreamFormat() const;
  // True while the encoder runs and so more stream will come.
  bool EncoderProducing() const { return source_ != nullptr; }
  bool EncoderOutputBuffered() const { return output_.Fill() != 0; }
  // Up to `length` bytes from the output buffer (after an Advance).
  ULONG ReadEncoderOutput(UCHAR* buffer, ULONG length);
  // Clock ticks from now until the encoder's next piece (0 when no encoder runs).
  LONGLONG TicksUntilEncoderOutput() const;
  // Clock ticks from now until `bytes` can be in the output buffer at the stream's rate: exact
  // for the counter-pattern source, an estimate for the MPEG encoder's pieces (at least the
  // next piece's time; 0 when no encoder runs).
  LONGLONG TicksUntilEncoderBytes(ULONG bytes) const;

  // Playback data on bulk OUT (after an Advance): while the decoder runs, what fits in its
  // input buffer goes in; otherwise the bytes are taken and thrown away. Returns the bytes
  // taken; fewer than `length` means the endpoint must wait for room.
  ULONG TakePlaybackData(const UCHAR* data, ULONG length);
  // Clock ticks from now until `bytes` (at most the buffer's size) fit in the decoder's input
  // buffer (0: they fit, or no decoder runs).
  LONGLONG TicksUntilDecoderRoom(ULONG bytes) const;

  // The four memory bytes at `address` (unwritten bytes read 0), in memory order, which is the
  // big-endian order of the word. False when they lie outside memory.
  bool ReadWord(ULONG address, UCHAR out[CodecWordSize]) const;

  // Memory as written: start address -> bytes of a contiguous written range.
  const std::map<ULONG, std::vector<UCHAR>>& Memory() const { return memory_; }
  // Bytes at [address, address + length): unwritten bytes read 0.
  std::vector<UCHAR> ReadMemory(ULONG address, ULONG length) const;
  bool IsWritten(ULONG address) const;

  const std::vector<MicrocodeRecordLog>& Records() const { return records_; }
  const std::vector<std::vector<UCHAR>>& CommandBlocks() const { return blocks_; }
  ULONG ChipCommandCount(UCHAR code) const { return chipCommands_[code]; }
  UCHAR LastChipCommand() const { return lastChipCommand_; }
  ULONG DelayTotal() const { return delayTotal_; }
  ULONG DiscardedFillBytes() const { return discardedFill_; }

 private:
  void WriteMemory(ULONG address, const UCHAR* data, ULONG length);
  void StoreFillEntry(const UCHAR entry[FillEntrySize]);
  void StartMicrocode();
  void StopMicrocode();
  bool ApplyEncoderCommands(const std::vector<CodecCommandLog>& commands);
  bool ApplyDecoderCommands(const std::vector<CodecCommandLog>& commands);
  void StartEncoderStream();
  void StopEncoderStream();
  void ApplyDisplayLines();  // the analog output's line count from the display block
  void StartDecoderStream();
  void StopDecoderStream();
  void StorePiece(const std::vector<UCHAR>& piece);
  void DrainDecoderInput(LONGLONG now);
  void NotePackHeaders(const UCHAR* data, ULONG length);

  enum class Load : UCHAR { None, Block, Fill };

  std::map<ULONG, std::vector<UCHAR>> memory_;
  std::vector<MicrocodeRecordLog> records_;
  std::vector<std::vector<UCHAR>> blocks_;
  std::array<ULONG, 256> chipCommands_{};
  UCHAR lastChipCommand_ = 0;
  Load load_ = Load::None;
  ULONG loadAddress_ = 0;
  ULONG loadRemaining_ = 0;
  size_t loadRecord_ = 0;  // index in records_ of the load in progress
  UCHAR fillEntry_[FillEntrySize] = {};
  ULONG fillEntryUsed_ = 0;
  ULONG eraseStatus_ = 0;
  ULONG delayTotal_ = 0;
  ULONG discardedFill_ = 0;

  std::vector<UCHAR> fillData_;
  std::vector<CodecCommandLog> commands_;
  Microcode running_ = Microcode::None;
  USHORT runningLines_ = 0;
  bool eraseArmed_ = false;
  bool erasing_ = false;
  ULONG erasePolls_ = DefaultErasePolls;
  ULONG eraseLeft_ = 0;
  ULONG erases_ = 0;
  EncoderState encoder_;
  DecoderState decoder_;

  // Streams.
  StreamSourceKind sourceKind_ = StreamSourceKind::Mpeg;
  bool recordOutput_ = false;
  bool recordInput_ = false;
  const AnalogInput* input_ = nullptr;
  std::unique_ptr<AnalogOutput> analogOutput_;
  std::unique_ptr<PlaybackDecoder> mpegDecoder_;  // while the decoder runs
  std::vector<UCHAR> drained_;
  std::vector<UCHAR> recorded_;
  std::vector<UCHAR> recordedInput_;
  std::unique_ptr<StreamSource> source_;  // while the encoder runs
  std::vector<UCHAR> piece_;
  StreamBuffer output_{EncoderOutputBufferSize};
  StreamBuffer decoderInput_{DecoderInputBufferSize};
  CodecStreamStatus status_;
  LONGLONG streamStart_ = 0;  // clock ticks of the accepted start
  LONGLONG drainTime_ = 0;    // clock ticks up to which the decoder has drained
  ULONGLONG drainCarry_ = 0;
  std::vector<UCHAR> scanTail_;  // the last bytes taken, for a pack header split across writes
  ULONG headerDrainRate_ = DecoderDefaultDrainRate;  // bytes/s the last pack header claims
  ULONG pictureDrainRate_ = 0;  // bytes/s the pictures need at least (see PictureDrainRate)
};

}  // namespace box
