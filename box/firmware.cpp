// The working firmware's vendor protocol: one table of the commands it serves, each with its
// data stage, and the handlers that carry a command to the chip models, the serial bus and the
// configuration memory. Anything the table does not describe stalls.
#include <iterator>

#include "box/workingbox.h"

namespace box {
namespace {

// A vendor request enters at DispatchVendor, which checks its recipient, direction and length
// before a handler sees it. The low byte of wIndex picks the command, and operands travel in the
// remaining setup bytes or in the data stage. Handlers unpack these, call the codec, serial bus,
// audio or configuration memory state held by WorkingBox, and turn a refusal into a stall.
// Microcode blocks and fills are only announced here, and their bytes follow on bulk OUT, so the
// announcement must come first.
enum class DataStage : UCHAR { None, In, Out };

// The largest value the 16-bit wLength can hold, so as an upper bound it refuses nothing.
inline constexpr USHORT AnyLength = 0xFFFF;

// Each byte is widened to ULONG before its shift, because a UCHAR promotes to int and a top byte
// of 0x80 or more would shift into the sign bit. Bytes 00 01 02 03 give 0x00010203. The caller
// must supply four readable bytes.
ULONG BigEndian32(const UCHAR* p) {
  return (ULONG{p[0]} << 24) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 8) | ULONG{p[3]};
}

void PutBigEndian32(UCHAR* p, ULONG value) {
  p[0] = static_cast<UCHAR>(value >> 24);
  p[1] = static_cast<UCHAR>(value >> 16);
  p[2] = static_cast<UCHAR>(value >> 8);
  p[3] = static_cast<UCHAR>(value);
}

// These two split the setup words, which carry separate byte operands: in wIndex the command code
// is low and, for a configuration write, the value is high.
UCHAR LowByte(USHORT v) { return static_cast<UCHAR>(v & CommandCodeMask); }
UCHAR HighByte(USHORT v) { return static_cast<UCHAR>(v >> ByteShift); }

}  // namespace

// Both length bounds are inclusive. Handlers rely on them and do not check wLength again, so a
// row's limits must cover every data offset its handler reads.
struct WorkingBox::VendorCommandEntry {
  UCHAR Code;
  DataStage Stage;
  USHORT MinLength;  // data-stage length accepted (IN answers are cut to wLength)
  USHORT MaxLength;
  VendorHandler Handler;
};

// Acknowledgement bytes not yet read are dropped along with the counts. The board code,
// configuration memory and chip models are not touched here.
void WorkingBox::ResetFirmware() {
  counters_ = FirmwareCounters{};
  pendingAck_.clear();
}

