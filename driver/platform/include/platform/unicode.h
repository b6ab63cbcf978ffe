// Name helpers of the platform's registry and file calls: case-insensitive comparison of
// UTF-16 names, and conversion between the platform's UTF-16 text and the host's UTF-8
// (host file names, registry files).
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

// Upper-case form of one UTF-16 unit, as the platform's case-insensitive name comparisons
// use it: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; others unchanged.
WCHAR UpcaseNameUnit(WCHAR c);

// True when both are equal ignoring case (UpcaseNameUnit on each unit).
bool EqualNamesIgnoringCase(std::u16string_view a, std::u16string_view b);

// The characters a counted string holds (Length / 2 units; an odd byte is dropped).
std::u16string_view UnicodeStringView(const UNICODE_STRING& s);

// UTF-16 to UTF-8. False (and *out unspecified) for an unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
// UTF-8 to UTF-16. False for malformed or overlong sequences and encoded surrogates.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);
