// What every fuzz target shares: the platform in virtual time, a private drivers directory the
// target writes its files into, and the checks that run after every input (no pool block left,
// no misuse of the platform, no request completed twice, no file, key or handle left open). A
// failed check prints what it found and aborts, so libFuzzer keeps the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "platform/kernel.h"

namespace fuzzsupport {

// Prints "fuzz check failed: <what>" with the platform's fault log and aborts.
[[noreturn]] void Fail(const std::string& what);

inline void Check(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

// The process-wide set-up, made on first use: the virtual clock (with a real-time grace for
// waits another thread satisfies), debugger output not echoed,
// and an empty drivers directory of this process (under /dev/shm when there is one), removed
// at exit. The platform's drivers directory is pointed at it.
class Environment {
 public:
  static Environment& Get();

  const std::string& DriversDirectory() const { return drivers_; }
  // Writes (or replaces) a file of the drivers directory.
  void WriteDriversFile(const std::string& name, const void* data, size_t size) const;
  // Copies a file of the build's shipped microcode into the drivers directory.
  void CopyShipped(const std::string& name) const;
  // Copies every shipped microcode file there, once per process.
  void CopyAllShipped() const;
  // A scratch directory of this process for files that are not drivers files.
  const std::string& ScratchDirectory() const { return scratch_; }

 private:
  Environment();
  std::string drivers_;
  std::string scratch_;
};

// Baselines of the platform's accounting taken when one input starts; the destructor checks
// that the input left them as they were (pool blocks of every tag, handles, open files,
// request packets, system threads) and that the platform saw no misuse.
class InputScope {
 public:
  InputScope();
  ~InputScope();
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

 private:
  ULONG pool_;
  ULONG handles_;
  ULONG files_;
  ULONG irps_;
  ULONG threads_;
};

// Reads an input front to back; past its end every byte reads 0 and every block is short.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Le16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t Le32() { return static_cast<uint32_t>(Le16()) | static_cast<uint32_t>(Le16()) << 16; }
  // Up to `length` bytes (fewer at the end of the input).
  std::vector<uint8_t> Block(size_t length) {
    const size_t n = std::min(length, size_ - std::min(pos_, size_));
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // A 16-bit little-endian length, then that many bytes.
  std::vector<uint8_t> Counted() { return Block(Le16()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Text of a data buffer as a std::string_view.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzzsupport
