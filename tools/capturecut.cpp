// The end of a capture (see capturecut.h).
#include "tools/capturecut.h"

#include <algorithm>

#include "tools/mpegfile.h"

namespace vorska {

namespace {

// Splits an arriving MPEG program stream into bytes that can go out unchanged and a held tail that
// can still be rewritten, so that the output can end in front of a picture. Take appends to held_
// and drives ParseOne, which passes payloads to ScanVideo and ScanAudio; these record cut points
// and audio frame starts. Release then moves whatever lies before HoldFrom into ready_, for Ready
// or Finish to hand over, so their outputs must be written in call order. Offsets count from the
// start of the stream, and At can resolve them only from heldBase_ on.
constexpr UCHAR ProgramEndCode = 0xB9;
constexpr UCHAR SystemHeaderCode = 0xBB;
constexpr UCHAR GroupCode = 0xB8;
constexpr UCHAR PictureCode = 0x00;
constexpr UCHAR FirstVideoId = 0xE0, LastVideoId = 0xEF;
constexpr UCHAR FirstAudioId = 0xC0, LastAudioId = 0xDF;
constexpr ULONG PacketLengthSize = 6;  // start code, id and the length field
constexpr ULONG EndCodeSize = 4;
// A cut adds the sequence end code and the program end code to the bytes before it.
constexpr ULONG CutGrowth = 2 * EndCodeSize;
constexpr ULONG Mpeg1MaxStuffing = 16;
constexpr UCHAR Stuffing = 0xFF;
constexpr UCHAR PictureI = 1, PictureP = 2;
constexpr UCHAR SequenceEnd[EndCodeSize] = {0, 0, 1, 0xB7};
constexpr UCHAR ProgramEnd[EndCodeSize] = {0, 0, 1, ProgramEndCode};

bool IsStartCode(const UCHAR* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Frames per second of a sequence header's frame rate code (0: not one).
double FramesPerSecond(ULONG code) {
  // The index is the code itself: 3 gives 25. Codes 9 to 15 also fit the four bits read from the
  // stream and give 0, which callers treat as an unknown rate.
  static constexpr double Rates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                                     60000.0 / 1001, 60};
  return code < std::size(Rates) ? Rates[code] : 0;
}

// Bytes of the MPEG audio frame whose header this is (0: not a header this code follows).
ULONG AudioFrameLength(const UCHAR* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const ULONG version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  // The two bits count downwards: 3 is layer I, 1 is layer III, and 0 becomes 4, refused below.
  const ULONG layer = 4 - ((h[1] >> 1) & 3);  // 1, 2, 3 (4: reserved)
  const ULONG rateIndex = h[2] >> 4;
  const ULONG frequencyIndex = (h[2] >> 2) & 3;
  const ULONG padding = (h[2] >> 1) & 1;
  // Rate index 0 states no bit rate to compute a length from; 15 and frequency index 3 would read
  // past the tables.
  if (version == 1 || layer == 4 || rateIndex == 0 || rateIndex == 15 || frequencyIndex == 3)
    return 0;
  static constexpr USHORT Kbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2, II and III
  };
  static constexpr ULONG Hz[3] = {44100, 48000, 32000};
  const bool one = version == 3;
  const ULONG row = one ? layer - 1 : (layer == 1 ? 3 : 4);
  const ULONG bitRate = Kbps[row][rateIndex] * 1000u;
  // MPEG-2 halves the MPEG-1 frequencies and MPEG-2.5 quarters them: index 1 means 48000, 24000 or
  // 12000 Hz.
  const ULONG frequency = Hz[frequencyIndex] >> (one ? 0 : version == 2 ? 1 : 2);
  if (layer == 1) return (12 * bitRate / frequency + padding) * 4;
  if (layer == 3 && !one) return 72 * bitRate / frequency + padding;
  return 144 * bitRate / frequency + padding;
}

// The PES header's size from its first bytes (0: not a header this code reads).
ULONG PesHeaderSize(const UCHAR* p, ULONG size) {
  if (size < PacketLengthSize + 1) return 0;
  if ((p[6] & 0xC0) == 0x80) {  // MPEG-2
    // p[8] counts the optional header bytes after the first nine; the size test must come first
    // because it guards that read.
    if (size < 9 || 9u + p[8] > size) return 0;
    return 9u + p[8];
  }
  ULONG i = PacketLengthSize;
  while (i < size && p[i] == Stuffing && i - PacketLengthSize < Mpeg1MaxStuffing) ++i;
  // This step may pass the end of the packet; the next line catches that before p[i] is read
  // again.
  if (i < size && (p[i] & 0xC0) == 0x40) i += 2;  // buffer scale and size
  if (i >= size) return 0;
  if ((p[i] & 0xF0) == 0x20) i += 5;  // PTS
  else if ((p[i] & 0xF0) == 0x30) i += 10;  // PTS and DTS
  else if (p[i] == 0x0F) i += 1;
  else return 0;
  // A header that claims more bytes than the packet has counts as unreadable.
  return i <= size ? i : 0;
}

}  // namespace

