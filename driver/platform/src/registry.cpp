// The registry store and the driver-key calls over it: key handles, value queries with the
// platform's partial-information semantics, value writes saved through to a backing file.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "kernel_internal.h"
#include "platform/byteorder.h"
#include "platform/unicode.h"
#include "regfile.h"

namespace {

// The offset of Data rather than the size of the struct, which would also count the declared first
// element of Data and any padding.
constexpr ULONG kPartialHeaderBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
constexpr ULONG kMaxValueBytes = 16u << 20;      // far above what any setting needs
constexpr std::size_t kMaxValueNameUnits = 16383;  // the platform's limit
// The largest file Load reads; Save writes nothing larger, so that what it saves loads again.
constexpr std::size_t kMaxFileBytes = 64u << 20;
constexpr mode_t kNewFileMode = 0644;
// Drops the file type and the set-id and sticky bits when an existing file's mode is carried over
// to its replacement.
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr int kMaxLinkHops = 40;  // as the system's own path walk allows

}  // namespace

// Shared by the store, its attachments and every open key handle, so a handle still works after
// its RegistryStore is destroyed. Lock guards all members but the two atomic counters.
struct RegistryStore::State {
  mutable std::mutex Lock;
  std::u16string KeyPath;
  std::vector<RegistryValue> Values;
  std::vector<RegistrySubkey> Subkeys;  // kept from the file and saved back unchanged
  // While this is empty the store lives in memory only; otherwise each successful SetValueLocked
  // has rewritten the file.
  std::string BackingFile;
  std::size_t FileLimit = kMaxFileBytes;
  // This and the next two hold a failure for one call to come. The platform call that meets it
  // returns it and resets it to STATUS_SUCCESS.
  NTSTATUS FailOpen = STATUS_SUCCESS;
  NTSTATUS FailSet = STATUS_SUCCESS;
  NTSTATUS FailQuery = STATUS_SUCCESS;
  // Atomic because key handles are created and destroyed without holding Lock.
  std::atomic<ULONG> OpenKeys{0};
  std::atomic<ULONG> TotalOpens{0};
};

namespace {

using StatePtr = std::shared_ptr<RegistryStore::State>;

// An open driver key: which store, and what the opener may do with it.
struct RegistryKeyHandle final : PlatformHandle {
  // The body goes through the member Store, since the parameter has already been moved from. The
  // destructor lowers OpenKeys only, so TotalOpens keeps counting over the store's life.
  RegistryKeyHandle(StatePtr store, ACCESS_MASK access) : Store(std::move(store)), Access(access) {
    Store->OpenKeys.fetch_add(1);
    Store->TotalOpens.fetch_add(1);
  }
  ~RegistryKeyHandle() override { Store->OpenKeys.fetch_sub(1); }

  StatePtr Store;
  // The rights after EffectiveAccess, so the calls test specific bits and need not know the
  // generic ones.
  ACCESS_MASK Access;
};

// The device objects that have a driver key.
struct AttachedStore {
  // Serves only as an identity to compare with; it is never dereferenced here.
  const DEVICE_OBJECT* Device;
  StatePtr Store;
};
// A local static is built on first use, so attaching also works during the start-up of other
// static objects.
std::mutex& AttachLock() {
  static std::mutex lock;
  return lock;
}
// Only to be touched while AttachLock is held.
std::vector<AttachedStore>& Attached() {
  static std::vector<AttachedStore> list;
  return list;
}

// Returns a counted reference, so the state stays alive after the lock is released even if the
// store is detached meanwhile.
StatePtr StoreOf(const DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(AttachLock());
  for (const AttachedStore& a : Attached())
    if (a.Device == device) return a.Store;
  return nullptr;
}

// Turns generic rights into key rights: GENERIC_READ adds KEY_READ, which includes the
// KEY_QUERY_VALUE that ZwQueryValueKey asks for. Specific rights pass through unchanged, and
// MAXIMUM_ALLOWED grants everything.
ACCESS_MASK EffectiveAccess(ACCESS_MASK requested) {
  if (requested & (MAXIMUM_ALLOWED | GENERIC_ALL)) return KEY_ALL_ACCESS;
  ACCESS_MASK access = requested;
  if (requested & GENERIC_READ) access |= KEY_READ;
  if (requested & GENERIC_WRITE) access |= KEY_WRITE;
  return access;
}

// The key behind a handle, with a handle reference the caller gives back.
using KeyReference = TypedHandleReference<RegistryKeyHandle>;

// A write may take only part of the text. If 4 of 10 bytes go out, the next round starts at offset
// 4 with 6 left. An interrupted call is simply repeated.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names once every symbolic link on its last component is followed (a link
// that points nowhere yet names the file it would create).
NTSTATUS FollowLinks(const std::string& path, std::string* target) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    // A path that cannot be examined ends the walk as well, with success; the caller's own stat
    // then finds out why.
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = at;
      return STATUS_SUCCESS;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), link, sizeof(link) - 1);
    if (n < 0) return NtStatusFromErrno(errno);
    // readlink adds no terminator, so the length it returned sets the end of the text.
    std::string next(link, static_cast<std::size_t>(n));
    // A relative link counts from the directory the link is in: "/etc/a" pointing to "b" leads to
    // "/etc/b", whatever the working directory is.
    at = !next.empty() && next.front() == '/' ? next : DirectoryOf(at) + "/" + next;
  }
  return STATUS_ACCESS_DENIED;  // a loop of links
}