// For an OUT command, data already holds the received bytes; for an IN command, the handler fills
// it. The outcome pairs the USB status with the number of bytes transferred.
WorkingBox::ControlOutcome WorkingBox::DispatchVendor(const USB_SETUP_PACKET& setup, UCHAR* data) {
  using namespace FirmwareCommand;
  using W = WorkingBox;
  // The search stops at the first row with a matching code, so codes must be unique. The microcode
  // OUT rows set minimum equal to maximum because their handlers read fixed offsets.
  static constexpr VendorCommandEntry Commands[] = {
      // clang-format off
      // code              data stage        min length           max length           handler
      {BoardCode,         DataStage::In,   1,                   AnyLength,           &W::ServeReadBoardCode},
      {CaptureRouting,    DataStage::None, 0,                   0,                   &W::ServeControlCommand},
      {PrepareCodec,      DataStage::None, 0,                   0,                   &W::ServeControlCommand},
      {StopCodec,         DataStage::None, 0,                   0,                   &W::ServeControlCommand},
      {BeginEncoding,     DataStage::None, 0,                   0,                   &W::ServeControlCommand},
      {FormatChange,      DataStage::None, 0,                   0,                   &W::ServeControlCommand},
      {MicrocodeBlock,    DataStage::Out,  MicrocodeBlockLength, MicrocodeBlockLength, &W::ServeMicrocodeBlock},
      {MicrocodeFill,     DataStage::Out,  MicrocodeFillLength, MicrocodeFillLength, &W::ServeMicrocodeFill},
      {MicrocodeByte,     DataStage::Out,  MicrocodeByteLength, MicrocodeByteLength, &W::ServeMicrocodeByte},
      {MicrocodeDelay,    DataStage::None, 0,                   0,                   &W::ServeMicrocodeDelay},
      {CodecBlock,        DataStage::Out,  1,                   AnyLength,           &W::ServeCodecBlock},
      {StartEncoder,      DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {StartDecoder,      DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {ChipIdle,          DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {RunMicrocode,      DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {StartPlayback,     DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {EncoderParameters, DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {EraseFailed,       DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {FlushEncoder,      DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {BeginErase,        DataStage::None, 0,                   0,                   &W::ServeChipCommand},
      {EraseStatus,       DataStage::In,   1,                   AnyLength,           &W::ServeEraseStatus},
      {ConfigRead,        DataStage::In,   1,                   AnyLength,           &W::ServeConfigRead},
      {ConfigWrite,       DataStage::None, 0,                   0,                   &W::ServeConfigWrite},
      {BusRegisterRead,   DataStage::In,   1,                   AnyLength,           &W::ServeBusRegisterRead},
      {BusRead,           DataStage::In,   1,                   BusTransferMax,      &W::ServeBusRead},
      {BusWrite,          DataStage::Out,  1,                   BusTransferMax,      &W::ServeBusWrite},
      {AudioAddress,      DataStage::None, 0,                   0,                   &W::ServeAudioAddress},
      {AudioData,         DataStage::None, 0,                   0,                   &W::ServeAudioData},
      {AudioSeparator,    DataStage::None, 0,                   0,                   &W::ServeAudioSeparator},
      // clang-format on
  };

  if ((setup.bmRequestType & UsbRequestType::RecipientMask) != BMREQUEST_TO_INTERFACE)
    return Stall;
  const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;

  // This request has its own bRequest because its address fills both wValue and wIndex, leaving no
  // byte for a command code. It must be handled before wIndex is decoded as one.
  if (setup.bRequest == VendorRequest::ReadChipWord) {
    if (!in || setup.wLength == 0) return Stall;
    return ServeReadChipWord(setup, data);
  }
  if (setup.bRequest != VendorRequest::Command) return Stall;

  const UCHAR code = LowByte(setup.wIndex);
  for (const VendorCommandEntry& c : Commands) {
    if (c.Code != code) continue;
    // A no-data command may come marked either way; a data stage must run the command's way.
    const bool stageOk = c.Stage == DataStage::None ? setup.wLength == 0
                                                     : in == (c.Stage == DataStage::In) &&
                                                           setup.wLength >= c.MinLength &&
                                                           setup.wLength <= c.MaxLength;
    // A known code with the wrong direction or length stalls before its handler runs, so no chip
    // state changes.
    if (!stageOk) return Stall;
    ControlOutcome outcome = (this->*c.Handler)(setup, data);
    // Refused commands are not counted, so the count tells how often a command was accepted, not
    // how often it was sent.
    if (USBD_SUCCESS(outcome.Status)) ++counters_.Commands[code];
    return outcome;
  }
  return Stall;
}

// The code goes out low byte first, unlike the big-endian chip words: 0x1234 is sent as 34 12.
WorkingBox::ControlOutcome WorkingBox::ServeReadBoardCode(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const UCHAR answer[BoardCodeLength] = {LowByte(boardCode_), HighByte(boardCode_)};
  return {USBD_STATUS_SUCCESS, Answer(setup, data, answer, BoardCodeLength)};
}

// Records just the latest code and passes nothing to the codec model, whose starts and stops go
// through ServeChipCommand.
WorkingBox::ControlOutcome WorkingBox::ServeControlCommand(const USB_SETUP_PACKET& setup, UCHAR*) {
  counters_.LastControlCommand = LowByte(setup.wIndex);
  return {USBD_STATUS_SUCCESS, 0};
}

// The data stage holds a big-endian address, then a big-endian length. Success means the chip
// accepted the range and now waits for that load's bulk data.
WorkingBox::ControlOutcome WorkingBox::ServeMicrocodeBlock(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (!codec_.BeginBlock(BigEndian32(data), BigEndian32(data + BlockLengthOffset)))
    return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

// A fill announces a length and a packing mode but no address, since its entries carry their own.
WorkingBox::ControlOutcome WorkingBox::ServeMicrocodeFill(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (!codec_.BeginFill(BigEndian32(data), data[FillPackingOffset])) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

// The value arrives in the control data itself, so no bulk transfer follows.
WorkingBox::ControlOutcome WorkingBox::ServeMicrocodeByte(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (!codec_.ByteRecord(BigEndian32(data), data[ByteValueOffset])) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

// A count of 0x0102 arrives as wValue 0x0201: high is 01, low is 02, and the acknowledgement
// queued for the host is 01 02. Successive delays append to the queue in order.
WorkingBox::ControlOutcome WorkingBox::ServeMicrocodeDelay(const USB_SETUP_PACKET& setup, UCHAR*) {
  // The count rides high byte first: the low byte of wValue holds bits 15-8.
  const UCHAR high = LowByte(setup.wValue);
  const UCHAR low = HighByte(setup.wValue);
  codec_.DelayRecord(static_cast<USHORT>((high << ByteShift) | low));
  // The delay passes at once; its acknowledgement waits on bulk IN.
  pendingAck_.push_back(high);
  pendingAck_.push_back(low);
  // Ties the two bytes queued above to the declared acknowledgement length, so changing that
  // constant alone fails to compile.
  static_assert(DelayAckLength == 2);
  return {USBD_STATUS_SUCCESS, 0};
}

// The table asks for just one byte because the valid length depends on the block's own word count:
// with N = 3 it must be 5 + 4 x 3 = 17 bytes. CommandBlock checks that, and it also refuses an
// encoder start that comes too early.
WorkingBox::ControlOutcome WorkingBox::ServeCodecBlock(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (!codec_.CommandBlock(data, setup.wLength)) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

WorkingBox::ControlOutcome WorkingBox::ServeChipCommand(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (!codec_.ChipCommand(LowByte(setup.wIndex))) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, 0};
}

// Reading the status has a side effect: during an erase, each request counts as one poll. With the
// default of 3 polls the host reads 2, 1, then 0, so an extra read shortens the erase.
WorkingBox::ControlOutcome WorkingBox::ServeEraseStatus(const USB_SETUP_PACKET& setup, UCHAR* data) {
  UCHAR answer[EraseStatusLength];
  PutBigEndian32(answer, codec_.PollEraseStatus());
  return {USBD_STATUS_SUCCESS, Answer(setup, data, answer, EraseStatusLength)};
}

// The bounds check must precede the indexing, as wValue can exceed the memory. One byte is
// answered even when the host asks for more.
WorkingBox::ControlOutcome WorkingBox::ServeConfigRead(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (setup.wValue >= ConfigMemorySize) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, Answer(setup, data, &configMemory_[setup.wValue], ConfigByteLength)};
}

// The new value rides in the high byte of wIndex, next to the command code, which is why a write
// needs no data stage.
WorkingBox::ControlOutcome WorkingBox::ServeConfigWrite(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (setup.wValue >= ConfigMemorySize) return {USBD_STATUS_STALL_PID, 0};
  configMemory_[setup.wValue] = HighByte(setup.wIndex);
  return {USBD_STATUS_SUCCESS, 0};
}

// Returns a pointer to a member of the box, so callers must not free it. They turn nullptr into a
// stall.
SerialBusDevice* WorkingBox::BusDevice(USHORT address) {
  if (address == VideoDecoderBusAddress) return &decoder_;
  if (address == OutputEncoderBusAddress) return &encoder_;
  return nullptr;  // nobody acknowledges
}

// Writes the register number to the device, then reads one byte back. The order matters, and
// short-circuiting keeps value from being used unless the read succeeded. If the read fails, the
// register write has already taken place.
WorkingBox::ControlOutcome WorkingBox::ServeBusRegisterRead(const USB_SETUP_PACKET& setup,
                                                       UCHAR* data) {
  SerialBusDevice* device = BusDevice(LowByte(setup.wValue));
  const UCHAR reg = HighByte(setup.wValue);
  UCHAR value;
  if (device == nullptr || !device->Write(&reg, 1) || !device->Read(&value, 1))
    return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, Answer(setup, data, &value, BusRegisterByteLength)};
}

// The device fills the control buffer directly with exactly wLength bytes. The table's
// BusTransferMax bounds that length.
WorkingBox::ControlOutcome WorkingBox::ServeBusRead(const USB_SETUP_PACKET& setup, UCHAR* data) {
  SerialBusDevice* device = BusDevice(setup.wValue);
  if (device == nullptr || !device->Read(data, setup.wLength)) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

WorkingBox::ControlOutcome WorkingBox::ServeBusWrite(const USB_SETUP_PACKET& setup, UCHAR* data) {
  SerialBusDevice* device = BusDevice(setup.wValue);
  if (device == nullptr || !device->Write(data, setup.wLength)) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

// A nonzero high byte stalls before the audio model is called, so its state stays as it was.
WorkingBox::ControlOutcome WorkingBox::ServeAudioAddress(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (HighByte(setup.wValue) != 0 || !audio_.Address(LowByte(setup.wValue)))
    return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS, 0};
}

WorkingBox::ControlOutcome WorkingBox::ServeAudioData(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (HighByte(setup.wValue) != 0) return {USBD_STATUS_STALL_PID, 0};
  audio_.Data(LowByte(setup.wValue));
  return {USBD_STATUS_SUCCESS, 0};
}

WorkingBox::ControlOutcome WorkingBox::ServeAudioSeparator(const USB_SETUP_PACKET&, UCHAR*) {
  audio_.Separator();
  return {USBD_STATUS_SUCCESS, 0};
}

// Address 0x00123456 arrives as wValue 0x1200 and wIndex 0x5634, because each setup word holds its
// more significant address byte in the low half.
WorkingBox::ControlOutcome WorkingBox::ServeReadChipWord(const USB_SETUP_PACKET& setup, UCHAR* data) {
  // Setup bytes 2-5 carry the address most significant byte first.
  const ULONG address = (ULONG{LowByte(setup.wValue)} << 24) |
                        (ULONG{HighByte(setup.wValue)} << 16) |
                        (ULONG{LowByte(setup.wIndex)} << 8) | ULONG{HighByte(setup.wIndex)};
  UCHAR word[ChipWordLength];
  // ReadWord delivers bytes in memory order, which is already big-endian, so they are sent without
  // swapping. An address beyond chip memory stalls and is not counted.
  if (!codec_.ReadWord(address, word)) return {USBD_STATUS_STALL_PID, 0};
  ++counters_.ChipWordReads;
  return {USBD_STATUS_SUCCESS, Answer(setup, data, word, ChipWordLength)};
}

}  // namespace box
