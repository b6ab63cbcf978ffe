// The drivers directory: kernel file names mapped onto one host directory, with every name
// that could reach outside it refused before the host file system is asked.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "kernel_internal.h"
#include "platform/unicode.h"

namespace {

// Serves read-only opens, reads and queries of the files in one configured host directory.
// ZwOpenFile forwards to ZwCreateFile, which checks the arguments, the name and the access, takes
// an armed fault, then looks up the host entry and opens it. The descriptor lives in a DriversFile
// behind the returned handle, and the read and query calls reach it through a FileReference held
// for the whole call. The directory, the armed faults and the failure record share one mutex.
// SetDriversDirectory has to come first: while the directory is empty, opens end with
// STATUS_OBJECT_PATH_NOT_FOUND.
constexpr std::u16string_view kDriversPrefix = u"\\SystemRoot\\System32\\Drivers\\";
constexpr std::size_t kMaxFileNameUnits = 255;
// Both separators are here, so an accepted name stays a single entry directly in the directory.
constexpr std::u16string_view kForbiddenUnits = u"\\/:*?\"<>|";
constexpr char16_t kFirstPrintable = 0x20;
constexpr LONGLONG kAllocationUnit = 4096;

// Rights that could change a file or its metadata. One of them in the request is enough for a
// refusal.
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_WRITE | GENERIC_ALL;

struct FilesState {
  std::mutex Lock;
  std::string Directory;
  // STATUS_SUCCESS in either fault field means that none is armed.
  NTSTATUS FailOpen = STATUS_SUCCESS;
  NTSTATUS FailRead = STATUS_SUCCESS;
  // Open follows the live DriversFile objects, while TotalOpens only rises. Both are atomic and
  // changed without Lock.
  std::atomic<ULONG> Open{0};
  std::atomic<ULONG> TotalOpens{0};
  ULONG FailedOpens = 0;
  std::string LastFailedName;
  NTSTATUS LastFailedStatus = STATUS_SUCCESS;
};

FilesState& Files() {
  static FilesState state;
  return state;
}

// An open of a served name that the host refused, for the tool to name the file.
void RecordFailedOpen(const std::u16string& name, NTSTATUS status) {
  std::string text;
  // Each unit outside ASCII becomes one '?', so a surrogate pair shows as two.
  for (char16_t c : name) text += c < 0x80 ? static_cast<char>(c) : '?';
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  ++f.FailedOpens;
  f.LastFailedName = text;
  f.LastFailedStatus = status;
}

// Takes an armed one-shot fault.
NTSTATUS TakeFault(NTSTATUS FilesState::*fault) {
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  // Read and reset under one lock, so of two concurrent callers only one gets the fault.
  const NTSTATUS status = f.*fault;
  f.*fault = STATUS_SUCCESS;
  return status;
}

// An open file of the drivers directory.
struct DriversFile final : PlatformHandle {
  // Takes over the descriptor, which the destructor closes.
  explicit DriversFile(int fd) : Fd(fd) {
    Files().Open.fetch_add(1);
    Files().TotalOpens.fetch_add(1);
  }
  ~DriversFile() override {
    ::close(Fd);
    Files().Open.fetch_sub(1);
  }