// The temporary files of earlier saves of `target` whose process is gone ("<name>.tmp.<pid>",
// left by a save that was killed before its rename): removed, so they do not pile up. A file
// of a process that still lives may be its save in progress and stays.
void RemoveStaleTempFiles(const std::string& target) {
  const std::string directory = DirectoryOf(target);
  const std::size_t slash = target.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp.";
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The name must be longer than the prefix, so at least one character remains to be read as the
    // process id.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // Nine digits at most keep the number within a 32-bit pid_t and keep std::stol from throwing.
    // Other names are not of the form saved here and stay.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as a lack of
    // permission, means that it does. A file with our own id is a leftover too and has to go, or
    // the O_EXCL open of the next save would fail.
    if (pid <= 0 || (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH))) continue;
    const std::string path = directory + "/" + name;
    struct stat info {};
    // lstat does not follow links, so only a plain file is removed, never a link or directory that
    // happens to have such a name.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

// Temp file in the target's directory, flushed, then renamed over the target: a reader sees
// the old or the new file. The target is the file behind any symbolic link, so the link stays;
// an existing target keeps its permissions, and one the user cannot write is left alone.
NTSTATUS WriteFileAtomically(const std::string& path, const std::string& text, std::size_t limit) {
  // Tested before anything on disk is touched, so text that is too large leaves the old file as it
  // was.
  if (text.size() > limit) return STATUS_FILE_TOO_LARGE;
  std::string target;
  NTSTATUS status = FollowLinks(path, &target);
  if (!NT_SUCCESS(status)) return status;
  mode_t mode = kNewFileMode;
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return STATUS_FILE_INVALID;
    // No write bit at all is the user's "do not change", even for one who could override it.
    if ((info.st_mode & kWriteBits) == 0 || ::access(target.c_str(), W_OK) != 0)
      return STATUS_ACCESS_DENIED;
    // Rename puts a new file in the old one's place, so the old permissions must be carried over
    // by hand.
    mode = info.st_mode & kPermissionBits;
  } else if (errno != ENOENT) {
    return NtStatusFromErrno(errno);
  }

  RemoveStaleTempFiles(target);
  // Kept beside the target because rename cannot cross file systems. The process id keeps two
  // processes from sharing one temporary file.
  const std::string temp = target + ".tmp." + std::to_string(::getpid());
  // O_EXCL refuses a name that already exists, even as a symbolic link, so nothing else is written
  // through it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return NtStatusFromErrno(errno);
  bool ok = ::fchmod(fd, mode) == 0;  // the creation mode passed through the umask
  // Keeps the errno of the first failure, which the close and unlink below could overwrite. Each
  // later step runs only while ok holds, except the close, which is always needed.
  int error = ok ? 0 : errno;
  if (ok && !WriteAll(fd, text)) ok = false, error = errno;
  // Without the flush, a crash soon after the rename could leave the target's name on a file whose
  // contents never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    return NtStatusFromErrno(error);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReadWholeHostFile(const std::string& path, std::size_t limit, std::string* text,
                           std::string* error) {
  // Without blocking: a FIFO or a device would otherwise hold the open until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gets a status of its own, so a caller can tell "no file yet" from one that
    // cannot be read.
    const NTSTATUS status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : NtStatusFromErrno(errno);
    if (error) *error = path + ": " + std::strerror(errno);
    return status;
  }
  struct stat info {};
  NTSTATUS status = STATUS_SUCCESS;
  // Asks the open descriptor rather than the path, so the file examined is the one that is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status = STATUS_FILE_INVALID;
    if (error) *error = path + ": not a regular file";
  } else if (static_cast<std::size_t>(info.st_size) > limit) {
    status = STATUS_DATA_ERROR;
    if (error) *error = path + ": file too large for a registry key";
  } else {
    text->clear();
    // Only saves reallocations; the loop reads until the end of the file, whatever size was
    // reported.
    text->reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = STATUS_IO_DEVICE_ERROR;
        if (error) *error = path + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      text->append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // After a read error *text may hold part of the file, so it counts only when the status is a
  // success.
  return status;
}

