// The ".reg" text format of one registry key (private to the registry store).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// Text of one key with its values, as RegistryStore::Format describes it.
std::string FormatRegistryText(std::u16string_view keyPath, const std::vector<RegistryValue>& values);

// Parses a whole file's bytes. True with the key path (unchanged when the file names no key)
// and the values in file order, later lines replacing earlier ones of the same name; false
// with "line N: what" in *error.
bool ParseRegistryText(std::string_view bytes, std::u16string* keyPath,
                       std::vector<RegistryValue>* values, std::string* error);

// True when a value name can be written to the file and read back unchanged.
bool IsSpellableValueName(std::u16string_view name);

// Position of the value called `name` (ignoring case), or values.size().
std::size_t FindRegistryValue(const std::vector<RegistryValue>& values, std::u16string_view name);
