// The control commands and the status read (see commands.h and session.h).
#include "tools/commands.h"
#include "tools/text.h"

#include <cstdio>

namespace vorska {

namespace {

// A ULONG or a LONG widens to long long here, so a negative minimum keeps its sign and a large
// unsigned rate does not turn negative.
std::string Number(long long value) { return std::to_string(value); }

// Expects a control to have at least one of the two flags: the last branch is taken for whatever
// is not readable, without testing Writable.
const char* Access(const ControlDef& c) {
  return c.Readable && c.Writable ? "read-write" : c.Readable ? "read-only" : "write-only";
}

// Joins the sizes without any surrounding brackets, which the JSON callers add themselves. 720x480
// and 352x240 give `720x480, 352x240` as text and `"720x480","352x240"` as JSON; an empty list
// gives an empty string, so the caller's array becomes [].
std::string Sizes(const std::vector<std::pair<ULONG, ULONG>>& sizes, bool json) {
  std::string out;
  for (const auto& [w, h] : sizes) {
    const std::string size = Number(w) + "x" + Number(h);
    out += (out.empty() ? "" : json ? "," : ", ") + (json ? JsonString(size) : size);
  }
  return out;
}

// The capture modes as ReadCaptureFormats reads them, as text lines (in the manner of
// v4l2-ctl --list-formats-ext) and as a JSON array.
NTSTATUS Formats(BoxClient& filter, std::string* text, std::string* json, SessionError* error) {
  std::vector<ModeFormats> formats;
  // The read comes before any output, so a failure leaves both strings as the caller passed them.
  // After it, *text is appended to, while *json is started afresh.
  const NTSTATUS status = ReadCaptureFormats(filter, &formats);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the capture modes' formats", status);
  *json = "[";
  // Before the first mode *json holds only its opening bracket, so a size above 1 is what tells
  // that a comma is due.
  for (const ModeFormats& m : formats) {
    const char* mode = m.Mode == 1 ? "mpeg1" : "mpeg2";
    const CompressionCaps& r = m.Rates;
    *text += Format("  capture-mode %s: bit-rate %lu..%lu bit/s, step %lu, default %lu; %s\n", mode,
                    static_cast<unsigned long>(r.MinBitRate), static_cast<unsigned long>(r.MaxBitRate),
                    static_cast<unsigned long>(r.BitRateStep),
                    static_cast<unsigned long>(r.DefaultBitRate),
                    r.VariableBitRate ? "constant or variable rate" : "constant rate only");
    // Gathers this mode's JSON line entries apart, because the mode's own object is written after
    // the loop and takes them in at its end; the text lines go straight to *text.
    std::string lines;
    for (const LineFormats& l : m.Lines) {
      // FrameTime counts units of 100 ns, 1e7 to the second: 400000 gives 25 fps and 333667 gives
      // 29.97. A zero or negative time gives 0, which here means unknown: the text then leaves the
      // rate out and the JSON has null.
      const double fps = l.FrameTime > 0 ? 1e7 / static_cast<double>(l.FrameTime) : 0;
      *text += Format("    %lu lines (%s): %s", static_cast<unsigned long>(l.Lines),
                      l.Standard.c_str(), Sizes(l.Resolutions, false).c_str()) +
               (fps > 0 ? Format(" at %.2f fps", fps) : std::string()) + "\n";
      lines += std::string(lines.empty() ? "" : ",") + "{\"lines\":" + Number(l.Lines) +
               ",\"standard\":" + JsonString(l.Standard) +
               ",\"fps\":" + (fps > 0 ? Format("%.3f", fps) : std::string("null")) +
               ",\"resolutions\":[" + Sizes(l.Resolutions, true) + "]}";
    }
    *json += std::string(json->size() > 1 ? "," : "") + "{\"capture_mode\":" + JsonString(mode) +
             ",\"min_bit_rate\":" + Number(r.MinBitRate) + ",\"max_bit_rate\":" +
             Number(r.MaxBitRate) + ",\"bit_rate_step\":" + Number(r.BitRateStep) +
             ",\"default_bit_rate\":" + Number(r.DefaultBitRate) +
             ",\"vbr\":" + (r.VariableBitRate ? "true" : "false") + ",\"lines\":[" + lines + "]}";
  }
  *json += "]";
  return STATUS_SUCCESS;
}

}  // namespace

// Turns a failed ApplyControls into the user's error. A reason in Why means that the value itself
// was bad, so the error is marked as a usage error; without one it is reported as the driver's
// refusal, with the status.
NTSTATUS SettingsRefused(const ApplyResult& result, NTSTATUS status, SessionError* error) {
  if (!result.Why.empty()) {
    error->Usage = true;
    return Fail(error, "bad value " + result.Failed + " (" + result.Why + ")", status);
  }
  // The words in brackets rest on ApplyControls: it must leave the box as it was when it fails,
  // also when earlier assignments of the same list had gone through.
  return Fail(error, "the driver refused " + result.Failed + " (nothing was changed)", status);
}

// Reads the controls into a local table first and fills *s only when all of them succeeded. The
// compression capabilities come last, so if that read fails the control fields of *s are already
// set, but the bit rate limits are not.
NTSTATUS ReadStatus(BoxClient& filter, BoxStatus* s, SessionError* error) {
  struct Read {
    const char* Name;
    ControlValue Value;
  };
  // Every name must be one that FindControl knows, since its result is dereferenced directly
  // below. A name looked up further down must also be in this list.
  Read reads[] = {{"bus-speed", {}},  {"video-input", {}},  {"signal", {}},    {"standard", {}},
                  {"capture-mode", {}}, {"resolution", {}}, {"bit-rate", {}},  {"peak-bit-rate", {}},
                  {"vbr", {}},        {"brightness", {}},   {"contrast", {}},  {"saturation", {}},
                  {"hue", {}},        {"sharpness", {}},    {"audio-rate", {}}, {"volume", {}},
                  {"audio-input", {}}};
  for (Read& r : reads) {
    const NTSTATUS status = ReadControl(filter, *FindControl(r.Name), &r.Value);
    if (!NT_SUCCESS(status)) return Fail(error, std::string("cannot read ") + r.Name, status);
  }
  // Finds a reading by the text of its name and returns a reference into the table, so the result
  // is valid only while `reads` lives.
  auto value = [&reads](const char* name) -> const ControlValue& {
    for (const Read& r : reads)
      if (std::string(r.Name) == name) return r.Value;
    // Gives the lambda a reference to return on every path. All the names asked for below are in
    // the list; a misspelt one would quietly yield the bus speed.
    return reads[0].Value;
  };
  auto u = [&value](const char* name) { return static_cast<ULONG>(value(name).Number); };
  // The signed twin of `u`, for values that may be below zero, such as a volume in dB or the index
  // of an input that is not routed.
  auto l = [&value](const char* name) { return static_cast<LONG>(value(name).Number); };
  // Only a reading of 2 counts as high speed; any other value gives false.
  s->HighSpeedBus = value("bus-speed").Number == 2;
  s->VideoInputIndex = l("video-input");
  // The signal and the resolution each carry two results in one ControlValue, so they are taken
  // from their own fields and not from Number.
  s->SignalLocked = value("signal").Locked;
  s->SignalLines = value("signal").Lines;
  s->VideoStandard = u("standard");
  s->CaptureMode = u("capture-mode");
  s->HorzResolution = value("resolution").Width;
  s->VertResolution = value("resolution").Height;
  s->BitRate = u("bit-rate");
  s->PeakBitRate = u("peak-bit-rate");
  s->VariableBitRate = value("vbr").Number != 0;
  s->Brightness = u("brightness");
  s->Contrast = u("contrast");
  s->Saturation = u("saturation");
  s->Hue = u("hue");
  s->Sharpness = u("sharpness");
  s->AudioSamplingFrequency = u("audio-rate");
  s->AudioVolumeLevel = l("volume");
  s->AudioInputIndex = l("audio-input");
  CompressionCaps caps;
  const NTSTATUS status = ReadCompressionCaps(filter, &caps);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the compression capabilities", status);
  s->MinBitRate = caps.MinBitRate;
  s->MaxBitRate = caps.MaxBitRate;
  s->DefaultBitRate = caps.DefaultBitRate;
  return STATUS_SUCCESS;
}

// Builds the text and the JSON side by side in one pass and picks one at the end. *out is assigned
// only there, so any failed read returns an error and no partial listing.
NTSTATUS RunControls(BoxClient& filter, bool json, std::string* out, SessionError* error) {
  std::string text;
  std::string object = "{\"controls\":{";
  bool first = true;
  for (size_t i = 0; i < ControlCount; ++i) {
    const ControlDef& c = ControlTable[i];
    ControlValue value;
    // Tells a value that was read from the untouched ControlValue of a write-only control, which
    // is shown as "-" in the text and null in the JSON.
    bool have = false;
    if (c.Readable) {
      const NTSTATUS status = ReadControl(filter, c, &value);
      if (!NT_SUCCESS(status)) return Fail(error, std::string("cannot read ") + c.Name, status);
      have = true;
    }
    PropertyRange range;
    // The status is dropped on purpose: a control whose description cannot be read still gets its
    // line, and the HasRange and HasDefault flags decide what is added to it.
    if (c.Described) (void)filter.BasicSupport(*c.Set, c.Id, c.Size, &range);
    // The widths are minimums: a longer value is not cut, it only moves the rest of the line to
    // the right.
    std::string line = Format("%-16s%-22s", c.Name, have ? ControlText(c, value).c_str() : "-");
    std::string extra;
    if (range.HasRange)
      extra += Format("range %ld..%ld, step %lu", static_cast<long>(range.Minimum),
                      static_cast<long>(range.Maximum), static_cast<unsigned long>(range.Step));
    if (range.HasDefault)
      extra += (extra.empty() ? "" : ", ") + Format("default %ld", static_cast<long>(range.Default));
    // The standards are listed once, below, as the decoder takes them.
    const std::string choices =
        c.Type == ControlType::Standard ? "the standards below" : ControlChoices(c);
    // Choices are listed only where the user can set one. A comma joins range and default, a
    // semicolon sets off the other parts, as in "range 0..255, step 1, default 128; read-only".
    if (!choices.empty() && c.Writable) extra += (extra.empty() ? "" : "; ") + ("one of " + choices);
    if (!c.Writable) extra += (extra.empty() ? "" : "; ") + std::string("read-only");
    if (!c.Readable) extra += (extra.empty() ? "" : "; ") + std::string("write-only");
    // When `extra` is empty the line ends in the column padding, which the loop below strips. It
    // cannot reach into the previous control's line, because that one ends in a newline.
    text += line + extra;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += "\n";

    object += std::string(first ? "" : ",") + JsonString(ControlKey(c)) + ":{\"value\":" +
              (have ? ControlJson(c, value) : "null") + ",\"access\":" + JsonString(Access(c));
    if (range.HasRange)
      object += ",\"min\":" + Number(range.Minimum) + ",\"max\":" + Number(range.Maximum) +
                ",\"step\":" + Number(range.Step);
    // Unlike the value, which becomes null, an unknown range or default has no key at all in the
    // JSON.
    if (range.HasDefault) object += ",\"default\":" + Number(range.Default);
    object += ",\"help\":" + JsonString(c.Help) + "}";
    first = false;
  }
  // Closes only the "controls" object. The outer one stays open for the capabilities and is closed
  // together with the standards.
  object += "}";

  // The read-only descriptions.
  CompressionCaps compression;
  NTSTATUS status = ReadCompressionCaps(filter, &compression);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the compression capabilities", status);
  const std::string resolutions = Sizes(compression.Resolutions, false);
  const std::string resolutionsJson = Sizes(compression.Resolutions, true);
  text += Format("%-16sbit rate %lu..%lu, step %lu, default %lu; variable rate %s; resolutions %s\n",
                 "compression", static_cast<unsigned long>(compression.MinBitRate),
                 static_cast<unsigned long>(compression.MaxBitRate),
                 static_cast<unsigned long>(compression.BitRateStep),
                 static_cast<unsigned long>(compression.DefaultBitRate),
                 compression.VariableBitRate ? "on" : "off", resolutions.c_str());
  object += ",\"compression_caps\":{\"min_bit_rate\":" + Number(compression.MinBitRate) +
            ",\"max_bit_rate\":" + Number(compression.MaxBitRate) +
            ",\"bit_rate_step\":" + Number(compression.BitRateStep) +
            ",\"default_bit_rate\":" + Number(compression.DefaultBitRate) +
            ",\"vbr\":" + (compression.VariableBitRate ? "true" : "false") +
            ",\"resolutions\":[" + resolutionsJson + "]}";

  AudioCaps audio;
  status = ReadAudioCaps(filter, &audio);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the audio capabilities", status);
  std::string rates;
  std::string ratesJson;
  for (ULONG r : audio.Rates) {
    rates += (rates.empty() ? "" : ", ") + Number(r);
    ratesJson += (ratesJson.empty() ? "" : ",") + Number(r);
  }
  text += Format("%-16srates %s Hz (default %lu); volume %ld..%ld dB, step %lu, default %ld\n",
                 "audio", rates.c_str(), static_cast<unsigned long>(audio.DefaultRate),
                 static_cast<long>(audio.MinVolume), static_cast<long>(audio.MaxVolume),
                 static_cast<unsigned long>(audio.VolumeStep), static_cast<long>(audio.DefaultVolume));
  object += ",\"audio_caps\":{\"rates\":[" + ratesJson + "],\"default_rate\":" +
            Number(audio.DefaultRate) + ",\"min_volume\":" + Number(audio.MinVolume) +
            ",\"max_volume\":" + Number(audio.MaxVolume) + ",\"volume_step\":" +
            Number(audio.VolumeStep) + ",\"default_volume\":" + Number(audio.DefaultVolume) + "}";

  ULONG standards = 0;
  status = ReadSupportedStandards(filter, &standards);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the video decoder's capabilities", status);
  std::string names;
  std::string namesJson;
  // Walks the mask from the lowest bit up; shifting the highest bit out leaves 0, which ends the
  // loop. A mask of 0x5 visits the names of 0x1 and 0x4.
  for (ULONG bit = 1; bit != 0; bit <<= 1) {
    if ((standards & bit) == 0) continue;
    const StandardName* s = FindStandardBit(bit);
    // A bit without a name is listed as its hex value, such as 0x1000, so that it is not silently
    // lost.
    const std::string name = s != nullptr ? s->Name : Format("0x%lx", static_cast<unsigned long>(bit));
    names += (names.empty() ? "" : ", ") + name;
    namesJson += std::string(namesJson.empty() ? "" : ",") + JsonString(name);
  }
  text += Format("%-16s%s\n", "standards", names.c_str());
  // The other modes' formats take switching the mode to read: vorska formats does that, this
  // listing changes nothing.
  text += Format("%-16s%s\n", "formats", "each capture mode's sizes and rates: vorska formats");
  object += ",\"standards\":[" + namesJson + "]}\n";
  *out = json ? object : text;
  return STATUS_SUCCESS;
}

NTSTATUS RunFormats(BoxClient& filter, bool json, std::string* out, SessionError* error) {
  std::string text;
  std::string object;
  const NTSTATUS status = Formats(filter, &text, &object, error);
  // Formats has already filled *error, so the status is passed on without another Fail.
  if (!NT_SUCCESS(status)) return status;
  *out = json ? "{\"formats\":" + object + "}\n" : text;
  return STATUS_SUCCESS;
}

// Reports the controls in the order given and stops at the first that cannot be read, leaving *out
// unchanged. It does not test Readable, so the caller picks the controls. An empty list gives an
// empty text or the object {}.
NTSTATUS RunGet(BoxClient& filter, const std::vector<const ControlDef*>& names, bool json,
                std::string* out, SessionError* error) {
  std::string text;
  std::string object = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    const ControlDef& c = *names[i];
    ControlValue value;
    const NTSTATUS status = ReadControl(filter, c, &value);
    if (!NT_SUCCESS(status)) return Fail(error, std::string("cannot read ") + c.Name, status);
    text += std::string(c.Name) + ": " + ControlText(c, value) + "\n";
    // Every pass adds an entry, so the index is enough to place the commas. A control named twice
    // would appear as the same key twice.
    object += std::string(i == 0 ? "" : ",") + JsonString(ControlKey(c)) + ":" + ControlJson(c, value);
  }
  *out = json ? object + "}\n" : text;
  return STATUS_SUCCESS;
}