CaptureCut::CaptureCut(std::optional<double> seconds, std::optional<ULONGLONG> bytes)
    : seconds_(seconds), bytes_(bytes) {}

void CaptureCut::Take(const UCHAR* data, ULONG length) {
  if (finished_ || length == 0) return;
  held_.insert(held_.end(), data, data + length);
  // Runs until ParseOne lacks bytes or gives up on the structure. Once mode_ is Bytes nothing sets
  // it back, so parsing stops for good.
  while (mode_ != Mode::Bytes && ParseOne()) {
  }
  // A program stream whose first megabyte shows no sequence header carries no pictures (the
  // box's counter pattern): it is cut between packs.
  if (mode_ == Mode::Unknown && parse_ >= MpegCheckWindow) mode_ = Mode::Packs;
  Release();
}

// Consumes one whole unit or nothing: parse_ moves only when all of the unit is held, so the next
// Take resumes at the same start code.
bool CaptureCut::ParseOne() {
  const ULONGLONG end = heldBase_ + held_.size();
  const ULONGLONG avail = end - parse_;
  if (avail < EndCodeSize) return false;
  const UCHAR* p = At(parse_);
  if (!IsStartCode(p)) {
    mode_ = Mode::Bytes;
    return false;
  }
  const UCHAR id = p[3];
  if (id == PackStartCode) {
    ULONG size;
    if (avail < 5) return false;
    if ((p[4] & 0xC0) == 0x40) {
      if (avail < Mpeg2PackHeaderSize) return false;
      // The low three bits of the last fixed byte count 0 to 7 stuffing bytes that belong to the
      // header.
      size = Mpeg2PackHeaderSize + (p[13] & 7);
      mpeg2_ = true;
    } else if ((p[4] & 0xF0) == 0x20) {
      size = Mpeg1PackHeaderSize;
    } else {
      mode_ = Mode::Bytes;
      return false;
    }
    if (avail < size) return false;
    pack_ = parse_;
    packs_.push_back(parse_);
    parse_ += size;
    return true;
  }
  if (id == ProgramEndCode) {
    parse_ += EndCodeSize;
    return true;
  }
  // Ids below the system header, other than the two handled above, cannot begin a packet here, so
  // the input is then treated as plain bytes.
  if (id < SystemHeaderCode) {
    mode_ = Mode::Bytes;
    return false;
  }
  if (avail < PacketLengthSize) return false;
  // The length field is big-endian and leaves out the first six bytes: 0x07 0xEC is 2028, so the
  // packet takes 2034.
  const ULONG size = PacketLengthSize + (static_cast<ULONG>(p[4]) << 8 | p[5]);
  if (avail < size) return false;
  // The first id with a readable header claims the stream; packets of other ids are stepped over
  // and only copied.
  const bool video = id >= FirstVideoId && id <= LastVideoId && (videoId_ < 0 || videoId_ == id);
  const bool audio = id >= FirstAudioId && id <= LastAudioId && (audioId_ < 0 || audioId_ == id);
  const ULONG header = video || audio ? PesHeaderSize(p, size) : 0;
  if (header != 0) {
    Packet packet{parse_, size, header, pack_, video ? videoEs_ : audioEs_};
    if (video) {
      videoId_ = id;
      // The packet must be in video_ before the scan, which marks the first picture on
      // video_.back().
      video_.push_back(packet);
      ScanVideo(p + header, size - header, parse_ + header, pack_);
    } else {
      audioId_ = id;
      audio_.push_back(packet);
      ScanAudio(p + header, size - header);
    }
  }
  parse_ += size;
  return true;
}

