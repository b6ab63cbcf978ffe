// What the data generators (vorska-uxgen, vorska-fwgen) share: reading the readable
// descriptions they build their files from (statements, tokens, numbers and byte items), and
// writing the built file in one step.
//
// A statement is one line; a line that starts with blanks continues the statement above; '#'
// starts a comment to the end of its line, outside quotes. Items are two-digit hex bytes
// (1f), quoted ASCII text ("VSKM", with \" and \\) and pattern(<seed>,<count>): <count>
// bytes of a xorshift sequence started from <seed>. Numbers are decimal or 0x-prefixed hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace descfile {

// Takes a statement's tokens; false with a message (or an empty one when the failure is
// already reported elsewhere) stops the reading.
using StatementParser =
    std::function<bool(const std::vector<std::string>& tokens, std::string& error)>;

// Hands every non-empty statement of `in` to `parse`, in order. On the first failure, false
// with the statement's first line in `line` and the message in `error`.
bool ParseStatements(std::istream& in, const StatementParser& parse, int& line,
                     std::string& error);

// A number of 32 bits at most, decimal or 0x-prefixed hex, nothing else in the token.
bool ParseU32(const std::string& token, std::uint32_t& value);

// Appends the bytes of the items tokens[first...]; a pattern of more than `maxPattern` bytes
// is refused.
bool ParseItems(const std::vector<std::string>& tokens, std::size_t first,
                std::uint32_t maxPattern, std::vector<std::uint8_t>& out, std::string& error);

// Writes `size` bytes to `path` through "<path>.tmp" and a rename, so that a failed run leaves
// no half-written output. False with the path that could not be written in `failedPath`.
bool WriteOutput(const std::string& path, const void* data, std::size_t size,
                 std::string& failedPath);

}  // namespace descfile
