// The codec chip: memory written by microcode records, loads fed from bulk OUT, command
// blocks, chip commands, erase status and chip word reads; what the started microcode does
// (erase, encoder and decoder set-up, the encoder's stream, the decoder's intake).
#include "box/codecchip.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "box/firmwarecmds.h"
#include "platform/kernel.h"

namespace box {
namespace {

// Keeps a sparse memory that load records fill, and acts on commands according to the microcode
// identified in it when RunMicrocode arrives. An encoder start creates source_; Advance turns
// elapsed clock ticks into pieces in output_, which ReadEncoderOutput empties. For playback,
// TakePlaybackData fills decoderInput_, and Advance drains it into mpegDecoder_ at the rate read
// from the pack headers. Nothing runs in the background, so streams move on only when Advance is
// called, directly or by a stop or flush. StopMicrocode drops both streams and their settings but
// leaves memory and logs alone.
ULONG BigEndian32(const UCHAR* p) {
  return (ULONG{p[0]} << 24) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 8) | ULONG{p[3]};
}

// Compares by subtraction because address + length could wrap. An empty range right at the end of
// memory passes.
bool InsideMemory(ULONG address, ULONG length) {
  return address <= CodecMemorySize && length <= CodecMemorySize - address;
}

inline constexpr ULONG IdFunctionOffset = 4;
inline constexpr ULONG IdVersionOffset = 5;
inline constexpr ULONG IdLinesOffset = 6;
inline constexpr USHORT Lines525 = 525;
inline constexpr USHORT Lines625 = 625;
inline constexpr ULONG CommandFixedWords = 2;  // target and op word
inline constexpr ULONG OpcodeShift = 16;
inline constexpr ULONG UnitShift = 8;
inline constexpr ULONG ArgCountMask = 0xFF;
inline constexpr ULONG DefaultAudioKbps = 320;  // what the driver's audio block carries
inline constexpr ULONG MaxAudioDelayMs = 1000;
inline constexpr ULONG MuxRateUnit = 50;  // program_mux_rate counts 50 bytes/s
// Bytes after a pack start code up to the end of its mux rate field.
inline constexpr size_t Mpeg1MuxRateEnd = 8;
inline constexpr size_t Mpeg2MuxRateEnd = 9;
inline constexpr UCHAR SequenceHeaderCode = 0xB3;
inline constexpr size_t SequenceSizeEnd = 4;  // bytes after its start code: sizes, frame rate
inline constexpr size_t StartCodeSize = 4;
// The least a coded picture takes per macroblock (its slice and macroblock headers and, in an
// I picture, the DC coefficients, averaged over a group of pictures): the floor of the rate at
// which a decoder that shows every picture at its frame rate takes its input.
inline constexpr ULONG MinBytesPerMacroblock = 2;
inline constexpr ULONG MacroblockSize = 16;

// frame_rate_code 1..8 as a fraction.
struct FrameRate {
  ULONG Numerator;
  ULONG Denominator;
};
inline constexpr FrameRate FrameRates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                           {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
inline constexpr FrameRate Rate525 = FrameRates[3];
inline constexpr FrameRate Rate625 = FrameRates[2];
inline constexpr ULONG DisplayWidth = 720;
inline constexpr ULONG DisplayHeight525 = 480;
inline constexpr ULONG DisplayHeight625 = 576;

// Bytes per second a decoder takes at least to show width x height pictures at `rate`.
ULONG PictureDrainRate(ULONG width, ULONG height, FrameRate rate) {
  const ULONGLONG macroblocks = ULONGLONG{(width + MacroblockSize - 1) / MacroblockSize} *
                                ((height + MacroblockSize - 1) / MacroblockSize);
  return static_cast<ULONG>(macroblocks * MinBytesPerMacroblock * rate.Numerator /
                            rate.Denominator);
}

LONGLONG ClockNow() { return KeQueryPerformanceCounter(nullptr).QuadPart; }

// The words of a block as commands; false when they do not split into whole commands.
bool ParseCommands(const UCHAR* block, ULONG words, std::vector<CodecCommandLog>* out) {
  // The caller has already matched the block's length to words, so the reads stay inside the block
  // as long as left is respected.
  const UCHAR* p = block + CodecBlockHeaderSize;
  ULONG left = words;
  while (left != 0) {
    if (left < CommandFixedWords) return false;
    CodecCommandLog c;
    c.Lead = block[0];
    c.Target = BigEndian32(p);
    // An op word of 0x00120305 gives opcode 0x12, unit 3 and five argument words, seven words in
    // all with the target.
    const ULONG op = BigEndian32(p + CodecWordSize);
    c.Opcode = static_cast<USHORT>(op >> OpcodeShift);
    c.Unit = static_cast<UCHAR>(op >> UnitShift);
    const ULONG n = op & ArgCountMask;
    p += CommandFixedWords * CodecWordSize;
    left -= CommandFixedWords;
    // The count comes from the block itself, so it is checked before any argument is read.
    if (n > left) return false;
    for (ULONG i = 0; i < n; ++i, p += CodecWordSize) c.Args.push_back(BigEndian32(p));
    left -= n;
    out->push_back(std::move(c));
  }
  return true;
}

// Reads up to Args[4], so callers first check for at least five arguments. The casts keep bits 16
// to 23 of Args[1] and the top byte of Args[4].
CodecAudioSettings AudioOf(const CodecCommandLog& c) {
  return {static_cast<UCHAR>(c.Args[1] >> 16), c.Args[2], static_cast<UCHAR>(c.Args[4] >> 24), c.Args[3]};
}

}  // namespace

// Returns the chip to its initial state but carries over what was configured from outside: the
// erase length, the source choice, the recording switches, the input and the analog output. A new
// setting of that kind must be saved and restored here too.
void CodecChip::Reset() {
  const ULONG polls = erasePolls_;
  const StreamSourceKind source = sourceKind_;
  const bool record = recordOutput_;
  const bool recordInput = recordInput_;
  const AnalogInput* input = input_;
  // Moved out first, since the assignment below would otherwise destroy the open output.
  std::unique_ptr<AnalogOutput> output = std::move(analogOutput_);
  *this = CodecChip{};
  erasePolls_ = polls;
  sourceKind_ = source;
  recordOutput_ = record;
  recordInput_ = recordInput;
  input_ = input;
  analogOutput_ = std::move(output);
}

// Announces a block whose bytes arrive later through TakeLoadData. It replaces a load still in
// progress, while a refused address leaves that load as it was.
bool CodecChip::BeginBlock(ULONG address, ULONG length) {
  if (!InsideMemory(address, length)) return false;
  // An empty block is recorded but waits for no data.
  load_ = length != 0 ? Load::Block : Load::None;
  loadAddress_ = address;
  loadRemaining_ = length;
  // Kept as an index, since a pointer would not survive growth of records_.
  loadRecord_ = records_.size();
  records_.push_back({FirmwareCommand::MicrocodeBlock, address, length, 0, 0});
  return true;
}

// The packing is checked and recorded; TakeLoadData assembles entries the same way for both kinds.
bool CodecChip::BeginFill(ULONG fillLength, UCHAR packing) {
  if (packing != FillPacking::PackedGroups && packing != FillPacking::RawBytes) return false;
  load_ = fillLength != 0 ? Load::Fill : Load::None;
  loadRemaining_ = fillLength;
  fillEntryUsed_ = 0;
  loadRecord_ = records_.size();
  records_.push_back({FirmwareCommand::MicrocodeFill, 0, fillLength, 0, packing});
  return true;
}

// Writes at once and leaves a block or fill in progress untouched.
bool CodecChip::ByteRecord(ULONG address, UCHAR value) {
  if (!InsideMemory(address, 1)) return false;
  WriteMemory(address, &value, 1);
  records_.push_back({FirmwareCommand::MicrocodeByte, address, 1, 0, 0});
  return true;
}

// No time passes here: the count is added to the total and recorded in the length field.
void CodecChip::DelayRecord(USHORT count) {
  delayTotal_ += count;
  records_.push_back({FirmwareCommand::MicrocodeDelay, 0, count, 0, 0});
}

// Returns how many bytes the load used, so the caller can tell where it ended. With 40 bytes
// outstanding, a call with 64 takes 40; the next returns 0 until another load begins.
ULONG CodecChip::TakeLoadData(const UCHAR* data, ULONG length) {
  if (loadRemaining_ == 0) return 0;
  const ULONG take = std::min(length, loadRemaining_);
  if (load_ == Load::Block) {
    WriteMemory(loadAddress_, data, take);
    loadAddress_ += take;
  } else {
    fillData_.insert(fillData_.end(), data, data + take);
    for (ULONG i = 0; i < take; ++i) {
      // An entry may be split between two calls, so its bytes collect in a member rather than a
      // local buffer.
      fillEntry_[fillEntryUsed_++] = data[i];
      if (fillEntryUsed_ == FillEntrySize) {
        StoreFillEntry(fillEntry_);
        fillEntryUsed_ = 0;
      }
    }
  }
  loadRemaining_ -= take;
  records_[loadRecord_].Received += take;
  if (loadRemaining_ == 0) {
    discardedFill_ += fillEntryUsed_;  // a fill that ends inside an entry
    fillEntryUsed_ = 0;
    load_ = Load::None;
  }
  return take;
}

// An entry is an address word followed by a data word. The address is aligned down first; an entry
// outside memory is counted as discarded and the fill goes on.
void CodecChip::StoreFillEntry(const UCHAR entry[FillEntrySize]) {
  const ULONG address = BigEndian32(entry) & CodecWordAlignMask;
  if (!InsideMemory(address, CodecWordSize)) {
    discardedFill_ += FillEntrySize;
    return;
  }
  WriteMemory(address, entry + CodecWordSize, CodecWordSize);
}

// A block is a lead byte, a big-endian word count and exactly that many words. It is logged only
// after it has been parsed and accepted, so a refused block leaves no trace in blocks_ or
// commands_.
bool CodecChip::CommandBlock(const UCHAR* block, ULONG length) {
  if (length < CodecBlockHeaderSize || block[0] > CodecBlockLeadMax) return false;
  const ULONG words = BigEndian32(block + 1);
  // The division comes first because the product could wrap: 0x40000001 four-byte words would
  // multiply to 4 and match a short block.
  if (words > (length - CodecBlockHeaderSize) / CodecWordSize ||
      CodecBlockHeaderSize + CodecWordSize * words != length)
    return false;
  std::vector<CodecCommandLog> commands;
  if (!ParseCommands(block, words, &commands)) return false;

  // Only a microcode that runs acts on commands; without one they are kept and do nothing,
  // except that an encoder start needs a programmed encoder.
  bool accepted = true;
  if (running_ == Microcode::Mpeg1Encoder || running_ == Microcode::Mpeg2Encoder) {
    accepted = ApplyEncoderCommands(commands);
  } else if (running_ == Microcode::Decoder) {
    accepted = ApplyDecoderCommands(commands);
  } else {
    for (const CodecCommandLog& c : commands)
      if (c.Opcode == CodecOpcode::Start) accepted = false;
  }
  if (!accepted) return false;

  blocks_.emplace_back(block, block + length);
  commands_.insert(commands_.end(), commands.begin(), commands.end());
  return true;
}

bool CodecChip::ApplyEncoderCommands(const std::vector<CodecCommandLog>& commands) {
  // A start is checked whole before anything changes: both units or neither.
  for (const CodecCommandLog& c : commands) {
    // The check sees the state left by earlier blocks. Rate control and ProgrammingDone in the
    // same block as the start come too late for it, and the block is refused.
    if (c.Opcode != CodecOpcode::Start) continue;
    const ULONG target = running_ == Microcode::Mpeg1Encoder ? Mpeg1StartTarget : Mpeg2StartTarget;
    if (!encoder_.Programmed || encoder_.Rate == RateControl::None || c.Target != target)
      return false;
  }
  for (const CodecCommandLog& c : commands) {
    const size_t n = c.Args.size();
    switch (c.Opcode) {
      case CodecOpcode::PictureWidth:
        if (n >= 1) encoder_.WidthCode = c.Args[0];
        break;
      case CodecOpcode::ConstantBitRate:
        if (n >= 1) {
          encoder_.Rate = RateControl::Constant;
          encoder_.BitRate = c.Args[0];
        }
        break;
      case CodecOpcode::VariableBitRate:
        // A block with too few arguments changes nothing but is still accepted, as with the other
        // settings here.
        if (n >= 6) {
          encoder_.Rate = RateControl::Variable;
          encoder_.PeakBitRate = c.Args[1];
          encoder_.BitRate = c.Args[5];
        }
        break;
      case CodecOpcode::Standard:
        if (n >= 1) encoder_.StandardCode = c.Args[0];
        break;
      case CodecOpcode::Multiplexer:
        if (n >= 8) encoder_.MuxAudioDelay = c.Args[7];
        break;
      case CodecOpcode::Audio:
        // The decoder uses the same opcode, so the unit number decides whether the block is meant
        // for the encoder.
        if (c.Unit == EncoderAudioUnit && n >= 5) encoder_.Audio = AudioOf(c);
        break;
      case CodecOpcode::ProgrammingDone:
        // Counts only after the EncoderParameters chip command, which opens a round of
        // programming.
        if (encoder_.ParametersBegun) encoder_.Programmed = true;
        break;
      case CodecOpcode::Start:
        // When several units are started, the first start opens the stream and the later ones find
        // it running.
        if (!encoder_.Running) {
          encoder_.Running = true;
          ++encoder_.Starts;
          StartEncoderStream();
        }
        break;
      case CodecOpcode::Stop:
        if (encoder_.Running) {
          ++encoder_.Stops;
          StopEncoderStream();
        }
        encoder_.Running = false;
        break;
      default:
        break;  // settings the model does not keep
    }
  }
  return true;
}

// Accepts every well-formed block; opcodes and units it does not know have no effect.
bool CodecChip::ApplyDecoderCommands(const std::vector<CodecCommandLog>& commands) {
  for (const CodecCommandLog& c : commands) {
    const size_t n = c.Args.size();
    switch (c.Opcode) {
      case CodecOpcode::DecoderInit:
        // Each unit sets the bit of its place in the table, the third one 0x04; StartDecoder is
        // refused until UnitsReady holds.
        for (size_t i = 0; i < sizeof(DecoderInitUnits); ++i)
          if (c.Unit == DecoderInitUnits[i]) decoder_.UnitsSetUp |= static_cast<UCHAR>(1u << i);
        break;
      case CodecOpcode::DecoderDisplay:
        if (n >= 1) decoder_.DisplayWord = c.Args[0];
        // The driver may send the display block after the start: the output takes the line
        // count it names from its next picture on.
        ApplyDisplayLines();
        break;
      case CodecOpcode::Audio:
        if (c.Unit == DecoderAudioUnit && n >= 5) decoder_.Audio = AudioOf(c);
        break;
      case CodecOpcode::DecoderStopUnits:
        // The display unit's stop is the last of the stop sequence.
        if (c.Unit == DecoderDisplayUnit) {
          // The stream is stopped while Running is still set, because Advance drains the input
          // only for a running decoder. Clearing the flag first would lose the bytes due up to
          // now.
          if (decoder_.Running) {
            ++decoder_.Stops;
            StopDecoderStream();
          }
          decoder_.Running = false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// StartDecoder is the one command that can be refused. Codes without a case are accepted, and
// accepted codes are counted and remembered as the last command.
bool CodecChip::ChipCommand(UCHAR code) {
  const bool encoder = running_ == Microcode::Mpeg1Encoder || running_ == Microcode::Mpeg2Encoder;
  bool accepted = true;
  switch (code) {
    case FirmwareCommand::ChipIdle:
      StopMicrocode();
      break;
    case FirmwareCommand::RunMicrocode:
      StartMicrocode();
      break;
    case FirmwareCommand::BeginErase:
      // Holds until the next microcode start, which reads the flag and clears it.
      eraseArmed_ = true;
      break;
    case FirmwareCommand::EraseFailed:
      eraseArmed_ = false;
      break;
    case FirmwareCommand::EncoderParameters:
      if (encoder) {
        // Reopening the parameters withdraws Programmed, so a start is refused until
        // ProgrammingDone comes again.
        encoder_.ParametersBegun = true;
        encoder_.Programmed = false;
      }
      break;
    case FirmwareCommand::FlushEncoder:
      // The output buffer is emptied, so that a later start does not hand on the tail of
      // this stream.
      if (encoder) {
        ++encoder_.Flushes;
        // Pieces already due are made first so that they are discarded too; otherwise the next
        // Advance would put them into the emptied buffer.
        Advance();
        status_.EncoderFlushed += output_.Discard(output_.Fill());
      }
      break;
    case FirmwareCommand::StartPlayback:
      if (running_ == Microcode::Decoder) decoder_.PlaybackStarted = true;
      break;
    case FirmwareCommand::StartDecoder:
      // Playback must have been started and the units set up first. Repeating the command on a
      // running decoder is accepted and changes nothing.
      accepted = running_ == Microcode::Decoder && decoder_.PlaybackStarted && decoder_.UnitsReady();
      if (accepted && !decoder_.Running) {
        decoder_.Running = true;
        ++decoder_.Starts;
        StartDecoderStream();
      }
      break;
    default:
      break;
  }
  if (!accepted) return false;
  ++chipCommands_[code];
  lastChipCommand_ = code;
  return true;
}

void CodecChip::StartMicrocode() {
  // Read before StopMicrocode, which clears the flag.
  const bool armed = eraseArmed_;
  StopMicrocode();
  // Unwritten memory reads as zero, so this works even when no image has been loaded.
  std::vector<UCHAR> id = ReadMemory(MicrocodeIdAddress, MicrocodeIdSize);
  if (std::memcmp(id.data(), MicrocodeIdMagic, sizeof(MicrocodeIdMagic)) != 0) return;
  // Bytes 0x02 0x71 give 625 and 0x02 0x0D give 525.
  const USHORT lines = static_cast<USHORT>((id[IdLinesOffset] << 8) | id[IdLinesOffset + 1]);
  const UCHAR version = id[IdVersionOffset];

  // An image the chip cannot identify starts nothing.
  Microcode kind;
  switch (id[IdFunctionOffset]) {
    case MicrocodeFunction::Eraser:
      kind = Microcode::Eraser;
      break;
    case MicrocodeFunction::Encoder:
      // Returning here leaves running_ at None, since the previous microcode has already been
      // stopped.
      if ((version != 1 && version != 2) || (lines != Lines525 && lines != Lines625)) return;
      kind = version == 1 ? Microcode::Mpeg1Encoder : Microcode::Mpeg2Encoder;
      break;
    case MicrocodeFunction::Decoder:
      kind = Microcode::Decoder;
      break;
    default:
      return;
  }

  running_ = kind;
  runningLines_ = kind == Microcode::Mpeg1Encoder || kind == Microcode::Mpeg2Encoder ? lines : 0;
  if (kind == Microcode::Eraser) {
    erasing_ = true;
    // Without a preceding BeginErase the eraser stays busy for good: polls return EraseBusyWord
    // and the memory is kept.
    eraseLeft_ = armed ? erasePolls_ : EraseNeverEnds;
    eraseStatus_ = armed ? eraseLeft_ : EraseBusyWord;
  }
}

// Ends whatever runs and forgets its settings, so encoder and decoder must be programmed anew
// after each start. The counters in status_ remain readable.
void CodecChip::StopMicrocode() {
  if (mpegDecoder_ != nullptr) mpegDecoder_->Finish();
  mpegDecoder_.reset();
  source_.reset();
  output_.Clear();
  decoderInput_.Clear();
  scanTail_.clear();
  running_ = Microcode::None;
  runningLines_ = 0;
  erasing_ = false;
  eraseArmed_ = false;
  encoder_ = EncoderState{};
  decoder_ = DecoderState{};
}

ULONG CodecChip::PollEraseStatus() {
  if (!erasing_ || eraseLeft_ == EraseNeverEnds) return eraseStatus_;
  // Each poll is one step of the erase. With erasePolls_ at 3 the polls return 2, 1 and 0, and the
  // memory is cleared on the last; later polls keep returning 0.
  if (--eraseLeft_ == 0) {
    // The eraser clears the whole memory, itself included, and halts.
    memory_.clear();
    running_ = Microcode::None;
    erasing_ = false;
    ++erases_;
  }
  eraseStatus_ = eraseLeft_;
  return eraseStatus_;
}

ProgramStreamFormat CodecChip::StreamFormat() const {
  return {running_ == Microcode::Mpeg1Encoder ? MpegSystem::Mpeg1 : MpegSystem::Mpeg2,
          encoder_.BitRate};
}

// ---- streams -----------------------------------------------------------------------------

CodecStreamStatus CodecChip::StreamStatus() const {
  // Buffer levels are read at the time of the call, without advancing the streams first.
  CodecStreamStatus status = status_;
  status.EncoderBufferFill = output_.Fill();
  status.EncoderBufferPeak = output_.PeakFill();
  status.DecoderBufferFill = decoderInput_.Fill();
  return status;
}

void CodecChip::StartEncoderStream() {
  // The encoder's counters restart with its stream, while the decoder's byte totals are carried
  // over.
  const CodecStreamStatus kept = status_;
  status_ = CodecStreamStatus{};
  status_.DecoderReceived = kept.DecoderReceived;
  status_.DecoderConsumed = kept.DecoderConsumed;
  output_.Clear();
  recorded_.clear();
  // The source counts its ticks from this moment; Advance compares them with the time elapsed
  // since.
  streamStart_ = ClockNow();
  if (sourceKind_ == StreamSourceKind::Mpeg && input_ != nullptr) {
    const MpegCodecModule* codecs = MpegCodecs();
    // May yield no source, in which case the pattern source below takes over and EncoderFellBack
    // reports it.
    if (codecs != nullptr) source_ = codecs->MakeSource(EncoderSettings(), input_);
    status_.EncoderFellBack = source_ == nullptr;
  }
  if (source_ == nullptr) source_ = MakePatternSource(StreamFormat());
}

void CodecChip::StopEncoderStream() {
  // What the encoder made up to the stop, and the end of its stream, stay readable.
  Advance();
  // Comes after Advance, so the closing bytes follow every piece that was due before the stop.
  source_->Finish(&piece_);
  StorePiece(piece_);
  source_.reset();
}

void CodecChip::ApplyDisplayLines() {
  // The display block's last byte is 1 for a 625-line picture.
  if (analogOutput_ != nullptr) analogOutput_->SetLines625((decoder_.DisplayWord.value_or(0) & 0xFF) == 1);
}

void CodecChip::StartDecoderStream() {
  decoderInput_.Clear();
  recordedInput_.clear();
  scanTail_.clear();
  drainTime_ = ClockNow();
  drainCarry_ = 0;
  status_.DecoderBufferFill = 0;
  status_.DecoderReceived = 0;
  status_.DecoderConsumed = 0;
  headerDrainRate_ = DecoderDefaultDrainRate;
  // Until a sequence header says otherwise, the pictures are the display standard's.
  const bool lines625 = (decoder_.DisplayWord.value_or(0) & 0xFF) == 1;
  pictureDrainRate_ = PictureDrainRate(DisplayWidth, lines625 ? DisplayHeight625 : DisplayHeight525,
                                       lines625 ? Rate625 : Rate525);
  status_.DecoderDrainRate = std::max(headerDrainRate_, pictureDrainRate_);
  status_.Decoded = DecoderCounts{};
  ApplyDisplayLines();
  const MpegCodecModule* codecs = MpegCodecs();
  if (codecs != nullptr) mpegDecoder_ = codecs->MakeDecoder(analogOutput_.get());
  status_.DecoderMissing = mpegDecoder_ == nullptr;
}

void CodecChip::StopDecoderStream() {
  Advance();
  decoderInput_.Clear();  // a stopped decoder drops what it had not decoded
  if (mpegDecoder_ != nullptr) {
    // Finish comes before Counts, so whatever it still decodes is included in the totals.
    mpegDecoder_->Finish();
    status_.Decoded = mpegDecoder_->Counts();
    mpegDecoder_.reset();
  }
}

// An empty path closes the output. A new one replaces the old only once it has opened, so a
// failure leaves the old one in place.
bool CodecChip::SetAnalogOutput(const std::string& path) {
  if (path.empty()) {
    analogOutput_.reset();
    return true;
  }
  const MpegCodecModule* codecs = MpegCodecs();
  if (codecs == nullptr) return false;
  std::unique_ptr<AnalogOutput> output = codecs->MakeAnalogOutput();
  if (output == nullptr || !output->Open(path)) return false;
  analogOutput_ = std::move(output);
  return true;
}

MpegEncoderSettings CodecChip::EncoderSettings() const {
  MpegEncoderSettings s;
  const bool mpeg2 = running_ != Microcode::Mpeg1Encoder;
  const bool lines625 = runningLines_ == Lines625;
  s.System = mpeg2 ? MpegSystem::Mpeg2 : MpegSystem::Mpeg1;
  s.Lines625 = lines625;
  // Width codes as the driver sends them; without a width block (or for a code the
  // microcode lacks) the microcode's own: full width for MPEG-2, SIF for MPEG-1.
  static constexpr int Mpeg1Widths[] = {480, 352, 320};
  // Zero marks a code without a width: 3 gives 544, while 2 and 9 both fall back to 720.
  static constexpr int Mpeg2Widths[] = {720, 704, 0, 544, 480, 0, 0, 352};
  const ULONG code = encoder_.WidthCode.value_or(0xFFFFFFFF);
  s.Width = mpeg2 ? (code < std::size(Mpeg2Widths) && Mpeg2Widths[code] != 0 ? Mpeg2Widths[code] : 720)
                  : (code < std::size(Mpeg1Widths) ? Mpeg1Widths[code] : 352);
  s.Height = mpeg2 ? (lines625 ? 576 : 480) : (lines625 ? 288 : 240);
  s.Variable = encoder_.Rate == RateControl::Variable;
  s.BitRate = encoder_.BitRate;
  s.PeakBitRate = encoder_.PeakBitRate;
  if (encoder_.Audio) {
    const ULONG f = encoder_.Audio->SamplingFrequency;
    s.AudioSampleRate = f == 32000 || f == 44100 || f == 48000 ? f : 48000;
    // Rates outside this list fall back to the default: 224 becomes 224,000 bits/s and 100 becomes
    // 320,000.
    static constexpr ULONG LayerTwoKbps[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    const ULONG kbps = encoder_.Audio->BitRateKbps;
    s.AudioBitRate = std::find(std::begin(LayerTwoKbps), std::end(LayerTwoKbps), kbps) != std::end(LayerTwoKbps)
                         ? kbps * 1000
                         : DefaultAudioKbps * 1000;
    s.AudioCopyright = encoder_.Audio->FlagA != 0;
    s.AudioOriginal = encoder_.Audio->FlagB != 0;
  }
  s.AudioDelayMs = std::min(encoder_.MuxAudioDelay.value_or(0), MaxAudioDelayMs);
  return s;
}

// Brings both streams up to the present. After a long gap the loop works through all overdue
// pieces in order, so the result depends on elapsed time and not on how often it is called.
void CodecChip::Advance() {
  const LONGLONG now = ClockNow();
  if (source_ != nullptr) {
    const LONGLONG elapsed = now - streamStart_;
    while (source_->NextPieceTicks() <= elapsed) {
      // With no room for a pack the piece is lost whatever it holds: it is not made, which
      // keeps a long stretch without a reader from costing its coding time.
      if (output_.Room() < ProgramStreamPackSize) {
        const ULONG lost = source_->SkipPiece();
        status_.EncoderProduced += lost;
        status_.EncoderDropped += lost;
        // Rounds up, so a loss of one pack and one byte counts as two packs.
        status_.EncoderDroppedPacks += (lost + ProgramStreamPackSize - 1) / ProgramStreamPackSize;
        continue;
      }
      source_->ProducePiece(&piece_);
      StorePiece(piece_);
    }
  }
  if (decoder_.Running) DrainDecoderInput(now);
}

void CodecChip::StorePiece(const std::vector<UCHAR>& piece) {
  // Recorded before the buffer check, so the record also holds packs that are then dropped for
  // lack of room.
  if (recordOutput_) recorded_.insert(recorded_.end(), piece.begin(), piece.end());
  const ULONG size = static_cast<ULONG>(piece.size());
  for (ULONG at = 0; at < size; at += ProgramStreamPackSize) {
    const ULONG pack = std::min(ProgramStreamPackSize, size - at);
    status_.EncoderProduced += pack;
    // A pack goes in whole or not at all, so a full buffer costs the reader entire packs and never
    // leaves a torn one.
    if (!output_.PushWhole(piece.data() + at, pack)) {
      status_.EncoderDropped += pack;
      ++status_.EncoderDroppedPacks;
    }
  }
}

// Hands out what is already buffered; pieces that have come due since the last Advance are not
// included.
ULONG CodecChip::ReadEncoderOutput(UCHAR* buffer, ULONG length) {
  const ULONG taken = output_.Pop(buffer, length);
  status_.EncoderDelivered += taken;
  return taken;
}

LONGLONG CodecChip::TicksUntilEncoderOutput() const {
  if (source_ == nullptr) return 0;
  // At least 1 when a source exists, because 0 is the answer for having no encoder stream; an
  // overdue piece gives 1.
  return std::max<LONGLONG>(1, streamStart_ + source_->NextPieceTicks() - ClockNow());
}

LONGLONG CodecChip::TicksUntilEncoderBytes(ULONG bytes) const {
  const LONGLONG next = TicksUntilEncoderOutput();
  const ULONG fill = output_.Fill();
  // The bit rate becomes bytes per second; a rate of 0 leaves just the wait for the next piece.
  const ULONGLONG rate = StreamFormat().BitRate / 8;
  if (source_ == nullptr || rate == 0 || bytes <= fill + ProgramStreamPackSize) return next;
  // The next piece brings a pack; the packs after it come at the stream's rate.
  const ULONGLONG rest = bytes - fill - ProgramStreamPackSize;
  // Output arrives in packs, so the rest is rounded up: with an empty buffer, 2.5 packs wait for
  // the next piece plus two packs' time.
  const ULONGLONG packs = (rest + ProgramStreamPackSize - 1) / ProgramStreamPackSize;
  return next + TicksForBytes(packs * ProgramStreamPackSize, rate);
}

void CodecChip::DrainDecoderInput(LONGLONG now) {
  const LONGLONG elapsed = now - drainTime_;
  if (elapsed <= 0) return;
  drainTime_ = now;
  // The carry holds the part of a byte left over from the last call, so frequent short calls drain
  // as much as one long call.
  const ULONGLONG due = BytesForTicks(elapsed, status_.DecoderDrainRate, &drainCarry_);
  // No more can be decoded than has arrived.
  drained_.resize(static_cast<size_t>(std::min<ULONGLONG>(due, decoderInput_.Fill())));
  const ULONG drained = decoderInput_.Pop(drained_.data(), static_cast<ULONG>(drained_.size()));
  status_.DecoderConsumed += drained;
  if (mpegDecoder_ != nullptr && drained != 0) {
    mpegDecoder_->Take(drained_.data(), drained);
    status_.Decoded = mpegDecoder_->Counts();
  }
  if (decoderInput_.Fill() == 0) drainCarry_ = 0;  // an empty decoder saves up no time
}

ULONG CodecChip::TakePlaybackData(const UCHAR* data, ULONG length) {
  // With no decoder running the data is reported as taken and dropped, so the sender does not
  // stall.
  if (!decoder_.Running) return length;
  const ULONG taken = decoderInput_.Push(data, length);
  // Only the accepted bytes are recorded and scanned; the caller can offer the rest again without
  // it being counted twice.
  if (recordInput_) recordedInput_.insert(recordedInput_.end(), data, data + taken);
  NotePackHeaders(data, taken);
  decoder_.BytesTaken += taken;
  status_.DecoderReceived += taken;
  return taken;
}

LONGLONG CodecChip::TicksUntilDecoderRoom(ULONG bytes) const {
  if (!decoder_.Running) return 0;
  // A request larger than the buffer could never be met, so it waits for an empty buffer instead.
  bytes = std::min(bytes, decoderInput_.Capacity());
  if (decoderInput_.Room() >= bytes) return 0;
  const ULONGLONG missing = bytes - decoderInput_.Room();
  const ULONGLONG rate = status_.DecoderDrainRate;
  // The carried byte-ticks count towards the first byte.
  const ULONGLONG byteTicks = missing * StreamTicksPerSecond - drainCarry_;
  // Rounded up, since a wait one tick short would end before the last byte has left.
  return std::max<LONGLONG>(1, static_cast<LONGLONG>((byteTicks + rate - 1) / rate));
}

// The drain rate follows the program mux rate of the pack headers as they come in, lifted to
// what the pictures of the last sequence header need. The last bytes of each write are kept,
// for a header that the next write completes.
void CodecChip::NotePackHeaders(const UCHAR* data, ULONG length) {
  if (length == 0) return;
  std::vector<UCHAR> scan = scanTail_;
  scan.insert(scan.end(), data, data + length);
  const size_t n = scan.size();
  for (size_t i = 0; i + StartCodeSize <= n; ++i) {
    if (scan[i] != 0 || scan[i + 1] != 0 || scan[i + 2] != 1) continue;
    const UCHAR code = scan[i + 3];
    if (code != PackStartCode[3] && code != SequenceHeaderCode) continue;
    const UCHAR* p = scan.data() + i + StartCodeSize;
    const size_t left = n - i - StartCodeSize;
    if (code == SequenceHeaderCode) {
      if (left < SequenceSizeEnd) break;  // the next write completes it
      const ULONG width = ULONG{p[0]} << 4 | p[1] >> 4;
      const ULONG height = (ULONG{p[1]} & 0x0F) << 8 | p[2];
      const ULONG rateCode = p[3] & 0x0F;
      if (width != 0 && height != 0 && rateCode >= 1 && rateCode <= std::size(FrameRates))
        pictureDrainRate_ = PictureDrainRate(width, height, FrameRates[rateCode - 1]);
      continue;
    }
    // A pack start code at the very end: its header comes with the next write.
    if (left == 0) break;
    const bool mpeg2 = (p[0] & 0xC0) == 0x40;
    if (left < (mpeg2 ? Mpeg2MuxRateEnd : Mpeg1MuxRateEnd)) break;
    const ULONG mux = mpeg2 ? (ULONG{p[6]} << 14 | ULONG{p[7]} << 6 | ULONG{p[8]} >> 2)
                            : ((ULONG{p[5]} & 0x7F) << 15 | ULONG{p[6]} << 7 | ULONG{p[7]} >> 1);
    if (mux != 0) headerDrainRate_ = mux * MuxRateUnit;
  }
  status_.DecoderDrainRate = std::max(headerDrainRate_, pictureDrainRate_);
  const size_t keep = std::min<size_t>(n, Mpeg2PackHeaderSize - 1);
  scanTail_.assign(scan.end() - static_cast<std::ptrdiff_t>(keep), scan.end());
}

// The bytes come in memory order, with zeros where nothing was written. Out of range, out is left
// untouched.
bool CodecChip::ReadWord(ULONG address, UCHAR out[CodecWordSize]) const {
  if (!InsideMemory(address, CodecWordSize)) return false;
  std::vector<UCHAR> bytes = ReadMemory(address, CodecWordSize);
  std::memcpy(out, bytes.data(), CodecWordSize);
  return true;
}

// memory_ maps start addresses to byte ranges that neither overlap nor touch, and this method
// keeps it so. Callers have checked the range, so address + length cannot wrap.
void CodecChip::WriteMemory(ULONG address, const UCHAR* data, ULONG length) {
  if (length == 0) return;
  const ULONG end = address + length;

  // Fast path: appending right after an existing range that nothing follows closely.
  auto next = memory_.upper_bound(address);
  if (next != memory_.begin()) {
    auto prev = std::prev(next);
    const ULONG prevEnd = prev->first + static_cast<ULONG>(prev->second.size());
    // The comparison is strict because a range starting exactly at end would touch this one and
    // has to be merged.
    if (prevEnd == address && (next == memory_.end() || next->first > end)) {
      prev->second.insert(prev->second.end(), data, data + length);
      return;
    }
  }

  // General case: merge every range that overlaps or touches [address, end).
  ULONG start = address;
  ULONG stop = end;
  auto first = memory_.upper_bound(address);
  if (first != memory_.begin()) {
    auto prev = std::prev(first);
    if (prev->first + prev->second.size() >= address) first = prev;
  }
  auto last = first;
  while (last != memory_.end() && last->first <= end) {
    // With ranges [0,4) and [6,8), a write to [3,6) widens to start 0 and stop 8 and leaves one
    // range.
    start = std::min(start, last->first);
    stop = std::max(stop, last->first + static_cast<ULONG>(last->second.size()));
    ++last;
  }
  std::vector<UCHAR> merged(stop - start, 0);
  for (auto it = first; it != last; ++it)
    std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
  // Copied after the old ranges, so the new bytes win where they overlap.
  std::memcpy(merged.data() + (address - start), data, length);
  // The old ranges go first: emplace would do nothing if one still held the key start.
  memory_.erase(first, last);
  memory_.emplace(start, std::move(merged));
}

std::vector<UCHAR> CodecChip::ReadMemory(ULONG address, ULONG length) const {
  std::vector<UCHAR> out(length, 0);
  const ULONGLONG end = ULONGLONG{address} + length;
  auto it = memory_.upper_bound(address);
  // The range before may reach into the requested span; if it ends earlier, from is not below to
  // and nothing is copied.
  if (it != memory_.begin()) --it;
  for (; it != memory_.end() && it->first < end; ++it) {
    const ULONGLONG rangeEnd = ULONGLONG{it->first} + it->second.size();
    const ULONGLONG from = std::max<ULONGLONG>(it->first, address);
    const ULONGLONG to = std::min(rangeEnd, end);
    if (from < to)
      std::memcpy(out.data() + (from - address), it->second.data() + (from - it->first),
                  static_cast<size_t>(to - from));
  }
  return out;
}

// Tells a written zero from a byte never written, which ReadMemory returns alike.
bool CodecChip::IsWritten(ULONG address) const {
  auto it = memory_.upper_bound(address);
  if (it == memory_.begin()) return false;
  --it;
  return address < it->first + it->second.size();
}

}  // namespace box