// Works byte by byte, with rolling_ and the last offsets kept between calls, so a start code split
// over two packets is still found.
void CaptureCut::ScanVideo(const UCHAR* payload, ULONG length, ULONGLONG fileOffset,
                           ULONGLONG pack) {
  for (ULONG i = 0; i < length; ++i) {
    const UCHAR b = payload[i];
    const ULONGLONG es = videoEs_++;
    if (rateCodeAt_ != 0 && es == rateCodeAt_) {
      frameRateCode_ = b & 0x0F;
      rateCodeAt_ = 0;
    }
    if (typeAt_ != 0 && es == typeAt_) {
      typeAt_ = 0;
      const UCHAR type = (b >> 3) & 7;
      // In front of a reference picture everything before it in coding order shows as one
      // run: the B pictures before it in the file come before it on the screen.
      if (type == PictureI || type == PictureP) {
        // The cut goes in front of the sequence or group header when there was one, so that the
        // headers leave with their picture.
        CutPoint cut = headers_ ? *headers_ : picture_;
        cut.Pictures = picture_.Pictures;
        cuts_.push_back(cut);
        const double rate = FramesPerSecond(frameRateCode_);
        // The first cut long enough wins and stays. At 30000/1001 pictures a second, 5 seconds
        // needs 150 pictures (5.005 s); the small tolerance absorbs rounding.
        if (seconds_ && !durationCut_ && rate > 0 && cut.Pictures > 0 &&
            static_cast<double>(cut.Pictures) / rate >= *seconds_ - 1e-9)
          durationCut_ = cut;
      }
      // Headers belong to the next picture only, so they are dropped after a B picture too.
      headers_.reset();
    }
    rolling_ = rolling_ << 8 | b;
    if ((rolling_ & 0xFFFFFF00u) == 0x00000100u && es >= 3) {
      // The code's first byte came three bytes back, perhaps in the packet before.
      const CutPoint at{lastFile_[0], lastPack_[0], pictures_};
      if (b == SequenceHeaderCode) {
        if (mode_ == Mode::Unknown) mode_ = Mode::Pictures;
        // Only the first header counts: a group header after a sequence header must not move the
        // cut behind the latter.
        if (!headers_) headers_ = at;
        rateCodeAt_ = es + 4;  // sizes, then aspect and frame rate
      } else if (b == GroupCode) {
        if (!headers_) headers_ = at;
      } else if (b == PictureCode) {
        // Taken before the count goes up, so Pictures leaves this picture out.
        picture_ = at;
        ++pictures_;
        typeAt_ = es + 2;  // temporal reference, then the coding type
        // The start code may have begun in the packet before, which then holds the picture's first
        // byte.
        Packet& holder = at.File >= video_.back().Start || video_.size() < 2
                             ? video_.back()
                             : video_[video_.size() - 2];
        if (holder.FirstPicture == NoOffset) holder.FirstPicture = at.File;
      }
    }
    lastFile_[0] = lastFile_[1];
    lastFile_[1] = lastFile_[2];
    lastFile_[2] = fileOffset + i;
    lastPack_[0] = lastPack_[1];
    lastPack_[1] = lastPack_[2];
    lastPack_[2] = pack;
  }
}

// Follows the chain of frames from elementary stream offset 0. A frame header may be split over
// packets, so frameHeader_ and frameHeaderHave_ carry its bytes into the next call.
void CaptureCut::ScanAudio(const UCHAR* payload, ULONG length) {
  const ULONGLONG start = audioEs_;
  const ULONGLONG end = start + length;
  audioEs_ = end;
  while (audioKnown_) {
    if (frameHeaderHave_ == 0) {
      if (nextFrame_ >= end) break;
      frameStarts_.push_back(nextFrame_);
    }
    const ULONGLONG at = nextFrame_ + frameHeaderHave_;
    if (at >= end) break;
    frameHeader_[frameHeaderHave_++] = payload[at - start];
    if (frameHeaderHave_ < sizeof frameHeader_) continue;
    frameHeaderHave_ = 0;
    const ULONG frame = AudioFrameLength(frameHeader_);
    // One unreadable header ends the chain; AudioEnd then returns packet ends.
    if (frame == 0) audioKnown_ = false;
    nextFrame_ += frame;
  }
}

// Searches from the newest cut back for one that leaves a picture, does not pass the duration cut
// and fits the size with both end codes: with a size of 1000, a cut at 992 still fits.
const CaptureCut::CutPoint* CaptureCut::ChosenCut() const {
  for (auto it = cuts_.rbegin(); it != cuts_.rend(); ++it) {
    if (it->Pictures == 0) continue;
    if (durationCut_ && it->File > durationCut_->File) continue;
    if (bytes_ && it->File + CutGrowth > *bytes_) continue;
    return &*it;
  }
  return nullptr;
}

