// Case folding for name comparisons, UTF-8/UTF-16 conversion.
#include "platform/unicode.h"

namespace {

// Folds UTF-16 units to upper case for name comparison and converts strictly between UTF-8 and
// UTF-16. Folding works on one unit at a time through a small set of ranges and exceptions, so it
// never changes a string's length. Both converters go through a full code point and return false
// at the first malformed sequence, leaving what was converted so far in the output.
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLowFirst = 0xDC00;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kSupplementaryFirst = 0x10000;
constexpr char32_t kCodePointLast = 0x10FFFF;

bool IsHighSurrogate(char32_t c) { return c >= kSurrogateFirst && c < kSurrogateLowFirst; }
bool IsLowSurrogate(char32_t c) { return c >= kSurrogateLowFirst && c <= kSurrogateLast; }

// Ranges where lower and upper case letters sit at a fixed distance.
struct CaseRange {
  WCHAR First;
  WCHAR Last;
  int Delta;  // added to a lower-case unit in [First, Last]
};
// For example 0x0451 - 80 = 0x0401. The ranges do not overlap, so their order does not matter.
constexpr CaseRange kCaseRanges[] = {
    {u'a', u'z', -32},
    {0x00E0, 0x00FE, -32},  // Latin-1 (0x00F7, the division sign, is excluded below)
    {0x03B1, 0x03CB, -32},  // Greek (0x03C2, final sigma, maps to sigma below)
    {0x0430, 0x044F, -32},  // Cyrillic basic
    {0x0450, 0x045F, -80},  // Cyrillic extensions
};
constexpr WCHAR kDivisionSign = 0x00F7;
constexpr WCHAR kLatinYDiaeresis = 0x00FF;
constexpr WCHAR kLatinCapitalYDiaeresis = 0x0178;
constexpr WCHAR kGreekFinalSigma = 0x03C2;
constexpr WCHAR kGreekCapitalSigma = 0x03A3;
constexpr WCHAR kLatinExtendedAFirst = 0x0100;
constexpr WCHAR kLatinExtendedALast = 0x017F;

}  // namespace

WCHAR UpcaseNameUnit(WCHAR c) {
  // The exceptions come before the ranges: 0x00F7 - 32 would give 0x00D7, the multiplication sign,
  // and 0x03C2 - 32 would give 0x03A2, not sigma.
  if (c == kDivisionSign) return c;
  if (c == kLatinYDiaeresis) return kLatinCapitalYDiaeresis;
  if (c == kGreekFinalSigma) return kGreekCapitalSigma;
  for (const CaseRange& r : kCaseRanges)
    if (c >= r.First && c <= r.Last) return static_cast<WCHAR>(c + r.Delta);
  // Latin Extended-A pairs upper/lower as even/odd (0x0100..0x0137, 0x014A..0x0177), and as
  // odd/even in 0x0139..0x0148 and 0x0179..0x017E.
  if (c >= kLatinExtendedAFirst && c <= kLatinExtendedALast) {
    const bool oddLower = (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E);
    // The capital is the even unit here, so an odd one steps down: 0x0101 becomes 0x0100. In the
    // other ranges 0x013A becomes 0x0139. Units in neither, such as 0x0138, stay as they are.
    const bool evenLower = (c <= 0x0137) || (c >= 0x014A && c <= 0x0177);
    if (evenLower && (c & 1) == 1) return static_cast<WCHAR>(c - 1);
    if (oddLower && (c & 1) == 0) return static_cast<WCHAR>(c - 1);
  }
  return c;
}

bool EqualNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
  // Folding maps one unit to one unit, so different lengths can never match.
  if (a.size() != b.size()) return false;
  for (SIZE_T i = 0; i < a.size(); ++i)
    if (UpcaseNameUnit(a[i]) != UpcaseNameUnit(b[i])) return false;
  return true;
}

std::u16string_view UnicodeStringView(const UNICODE_STRING& s) {
  if (s.Buffer == nullptr) return {};
  // Length counts bytes, not units. The view borrows the buffer and is valid only as long as it.
  return std::u16string_view(s.Buffer, s.Length / 2);
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (SIZE_T i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // A low surrogate is consumed together with its high one below, so meeting one here means it
    // stands alone.
    if (IsLowSurrogate(c)) return false;
    if (IsHighSurrogate(c)) {
      if (i + 1 >= in.size() || !IsLowSurrogate(in[i + 1])) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = kSupplementaryFirst + ((c - kSurrogateFirst) << 10) + (in[i + 1] - kSurrogateLowFirst);
      ++i;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < kSupplementaryFirst) {
      // Three bytes carry 4 + 6 + 6 bits: 0x20AC becomes E2 82 AC.
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  // Enough for the whole result, since no sequence yields more units than it has bytes.
  out->reserve(in.size());
  SIZE_T i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    int extra = 0;
    char32_t c = 0;
    // Smallest code point that needs this sequence length; used to refuse overlong forms.
    char32_t minimum = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, minimum = kSupplementaryFirst;
    } else {
      // A continuation byte in lead position, or a lead of 0xF8 and above.
      return false;
    }
    if (i + static_cast<SIZE_T>(extra) >= in.size()) return false;  // sequence cut short
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(in[i + static_cast<SIZE_T>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80, and is refused.
    if (extra > 0 && c < minimum) return false;
    // F4 90 80 80 decodes to 0x110000, past the last code point. Surrogates encoded as three bytes
    // are refused as well.
    if (c > kCodePointLast || (c >= kSurrogateFirst && c <= kSurrogateLast)) return false;
    if (c >= kSupplementaryFirst) {
      // 0x1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D DE00.
      c -= kSupplementaryFirst;
      out->push_back(static_cast<char16_t>(kSurrogateFirst + (c >> 10)));
      out->push_back(static_cast<char16_t>(kSurrogateLowFirst + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    i += static_cast<SIZE_T>(extra) + 1;
  }
  return true;
}