// Sets a value in a locked store and saves through; undoes the change when the save fails.
NTSTATUS SetValueLocked(RegistryStore::State* s, std::u16string_view name, ULONG type,
                        const void* data, ULONG length) {
  // Applies to stores without a backing file too, since Save can write any store out later.
  if (name.size() > kMaxValueNameUnits || !IsSpellableValueName(name))
    return STATUS_OBJECT_NAME_INVALID;
  if (length > kMaxValueBytes) return STATUS_INSUFFICIENT_RESOURCES;
  if (length > 0 && data == nullptr) return STATUS_INVALID_PARAMETER;

  // The copy for undoing is made only when there is a save that could fail; a store in memory
  // skips the cost.
  const std::vector<RegistryValue> before =
      s->BackingFile.empty() ? std::vector<RegistryValue>{} : s->Values;
  const auto* bytes = static_cast<const UCHAR*>(data);
  // Takes the caller's bytes before the store changes. A length of 0 with null data passes the
  // checks and gives an empty value.
  std::vector<UCHAR> copy(bytes, bytes + length);
  // The search ignores case, so setting "name" over an existing "Name" replaces its type and data
  // but keeps the old spelling.
  const std::size_t at = FindRegistryValue(s->Values, name);
  if (at == s->Values.size()) {
    s->Values.push_back(RegistryValue{std::u16string(name), type, std::move(copy)});
  } else {
    s->Values[at].Type = type;
    s->Values[at].Data = std::move(copy);
  }
  if (s->BackingFile.empty()) return STATUS_SUCCESS;
  // The whole key is written out for each change, with the store's lock held, so saves happen in
  // the order of the changes.
  const NTSTATUS saved =
      WriteFileAtomically(s->BackingFile, FormatRegistryText(s->KeyPath, s->Values, s->Subkeys),
                          s->FileLimit);
  // Puts the former values back, so that memory does not hold a change the file lacks.
  if (!NT_SUCCESS(saved)) s->Values = before;
  return saved;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Platform calls

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
  if (DevInstRegKey == nullptr || DevInstKeyType != PLUGPLAY_REGKEY_DRIVER)
    return STATUS_INVALID_PARAMETER;
  // AttachLock is released again before the store's own lock is taken; the two are never held
  // together.
  StatePtr store = StoreOf(DeviceObject);
  if (!store) return STATUS_INVALID_DEVICE_REQUEST;
  {
    std::lock_guard<std::mutex> guard(store->Lock);
    if (store->FailOpen != STATUS_SUCCESS) {
      const NTSTATUS status = store->FailOpen;
      store->FailOpen = STATUS_SUCCESS;
      return status;
    }
  }
  *DevInstRegKey = PlatformInsertHandle(new RegistryKeyHandle(store, EffectiveAccess(DesiredAccess)));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  // Declared before the lock guard and so destroyed after it: the mutex is unlocked before the
  // handle reference, which may keep the state alive, is given back.
  KeyReference key(KeyHandle);
  if (!NT_SUCCESS(key.Status())) return key.Status();
  if (ValueName == nullptr || ResultLength == nullptr ||
      KeyValueInformationClass != KeyValuePartialInformation ||
      (KeyValueInformation == nullptr && Length > 0))
    return STATUS_INVALID_PARAMETER;
  if ((key->Access & KEY_QUERY_VALUE) == 0) return STATUS_ACCESS_DENIED;

  RegistryStore::State* s = key->Store.get();
  std::lock_guard<std::mutex> guard(s->Lock);
  if (s->FailQuery != STATUS_SUCCESS) {
    const NTSTATUS status = s->FailQuery;
    s->FailQuery = STATUS_SUCCESS;
    return status;
  }
  const std::size_t at = FindRegistryValue(s->Values, UnicodeStringView(*ValueName));
  // An index equal to the number of values means not found. The needed length is then reported as
  // 0.
  if (at == s->Values.size()) {
    *ResultLength = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  const RegistryValue& v = s->Values[at];
  const auto dataLength = static_cast<ULONG>(v.Data.size());
  // Set for every outcome below, so a caller can ask first and allocate then. With a 12-byte
  // header a 4-byte value needs 16: a Length of 0 gives STATUS_BUFFER_TOO_SMALL, 12 gives
  // STATUS_BUFFER_OVERFLOW with the header filled in, and 16 gives everything.
  const ULONG needed = kPartialHeaderBytes + dataLength;
  *ResultLength = needed;
  if (Length < kPartialHeaderBytes) return STATUS_BUFFER_TOO_SMALL;

  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(KeyValueInformation);
  info->TitleIndex = 0;
  info->Type = v.Type;
  info->DataLength = dataLength;
  // Comes after the header is written, because an overflow still tells the caller the type and the
  // data length. No part of the data is copied.
  if (Length < needed) return STATUS_BUFFER_OVERFLOW;
  if (dataLength > 0) std::memcpy(info->Data, v.Data.data(), dataLength);
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize) {
  (void)TitleIndex;
  KeyReference key(KeyHandle);
  if (!NT_SUCCESS(key.Status())) return key.Status();
  if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
  if ((key->Access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;

  RegistryStore::State* s = key->Store.get();
  std::lock_guard<std::mutex> guard(s->Lock);
  // Returned before anything changes, so an injected failure leaves both the values and the
  // backing file as they were.
  if (s->FailSet != STATUS_SUCCESS) {
    const NTSTATUS status = s->FailSet;
    s->FailSet = STATUS_SUCCESS;
    return status;
  }
  return SetValueLocked(s, UnicodeStringView(*ValueName), Type, Data, DataSize);
}

// ---------------------------------------------------------------------------------------------
// The store

RegistryStore::RegistryStore(std::u16string keyPath) : state_(std::make_shared<State>()) {
  state_->KeyPath = std::move(keyPath);
}

RegistryStore::~RegistryStore() {
  // Removes every device's link to this store, so later opens on those devices fail. Handles
  // already open keep the state alive by their own references.
  std::lock_guard<std::mutex> guard(AttachLock());
  auto& list = Attached();
  std::erase_if(list, [&](const AttachedStore& a) { return a.Store == state_; });
}

std::u16string RegistryStore::KeyPath() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->KeyPath;
}

std::string RegistryStore::Format() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return FormatRegistryText(state_->KeyPath, state_->Values, state_->Subkeys);
}

NTSTATUS RegistryStore::Parse(std::string_view text, std::string* error) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  // Starts as the present path because the parser leaves it alone when the text names no key.
  std::u16string key = state_->KeyPath;
  std::vector<RegistryValue> values;
  std::vector<RegistrySubkey> subkeys;
  // Parses into local variables, so a bad text leaves the store unchanged.
  if (!ParseRegistryText(text, &key, &values, &subkeys, error)) return STATUS_DATA_ERROR;
  // Save writes the text Format makes; a key whose text would not load again is refused now,
  // not once the user's file has been replaced by one the next run refuses.
  const std::size_t saved = FormatRegistryText(key, values, subkeys).size();
  if (saved > state_->FileLimit) {
    if (error)
      *error = "the key takes " + std::to_string(saved) + " bytes once saved, more than the " +
               std::to_string(state_->FileLimit) + " a registry file may hold";
    return STATUS_DATA_ERROR;
  }
  // Reached only after all checks. The three parts are replaced under one lock, so no reader sees
  // a mixture.
  state_->KeyPath = std::move(key);
  state_->Values = std::move(values);
  state_->Subkeys = std::move(subkeys);
  return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::Load(const std::string& path, std::string* error) {
  std::string text;
  // The lock is held only while fetching the limit, not while reading the file. Parse locks again
  // itself, which would deadlock if it were still held.
  const NTSTATUS status = ReadWholeHostFile(path, FileLimit(), &text, error);
  if (!NT_SUCCESS(status)) return status;
  std::string parseError;
  const NTSTATUS parsed = Parse(text, &parseError);
  if (!NT_SUCCESS(parsed) && error) *error = path + ": " + parseError;
  return parsed;
}

// Writes to the given path without making it the backing file.
NTSTATUS RegistryStore::Save(const std::string& path) const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return WriteFileAtomically(
      path, FormatRegistryText(state_->KeyPath, state_->Values, state_->Subkeys),
      state_->FileLimit);
}