// Returns an elementary stream offset, not a file offset. With frames at 0, 672 and 1344, the next
// at 2016 and audio up to 2000, the result is 1344.
ULONGLONG CaptureCut::AudioEnd(const CutPoint& cut) const {
  const Packet* last = nullptr;
  for (const Packet& a : audio_)
    if (a.Start < cut.File) last = &a;
  if (last == nullptr) return NoOffset;
  const ULONGLONG end = last->EsStart + (last->Size - last->HeaderSize);
  if (!audioKnown_) return end;
  ULONGLONG boundary = NoOffset;
  for (ULONGLONG s : frameStarts_)
    if (s <= end) boundary = s;
  // A frame that ends exactly at the last byte has no successor in frameStarts_ yet; nextFrame_
  // supplies that boundary.
  if (nextFrame_ <= end) boundary = nextFrame_;
  return boundary == NoOffset ? end : boundary;
}

ULONGLONG CaptureCut::LastPackStartWithin(ULONGLONG limit) const {
  ULONGLONG found = heldBase_;
  for (ULONGLONG p : packs_)
    if (p <= limit && p <= parse_) found = std::max(found, p);
  return found;
}

// Gives the first offset that Finish may still have to change or leave out; everything before it
// can be released.
ULONGLONG CaptureCut::HoldFrom() const {
  const ULONGLONG end = heldBase_ + held_.size();
  switch (mode_) {
    case Mode::Unknown:
      return heldBase_;
    case Mode::Bytes:
      return std::max(heldBase_, bytes_ ? std::min(end, *bytes_) : end);
    case Mode::Packs:
      if (bytes_ && *bytes_ < EndCodeSize) return heldBase_;
      return LastPackStartWithin(bytes_ ? *bytes_ - EndCodeSize : parse_);
    case Mode::Pictures:
      break;
  }
  const CutPoint* cut = ChosenCut();
  if (cut == nullptr) return heldBase_;
  ULONGLONG from = cut->Pack;
  const ULONGLONG audioEnd = AudioEnd(*cut);
  // An audio packet that must be shortened may sit in a pack before the cut's own, so the hold
  // reaches back to it.
  for (const Packet& a : audio_)
    if (a.Start < cut->File && a.EsStart + (a.Size - a.HeaderSize) > audioEnd)
      from = std::min(from, a.Pack);
  return std::max(heldBase_, from);
}