// Applies the whole list at once and, for JSON, answers with the values read back from the box and
// not the ones asked for. If that reading fails the command returns an error although the settings
// are already in place.
NTSTATUS RunSet(BoxClient& filter, const std::vector<ControlAssignment>& assignments, bool json,
                std::string* out, std::string* note, SessionError* error) {
  ApplyResult result;
  const NTSTATUS status = ApplyControls(filter, assignments, &result);
  if (!NT_SUCCESS(status)) return SettingsRefused(result, status, error);
  *note = result.Note;
  // Success is silent in text mode; anything left in *out by the caller is removed.
  out->clear();
  if (!json) return STATUS_SUCCESS;
  std::vector<const ControlDef*> readable;
  // Collects each readable control once, in order of first mention: brightness set twice is read
  // once, which keeps the JSON keys unique. Write-only controls are skipped, so setting nothing
  // else yields {}.
  for (const ControlAssignment& a : assignments) {
    bool seen = false;
    for (const ControlDef* r : readable) seen = seen || r == a.Control;
    if (a.Control->Readable && !seen) readable.push_back(a.Control);
  }
  return RunGet(filter, readable, true, out, error);
}

NTSTATUS RunInputs(BoxClient& filter, bool json, std::string* out, SessionError* error) {
  std::vector<CrossbarPin> pins;
  NTSTATUS status = ReadCrossbar(filter, &pins);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the crossbar's pins", status);
  ControlValue video;
  ControlValue audio;
  ControlValue signal;
  const ControlDef& videoControl = *FindControl("video-input");
  const ControlDef& audioControl = *FindControl("audio-input");
  const ControlDef& signalControl = *FindControl("signal");
  status = ReadControl(filter, videoControl, &video);
  // Each read runs only if the one before succeeded, so `status` keeps the first failure and one
  // message serves all three.
  if (NT_SUCCESS(status)) status = ReadControl(filter, audioControl, &audio);
  if (NT_SUCCESS(status)) status = ReadControl(filter, signalControl, &signal);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the routing and the signal", status);

  // Output 0 is the video output; any other output is taken to carry audio.
  auto routed = [&](ULONG output) -> LONGLONG { return output == 0 ? video.Number : audio.Number; };
  std::string text = "crossbar inputs:\n";
  std::string inputs;
  std::string outputs;
  for (const CrossbarPin& p : pins) {
    // Inputs and outputs come in one list, so it is walked twice to print them as two groups.
    if (!p.Input) continue;
    text += Format("  %lu  %-14s related pin %lu\n", static_cast<unsigned long>(p.Index),
                   PinTypeName(p.PinType).c_str(), static_cast<unsigned long>(p.RelatedPin));
    inputs += std::string(inputs.empty() ? "" : ",") + "{\"index\":" + Number(p.Index) +
              ",\"type\":" + JsonString(PinTypeName(p.PinType)) + ",\"related\":" +
              Number(p.RelatedPin) + "}";
  }
  text += "crossbar outputs:\n";
  for (const CrossbarPin& p : pins) {
    if (p.Input) continue;
    // The comparison below is made in LONGLONG, so a routing of -1 stays negative and matches no
    // input; the source then remains "nothing" and the JSON has null. A routing of 2 shows the
    // type of input 2 followed by "(input 2)".
    const LONGLONG from = routed(p.Index);
    std::string source = "nothing";
    for (const CrossbarPin& in : pins)
      if (in.Input && static_cast<LONGLONG>(in.Index) == from)
        source = PinTypeName(in.PinType) + " (input " + Number(from) + ")";
    text += Format("  %lu  %-14s from %s\n", static_cast<unsigned long>(p.Index),
                   PinTypeName(p.PinType).c_str(), source.c_str());
    outputs += std::string(outputs.empty() ? "" : ",") + "{\"index\":" + Number(p.Index) +
               ",\"type\":" + JsonString(PinTypeName(p.PinType)) + ",\"related\":" +
               Number(p.RelatedPin) + ",\"input\":" + (from < 0 ? "null" : Number(from)) + "}";
  }
  text += Format("%-16s%s\n%-16s%s\n%-16s%s\n", "video input", ControlText(videoControl, video).c_str(),
                 "audio input", ControlText(audioControl, audio).c_str(), "signal",
                 ControlText(signalControl, signal).c_str());
  const std::string object = "{\"inputs\":[" + inputs + "],\"outputs\":[" + outputs +
                             "],\"video_input\":" + ControlJson(videoControl, video) +
                             ",\"audio_input\":" + ControlJson(audioControl, audio) +
                             ",\"signal\":" + ControlJson(signalControl, signal) + "}\n";
  *out = json ? object : text;
  return STATUS_SUCCESS;
}