  int Fd;
  std::mutex Lock;  // guards Position
  LONGLONG Position = 0;
};

// The file behind a handle, with a handle reference the caller gives back.
using FileReference = TypedHandleReference<DriversFile>;

bool StartsWithIgnoringCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualNamesIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// The file name inside the drivers directory, or false when the kernel name is not of the one
// served form or would leave the directory.
bool DriversFileName(const UNICODE_STRING& objectName, std::u16string* fileName) {
  // Length counts bytes, so an odd value cannot be UTF-16. A null buffer with length 0 gets past
  // this test but fails on the prefix.
  if (objectName.Length % 2 != 0 || objectName.Length > objectName.MaximumLength ||
      (objectName.Buffer == nullptr && objectName.Length > 0))
    return false;
  const std::u16string_view name = UnicodeStringView(objectName);
  if (!StartsWithIgnoringCase(name, kDriversPrefix)) return false;
  // "\SystemRoot\System32\Drivers\fw.bin" leaves "fw.bin". With "sub\fw.bin" after the prefix, the
  // loop below stops at the backslash and refuses the name.
  const std::u16string_view file = name.substr(kDriversPrefix.size());
  if (file.empty() || file.size() > kMaxFileNameUnits) return false;
  bool onlyDotsAndSpaces = true;
  for (char16_t c : file) {
    if (c < kFirstPrintable || kForbiddenUnits.find(c) != std::u16string_view::npos) return false;
    if (c != u'.' && c != u' ') onlyDotsAndSpaces = false;
  }
  if (onlyDotsAndSpaces) return false;  // ".", "..", and names the platform would trim away
  *fileName = std::u16string(file);
  return true;
}

// The host entry of the directory that matches `fileName` ignoring case: the exact spelling
// when present, else the first match in byte order.
NTSTATUS FindHostEntry(const std::string& directory, const std::u16string& fileName,
                       std::string* hostName) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::string exact;
  Utf16ToUtf8(fileName, &exact);  // valid: DriversFileName refused nothing printable
  bool found = false;
  std::u16string candidate;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    // An entry that does not convert to UTF-16 cannot match and is skipped.
    if (!Utf8ToUtf16(entryName, &candidate) || !EqualNamesIgnoringCase(candidate, fileName))
      continue;
    // The exact spelling replaces a match found earlier and ends the search.
    if (entryName == exact) {
      *hostName = exact;
      found = true;
      break;
    }
    // Keeping the smallest name makes the result independent of the order readdir delivers. For
    // "fw.bin" with "Fw.bin" and "FW.bin" present, "FW.bin" wins, because 'W' sorts before 'w'.
    if (!found || entryName < *hostName) *hostName = std::string(entryName);
    found = true;
  }
  ::closedir(dir);
  return found ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS OpenDriversFile(const std::string& directory, const std::string& hostName, int* fd) {
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  // No links followed, and no blocking open of a FIFO.
  const int file = ::openat(dirFd, hostName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved at once, because the close that follows may overwrite errno.
  const int error = errno;
  ::close(dirFd);
  if (file < 0) {
    if (error == ENOENT) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (error == EISDIR) return STATUS_FILE_IS_A_DIRECTORY;
    // Includes a symbolic link, which O_NOFOLLOW makes openat refuse.
    return STATUS_ACCESS_DENIED;
  }
  struct stat info {};
  // A read-only open also succeeds on a directory or a FIFO, so the type is tested here. Asking
  // the open descriptor rather than the name means that the file tested is the file served.
  if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    // `info` starts zeroed, so a failed fstat does not look like a directory and gives
    // STATUS_ACCESS_DENIED.
    const bool directoryEntry = S_ISDIR(info.st_mode);
    ::close(file);
    return directoryEntry ? STATUS_FILE_IS_A_DIRECTORY : STATUS_ACCESS_DENIED;
  }
  *fd = file;
  return STATUS_SUCCESS;
}