std::size_t RegistryStore::FileLimit() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->FileLimit;
}

// Applies from the next load or save; what the store holds already is not measured against it.
void RegistryStore::SetFileLimit(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  state_->FileLimit = bytes;
}

// Only remembers the path: nothing is read or written until the next value is set.
void RegistryStore::SetBackingFile(std::string path) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  state_->BackingFile = std::move(path);
}

NTSTATUS RegistryStore::SetValue(std::u16string_view name, ULONG type, const void* data, ULONG length) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return SetValueLocked(state_.get(), name, type, data, length);
}

// Stored little-endian on any host: 0x12345678 becomes the bytes 78 56 34 12.
NTSTATUS RegistryStore::SetDword(std::u16string_view name, ULONG value) {
  UCHAR bytes[4] = {};
  PutLe32(bytes, value);
  return SetValue(name, REG_DWORD, bytes, sizeof(bytes));
}

// Stores UTF-16 little-endian with a terminator: "AB" becomes 41 00 42 00 00 00, so the length is
// 6 bytes. An empty string still takes 2.
NTSTATUS RegistryStore::SetString(std::u16string_view name, std::u16string_view value) {
  std::vector<UCHAR> bytes;
  for (char16_t c : value) {
    bytes.push_back(static_cast<UCHAR>(c & 0xFF));
    bytes.push_back(static_cast<UCHAR>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return SetValue(name, REG_SZ, bytes.data(), static_cast<ULONG>(bytes.size()));
}

bool RegistryStore::GetValue(std::u16string_view name, RegistryValue* value) const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  const std::size_t at = FindRegistryValue(state_->Values, name);
  if (at == state_->Values.size()) return false;
  *value = state_->Values[at];
  return true;
}

bool RegistryStore::GetDword(std::u16string_view name, ULONG* value) const {
  RegistryValue v;
  // Both the type and the exact size must fit, or ReadLe32 could read past the data. On false
  // *value is untouched.
  if (!GetValue(name, &v) || v.Type != REG_DWORD || v.Data.size() != 4) return false;
  *value = ReadLe32(v.Data.data());
  return true;
}

// Changes memory only; a backing file keeps the value until something is saved again.
bool RegistryStore::DeleteValue(std::u16string_view name) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  const std::size_t at = FindRegistryValue(state_->Values, name);
  if (at == state_->Values.size()) return false;
  state_->Values.erase(state_->Values.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// Returns a copy, so the caller can walk it without the lock while the store changes.
std::vector<RegistryValue> RegistryStore::Values() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->Values;
}

// Drops the values alone. The key path, the subkeys and the backing file's path stay.
void RegistryStore::Clear() {
  std::lock_guard<std::mutex> guard(state_->Lock);
  state_->Values.clear();
}

// Passing STATUS_SUCCESS withdraws a failure that has not been used yet.
void RegistryStore::FailNextOpen(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  state_->FailOpen = status;
}

// Met by ZwSetValueKey only; SetValue on the store itself does not look at it.
void RegistryStore::FailNextSet(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  state_->FailSet = status;
}

// Likewise only for ZwQueryValueKey; GetValue still succeeds and leaves the failure pending.
void RegistryStore::FailNextQuery(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(state_->Lock);
  state_->FailQuery = status;
}

ULONG RegistryStore::OpenKeyCount() const { return state_->OpenKeys.load(); }
ULONG RegistryStore::TotalKeyOpens() const { return state_->TotalOpens.load(); }

void AttachRegistryStore(PDEVICE_OBJECT physicalDevice, RegistryStore* store) {
  std::lock_guard<std::mutex> guard(AttachLock());
  auto& list = Attached();
  // Removing the old entry first keeps it to one store per device. A null store therefore just
  // detaches, while handles opened earlier go on using the former store.
  std::erase_if(list, [&](const AttachedStore& a) { return a.Device == physicalDevice; });
  if (store) list.push_back(AttachedStore{physicalDevice, store->state_});
}