NTSTATUS RunReg(BoxClient& filter, const RegisterRequest& r, bool json, std::string* out,
                SessionError* error) {
  // Starts as the value to write, so the JSON after a write repeats that value without reading the
  // register again; a read overwrites it.
  UCHAR value = r.Value;
  // Built before the access so that both error messages can name the place. The text uses hex and
  // the JSON decimal: 0x1f appears there as 31.
  const std::string where = Format("register 0x%02x of bus device 0x%02x",
                                   static_cast<unsigned>(r.Register), static_cast<unsigned>(r.Device));
  if (r.Write) {
    const NTSTATUS status = WriteBusRegister(filter, r.Device, r.Register, r.Value);
    if (!NT_SUCCESS(status)) return Fail(error, "the driver could not write " + where, status);
  } else {
    const NTSTATUS status = ReadBusRegister(filter, r.Device, r.Register, &value);
    if (!NT_SUCCESS(status)) return Fail(error, "the driver could not read " + where, status);
  }
  if (json) {
    *out = Format("{\"device\":%u,\"register\":%u,\"value\":%u}\n", static_cast<unsigned>(r.Device),
                  static_cast<unsigned>(r.Register), static_cast<unsigned>(value));
  } else if (r.Write) {
    // A successful write prints nothing in text mode, as with RunSet.
    out->clear();
  } else {
    *out = Format("0x%02x\n", static_cast<unsigned>(value));
  }
  return STATUS_SUCCESS;
}

}  // namespace vorska