// Stores and returns the same status, so that the status block and the return value agree.
NTSTATUS Finish(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
  iosb->Status = status;
  iosb->Information = information;
  return status;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
  (void)AllocationSize, (void)FileAttributes, (void)ShareAccess, (void)EaBuffer, (void)EaLength;
  // Without these pointers there may be no status block to fill, so the error is only returned.
  if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (ObjectAttributes->ObjectName == nullptr) return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
  if (CreateOptions & FILE_DIRECTORY_FILE) return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);

  std::u16string fileName;
  // The name has to be the full path, so one relative to a root directory handle is refused.
  if (ObjectAttributes->RootDirectory != nullptr ||
      !DriversFileName(*ObjectAttributes->ObjectName, &fileName))
    return Finish(IoStatusBlock, STATUS_OBJECT_NAME_INVALID, 0);
  // Tested after the name, so a write request for an unserved name reports the name error.
  if ((DesiredAccess & kWriteAccess) != 0 || CreateDisposition != FILE_OPEN)
    return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);

  // Taken only after the checks above, so a refused request does not use up the armed fault. An
  // injected failure is not entered in the failed-open record either.
  const NTSTATUS fault = TakeFault(&FilesState::FailOpen);
  if (fault != STATUS_SUCCESS) return Finish(IoStatusBlock, fault, 0);

  const std::string directory = DriversDirectory();
  if (directory.empty()) return Finish(IoStatusBlock, STATUS_OBJECT_PATH_NOT_FOUND, 0);
  std::string hostName;
  NTSTATUS status = FindHostEntry(directory, fileName, &hostName);
  int fd = -1;
  if (NT_SUCCESS(status)) status = OpenDriversFile(directory, hostName, &fd);
  if (!NT_SUCCESS(status)) {
    // Only failures of the lookup or the host open get here; refused names and access do not
    // count.
    RecordFailedOpen(fileName, status);
    return Finish(IoStatusBlock, status, 0);
  }

  *FileHandle = PlatformInsertHandle(new DriversFile(fd));
  return Finish(IoStatusBlock, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr,
                      FILE_ATTRIBUTE_NORMAL, ShareAccess, FILE_OPEN, OpenOptions, nullptr, 0);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key) {
  (void)Event, (void)ApcRoutine, (void)ApcContext, (void)Key;
  FileReference file(FileHandle);
  // For a bad handle the status block is left untouched.
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length > 0)) return STATUS_INVALID_PARAMETER;

  // Held for the whole read, so that two reads at the file pointer do not get the same range.
  std::lock_guard<std::mutex> guard(file->Lock);
  LONGLONG offset = file->Position;
  // A null offset and the special value both mean the current Position.
  if (ByteOffset != nullptr && ByteOffset->QuadPart != FILE_USE_FILE_POINTER_POSITION) {
    if (ByteOffset->QuadPart < 0) return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    offset = ByteOffset->QuadPart;
  }
  const NTSTATUS fault = TakeFault(&FilesState::FailRead);
  if (fault != STATUS_SUCCESS) return Finish(IoStatusBlock, fault, 0);
  // A read of zero bytes succeeds even at the end of the file and leaves Position alone, but it
  // has already taken an armed fault.
  if (Length == 0) return Finish(IoStatusBlock, STATUS_SUCCESS, 0);

  ULONG done = 0;
  auto* bytes = static_cast<char*>(Buffer);
  while (done < Length) {
    // pread ignores the descriptor's own offset, so Position is the only file pointer. The loop
    // goes on after a short read until Length is met or the file ends.
    const ssize_t n = ::pread(file->Fd, bytes + done, Length - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    // Reports the bytes already copied, but Position does not move.
    if (n < 0) return Finish(IoStatusBlock, STATUS_IO_DEVICE_ERROR, done);
    if (n == 0) break;
    done += static_cast<ULONG>(n);
  }
  // Only a read that got nothing reports the end. In a 10-byte file, reads of 8 return 8 bytes,
  // then 2 with success, then STATUS_END_OF_FILE.
  if (done == 0) return Finish(IoStatusBlock, STATUS_END_OF_FILE, 0);
  // A read at an explicit offset moves the file pointer too, to just after the bytes it returned.
  file->Position = offset + done;
  return Finish(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  FileReference file(FileHandle);
  if (!NT_SUCCESS(file.Status())) return file.Status();
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;

  if (FileInformationClass == FileStandardInformation) {
    if (Length < sizeof(FILE_STANDARD_INFORMATION))
      return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
    struct stat info {};
    if (::fstat(file->Fd, &info) != 0) return Finish(IoStatusBlock, STATUS_IO_DEVICE_ERROR, 0);
    auto* standard = static_cast<FILE_STANDARD_INFORMATION*>(FileInformation);
    standard->EndOfFile.QuadPart = info.st_size;
    // Rounds up to whole units: 5000 bytes give 8192, 4096 stay 4096 and an empty file gives 0.
    standard->AllocationSize.QuadPart =
        (info.st_size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
    standard->NumberOfLinks = static_cast<ULONG>(info.st_nlink);
    standard->DeletePending = FALSE;
    standard->Directory = FALSE;
    return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
  }
  if (FileInformationClass == FilePositionInformation) {
    if (Length < sizeof(FILE_POSITION_INFORMATION))
      return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
    // Waits for a read in progress on this file, so the position reported is not one from the
    // middle of a read.
    std::lock_guard<std::mutex> guard(file->Lock);
    static_cast<FILE_POSITION_INFORMATION*>(FileInformation)->CurrentByteOffset.QuadPart =
        file->Position;
    return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
  }
  return Finish(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
}

void SetDriversDirectory(const std::string& hostDirectory) {
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  f.Directory = hostDirectory;
}

std::string DriversDirectory() {
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  return f.Directory;
}

// Arms one failure for the next open that passes the checks. A second call before then replaces
// it, and STATUS_SUCCESS disarms it.
void FailNextFileOpen(NTSTATUS status) {
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  f.FailOpen = status;
}

// Unlike the open fault, this is taken by the next valid read on whichever file comes first, since
// it is not tied to a handle.
void FailNextFileRead(NTSTATUS status) {
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  f.FailRead = status;
}

ULONG OpenFileCount() { return Files().Open.load(); }
ULONG TotalFileOpens() { return Files().TotalOpens.load(); }

FailedFileOpens FailedFileOpenRecord() {
  FilesState& f = Files();
  std::lock_guard<std::mutex> guard(f.Lock);
  // Copied under one lock, so the name and status belong to the last failure counted.
  return {f.FailedOpens, f.LastFailedName, f.LastFailedStatus};
}
