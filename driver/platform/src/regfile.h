// The ".reg" text format of one registry key (private to the registry store).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// A key below the store's key, as a file exported from the system's registry editor holds it:
// kept and saved back with its values, never read by a driver.
struct RegistrySubkey {
  std::u16string Path;  // the full path, as the file names it
  std::vector<RegistryValue> Values;

  bool operator==(const RegistrySubkey&) const = default;
};

// Text of one key with its values and then its subkeys, as RegistryStore::Format describes it.
std::string FormatRegistryText(std::u16string_view keyPath, const std::vector<RegistryValue>& values,
                               const std::vector<RegistrySubkey>& subkeys);

// Parses a whole file's bytes, in time linear in their size. True with the key path (the
// first [key] line; unchanged when the file names no key), its values and the keys below it
// in file order, later lines replacing earlier ones of the same name in the same key; false
// with "line N: what" in *error (also for a key that is not the first one or below it).
bool ParseRegistryText(std::string_view bytes, std::u16string* keyPath,
                       std::vector<RegistryValue>* values, std::vector<RegistrySubkey>* subkeys,
                       std::string* error);

// True when a value name can be written to the file and read back unchanged.
bool IsSpellableValueName(std::u16string_view name);

// Position of the value called `name` (ignoring case), or values.size().
std::size_t FindRegistryValue(const std::vector<RegistryValue>& values, std::u16string_view name);