void CaptureCut::Release() {
  const ULONGLONG from = HoldFrom();
  if (from <= heldBase_) return;
  const size_t n = static_cast<size_t>(from - heldBase_);
  ready_.insert(ready_.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  heldBase_ = from;
  // What lies before the held bytes is written as it is: nothing there is looked at again.
  while (!packs_.empty() && packs_.front() < from) packs_.pop_front();
  while (!video_.empty() && video_.front().Start < from) video_.pop_front();
  while (!audio_.empty() && audio_.front().Start < from) audio_.pop_front();
  while (!cuts_.empty() && cuts_.front().File < from) cuts_.pop_front();
  // Keeps the last frame start at or before the first held audio packet, because AudioEnd may need
  // it as its boundary.
  const ULONGLONG firstAudio = audio_.empty() ? audioEs_ : audio_.front().EsStart;
  while (frameStarts_.size() > 1 && frameStarts_[1] <= firstAudio) frameStarts_.pop_front();
}

void CaptureCut::Ready(std::vector<UCHAR>* out) {
  out->swap(ready_);
  ready_.clear();
}

bool CaptureCut::LimitReached() const {
  return durationCut_.has_value() || (bytes_ && heldBase_ + held_.size() >= *bytes_);
}

// Writes a packet with the first keep payload bytes plus the tail, and sets its length field to
// match.
void CaptureCut::AppendPacket(const Packet& packet, ULONG keep, bool dropStamp, const UCHAR* tail,
                              ULONG tailSize, std::vector<UCHAR>* out) const {
  const UCHAR* p = At(packet.Start);
  std::vector<UCHAR> header(p, p + packet.HeaderSize);
  if (dropStamp) {
    // The time stamp belongs to the first picture or frame that begins in the packet, and none
    // does any more: it becomes stuffing, so the header keeps its size.
    if ((header[6] & 0xC0) == 0x80) {
      const ULONG n = (header[7] & 0xC0) == 0xC0 ? 10 : (header[7] & 0xC0) == 0x80 ? 5 : 0;
      if (n != 0 && 9 + n <= header.size()) {
        // Clearing the flags without changing the header length byte makes the freed bytes count
        // as stuffing at the header's end.
        header[7] &= 0x3F;
        header.erase(header.begin() + 9, header.begin() + 9 + n);
        header.insert(header.end(), n, Stuffing);
      }
    } else {
      ULONG i = PacketLengthSize;
      while (i < header.size() && header[i] == Stuffing) ++i;
      if (i < header.size() && (header[i] & 0xC0) == 0x40) i += 2;
      const ULONG n = i < header.size() ? ((header[i] & 0xF0) == 0x20   ? 5
                                           : (header[i] & 0xF0) == 0x30 ? 10
                                                                        : 0)
                                        : 0;
      if (n != 0 && i + n == header.size()) {
        header.erase(header.begin() + i, header.end());
        // MPEG-1 stuffing stands in front: a 5-byte stamp becomes four stuffing bytes and the
        // closing 0x0F, the same size.
        header.insert(header.begin() + PacketLengthSize, n - 1, Stuffing);
        header.push_back(0x0F);
      }
    }
  }
  const ULONG length = packet.HeaderSize - PacketLengthSize + keep + tailSize;
  header[4] = static_cast<UCHAR>(length >> 8);
  header[5] = static_cast<UCHAR>(length);
  out->insert(out->end(), header.begin(), header.end());
  out->insert(out->end(), p + packet.HeaderSize, p + packet.HeaderSize + keep);
  out->insert(out->end(), tail, tail + tailSize);
}

// Hands over what Ready did not fetch, then the tail. A second call yields no tail, and Take
// ignores later data.
void CaptureCut::Finish(std::vector<UCHAR>* out) {
  out->swap(ready_);
  ready_.clear();
  if (finished_) return;
  finished_ = true;
  const ULONGLONG end = heldBase_ + held_.size();
  auto copy = [&](ULONGLONG from, ULONGLONG to) {
    if (to > from) out->insert(out->end(), At(from), At(to));
  };
  if (mode_ == Mode::Bytes) {
    copy(heldBase_, std::max(heldBase_, bytes_ ? std::min(end, *bytes_) : end));
    return;
  }
  if (mode_ != Mode::Pictures) {
    // Between packs: the last whole one that leaves room for the end code.
    if (bytes_ && *bytes_ < EndCodeSize) return;
    const ULONGLONG limit = bytes_ ? *bytes_ - EndCodeSize : end;
    const ULONGLONG at = parse_ == end && end <= limit ? end : LastPackStartWithin(limit);
    copy(heldBase_, at);
    if (at > 0) out->insert(out->end(), ProgramEnd, ProgramEnd + EndCodeSize);
    return;
  }
  const CutPoint* cut = ChosenCut();
  // Set only for a stream of pictures, so Seconds gives 0 when no cut fits and nullopt in the
  // other modes.
  keptSeconds_ = 0;
  if (cut == nullptr) return;  // not one whole picture came (or fits)
  const Packet* carrier = nullptr;
  for (const Packet& v : video_)
    if (v.Start <= cut->File && cut->File < v.Start + v.Size) carrier = &v;
  if (carrier == nullptr) return;
  const ULONGLONG audioEnd = AudioEnd(*cut);
  ULONGLONG at = heldBase_;
  for (const Packet& a : audio_) {
    if (a.Start >= carrier->Start) break;
    const ULONGLONG payload = a.Size - a.HeaderSize;
    if (a.EsStart + payload <= audioEnd) continue;
    copy(at, a.Start);
    // The next copy starts behind this packet, so its original bytes are replaced by the rewritten
    // ones, or by nothing when keep is 0.
    at = a.Start + a.Size;
    const ULONG keep = audioEnd > a.EsStart ? static_cast<ULONG>(audioEnd - a.EsStart) : 0;
    if (keep == 0) continue;  // only the part of a frame that does not end here
    bool begins = false;
    for (ULONGLONG s : frameStarts_) begins = begins || (s >= a.EsStart && s < a.EsStart + keep);
    AppendPacket(a, keep, !begins, nullptr, 0, out);
  }
  copy(at, carrier->Start);
  // Payload bytes in front of the cut: a carrier at 10000 with a 14-byte header and a cut at 10500
  // keeps 486.
  const ULONG keep = static_cast<ULONG>(cut->File - carrier->Start - carrier->HeaderSize);
  AppendPacket(*carrier, keep, carrier->FirstPicture >= cut->File, SequenceEnd, EndCodeSize, out);
  out->insert(out->end(), ProgramEnd, ProgramEnd + EndCodeSize);
  const double rate = FramesPerSecond(frameRateCode_);
  if (rate > 0) keptSeconds_ = static_cast<double>(cut->Pictures) / rate;
}

}  // namespace vorska
