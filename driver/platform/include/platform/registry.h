// The registry as the drivers see it: a device's driver key (IoOpenDeviceRegistryKey) and its
// values (ZwQueryValueKey, ZwSetValueKey, closed with ZwClose), over a RegistryStore that the
// test or the tool gives each physical device object. A store holds one key (and keeps the keys
// below it that its file holds); it loads from and saves to a text file in the ".reg" format ("Windows Registry Editor Version 5.00"), so
// settings survive a restart of the tool.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/kernel.h"

class RegistryStore;

// Gives a physical device object its driver key (nullptr takes it away). The store must stay
// alive while it is attached; its destructor detaches it. Test and tool control.
void AttachRegistryStore(PDEVICE_OBJECT physicalDevice, RegistryStore* store);

// ---------------------------------------------------------------------------------------------
// Platform calls
// ---------------------------------------------------------------------------------------------

// Value types.
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
inline constexpr ULONG REG_LINK = 6;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_RESOURCE_LIST = 8;
inline constexpr ULONG REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr ULONG REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr ULONG REG_QWORD = 11;

// Which key of a device IoOpenDeviceRegistryKey opens.
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Key access rights (KEY_READ, KEY_WRITE and KEY_ALL_ACCESS combine these).
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];  // DataLength bytes
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

// Opens the driver key of a physical device object. Passive level; does not block.
// STATUS_INVALID_DEVICE_REQUEST: the device has no store (not a physical device object);
// STATUS_INVALID_PARAMETER: a key type other than PLUGPLAY_REGKEY_DRIVER, or no output;
// or the status of an injected open fault. The handle is closed with ZwClose.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// Reads one value. Only KeyValuePartialInformation is served. *ResultLength is always the size
// the whole answer needs (12 + DataLength) when the value exists, 0 when it does not.
//   Length < 12:                  STATUS_BUFFER_TOO_SMALL, nothing written;
//   12 <= Length < needed:        STATUS_BUFFER_OVERFLOW, the fixed part written, no data;
//   Length >= needed:             STATUS_SUCCESS, everything written.
// STATUS_OBJECT_NAME_NOT_FOUND: no such value (names compare ignoring case);
// STATUS_ACCESS_DENIED: the key was not opened for reading; STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH: not an open key; STATUS_INVALID_PARAMETER: other classes or
// missing arguments. Never blocks.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);

// Creates or replaces one value (TitleIndex is ignored, as on the platform). When the store has
// a backing file the change is saved there before this returns; a failed save undoes the
// change and returns the save's status. STATUS_ACCESS_DENIED: the key was not opened for
// writing; STATUS_OBJECT_NAME_INVALID: a name the registry file cannot spell (a control
// character or an unpaired surrogate); STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH,
// STATUS_INVALID_PARAMETER as above. Passive level; may block on the backing file.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize);

// ---------------------------------------------------------------------------------------------
// The store (test and tool side)
// ---------------------------------------------------------------------------------------------

struct RegistryValue {
  std::u16string Name;  // empty: the key's default value ("@" in the file)
  ULONG Type;
  std::vector<UCHAR> Data;

  bool operator==(const RegistryValue&) const = default;
};

// One registry key with its values, in the order they were first created. Safe to use from
// several threads; handles opened on it keep it alive after the RegistryStore object is gone.
class RegistryStore {
 public:
  // The key path the file names in its [key] line (the device's driver key).
  static constexpr char16_t DefaultKeyPath[] =
      u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
      u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";

  explicit RegistryStore(std::u16string keyPath = DefaultKeyPath);
  ~RegistryStore();  // detaches the store from every device object it was given to
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  std::u16string KeyPath() const;

  // The ".reg" text of the key and the keys below it: UTF-8, CRLF line ends. Names and REG_SZ strings are quoted
  // with \\ and \" escapes; REG_DWORD is dword:xxxxxxxx; REG_BINARY is hex:; every value the
  // quoted or dword forms cannot carry exactly (other types, a REG_SZ without exactly one
  // final NUL, control characters, a REG_DWORD not four bytes long) is hex(type):, so that
  // Parse(Format()) restores every value byte for byte.
  std::string Format() const;
  // Replaces the whole contents with the key in `text` (UTF-8 with or without byte order mark,
  // or UTF-16LE with one), in time linear in its size. Keys below the store's key (a registry
  // editor's export holds them) are kept and saved back unchanged after the key's own values;
  // the driver-key calls see only the key's own values. On a malformed text nothing changes
  // and the status is STATUS_DATA_ERROR, with "line N: what" in *error; also when the key's
  // text as Save writes it would exceed FileLimit (so that every file saved loads again).
  NTSTATUS Parse(std::string_view text, std::string* error = nullptr);

  // Load: Parse of a file's contents. Never blocks on the path: STATUS_FILE_INVALID for
  // anything but a regular file (a FIFO, a directory), STATUS_DATA_ERROR for a file larger
  // than FileLimit, STATUS_OBJECT_NAME_NOT_FOUND when it does not exist.
  // Save: writes a temporary file beside the file `path` names (through symbolic links, which
  // stay) and renames it over that file, so a reader sees the old or the new file, never a
  // part; the new file keeps the old one's permissions. A file without any write permission
  // or that the user cannot write is left alone (STATUS_ACCESS_DENIED); one that is not a
  // regular file too (STATUS_FILE_INVALID); a text over FileLimit is not written
  // (STATUS_FILE_TOO_LARGE). STATUS_OBJECT_PATH_NOT_FOUND or STATUS_IO_DEVICE_ERROR on other
  // failures. The old file is untouched by every failure.
  NTSTATUS Load(const std::string& path, std::string* error = nullptr);
  NTSTATUS Save(const std::string& path) const;
  // The largest file Load reads and Save writes: 64 MiB. Test control: tests lower it.
  std::size_t FileLimit() const;
  void SetFileLimit(std::size_t bytes);
  // Every later change through ZwSetValueKey or SetValue is saved to `path` at once (empty:
  // no backing file). Does not load or save by itself.
  void SetBackingFile(std::string path);

  // Direct access (names ignore case, as in the registry). SetValue has ZwSetValueKey's checks
  // and saving; it ignores the fault switches.
  NTSTATUS SetValue(std::u16string_view name, ULONG type, const void* data, ULONG length);
  NTSTATUS SetDword(std::u16string_view name, ULONG value);
  NTSTATUS SetString(std::u16string_view name, std::u16string_view value);  // REG_SZ, NUL added
  bool GetValue(std::u16string_view name, RegistryValue* value) const;
  bool GetDword(std::u16string_view name, ULONG* value) const;  // REG_DWORD of 4 bytes only
  bool DeleteValue(std::u16string_view name);
  std::vector<RegistryValue> Values() const;
  void Clear();

  // Fault switches: the next IoOpenDeviceRegistryKey / ZwSetValueKey / ZwQueryValueKey on
  // this store fails with `status` and changes nothing. STATUS_SUCCESS disarms.
  void FailNextOpen(NTSTATUS status);
  void FailNextSet(NTSTATUS status);
  void FailNextQuery(NTSTATUS status);

  // Keys of this store open right now, and opened since creation.
  ULONG OpenKeyCount() const;
  ULONG TotalKeyOpens() const;

  struct State;  // shared with the open key handles

 private:
  friend void AttachRegistryStore(PDEVICE_OBJECT physicalDevice, RegistryStore* store);
  std::shared_ptr<State> state_;
};

