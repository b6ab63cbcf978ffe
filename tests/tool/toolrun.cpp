// The tool suite's support (see toolrun.h).
#include "tests/tool/toolrun.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts the built tool as a child process, collects its exit status, standard output and standard
// error, and turns its text reports into maps that a test can look up. The blocking runs share one
// shape: build argument and environment strings, point into them, start, wait, read the outputs.
// BackgroundTool splits that shape so a test can signal the program or close its pipe between
// start and Wait. Failures to start or to exit normally are recorded with ADD_FAILURE, which does
// not stop the test, so the caller still gets a ToolRun back.
extern char** environ;

namespace tooltest {

namespace {

// A minimal JSON reader: enough to check that the report is well-formed and to read leaves.
class JsonReader {
 public:
  // Keeps a reference, not a copy: the text must outlive the reader, as it does in FlattenJson's
  // single expression.
  explicit JsonReader(const std::string& text) : text_(text) {}

  // The top level must be an object, followed by exactly one newline and nothing else. Blank does
  // not skip newlines, so a report spread over several lines is refused too.
  bool Document(std::map<std::string, std::string>* leaves) {
    leaves_ = leaves;
    Blank();
    if (Peek() != '{' || !Value("")) return false;
    return pos_ + 1 == text_.size() && text_[pos_] == '\n';
  }

 private:
  // Gives a zero byte at the end of the text, which matches no expected character, so truncated
  // input fails in the callers without bounds checks of their own.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // Hands back the raw text with its quotes and escapes undecoded, which is why the tests compare
  // with "\"duration\"" and not the bare word.
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    const size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      // Steps over the escaped character, so \" does not end the string. A backslash as the last
      // byte moves pos_ past the end, which the check after the loop catches.
      if (text_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    if (pos_ >= text_.size()) return false;
    ++pos_;
    *out = text_.substr(start, pos_ - start);
    return true;
  }
  // Recursive descent that records scalars only, under a dotted path of keys and array indexes:
  // {"a":[{"b":1}]} yields "a.0.b" = "1". Empty objects and arrays leave no entry.
  bool Value(const std::string& path) {
    Blank();
    const char c = Peek();
    if (c == '[') {
      ++pos_;
      Blank();
      if (Peek() == ']') return ++pos_, true;
      for (size_t index = 0;; ++index) {
        const std::string item = std::to_string(index);
        // A trailing comma is refused here: after "[1," the next Value meets "]", reads an empty
        // leaf and returns false.
        if (!Value(path.empty() ? item : path + "." + item)) return false;
        Blank();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() != ']') return false;
        ++pos_;
        return true;
      }
    }
    if (c == '{') {
      ++pos_;
      Blank();
      if (Peek() == '}') return ++pos_, true;
      for (;;) {
        Blank();
        std::string key;
        if (!String(&key)) return false;
        Blank();
        if (Peek() != ':') return false;
        ++pos_;
        // Drops the quotes String keeps: "bytes" with its quotes is 7 characters, so 5 are taken
        // from offset 1.
        const std::string name = key.substr(1, key.size() - 2);
        if (!Value(path.empty() ? name : path + "." + name)) return false;
        Blank();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() != '}') return false;
        ++pos_;
        return true;
      }
    }
    std::string leaf;
    if (c == '"') {
      if (!String(&leaf)) return false;
    } else {
      const size_t start = pos_;
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                     text_[pos_] == '-' || text_[pos_] == '.'))
        ++pos_;
      // Numbers stay as text, so a test compares the digits exactly as the tool printed them.
      leaf = text_.substr(start, pos_ - start);
      const bool number = !leaf.empty() && (leaf[0] == '-' || std::isdigit(static_cast<unsigned char>(leaf[0])));
      if (!number && leaf != "true" && leaf != "false" && leaf != "null") return false;
    }
    // Also refuses two different spellings of one path, such as a key "a.b" beside an object "a"
    // holding "b".
    if (leaves_->count(path) != 0) return false;  // a key given twice
    (*leaves_)[path] = leaf;
    return true;
  }

  const std::string& text_;
  size_t pos_ = 0;
  std::map<std::string, std::string>* leaves_ = nullptr;
};

}  // namespace

ToolRun RunTool(const std::vector<std::string>& args, const std::vector<EnvChange>& env) {
  return RunProgram(VORSKA_TOOL, args, env);
}

// The input is the path of a file to open as standard input, not the text itself.
ToolRun RunToolWithInput(const std::vector<std::string>& args, const std::string& input) {
  return RunProgram(VORSKA_TOOL, args, {}, input);
}

namespace {

// The pointers lead into the strings passed in, so that vector must stay alive and unchanged until
// the program has started. The closing null is the end mark that exec-style calls require.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts from this process's own environment and applies the changes by name: a change with a
// value sets or replaces the variable, one without a value removes it. The map leaves one entry
// for a name.
std::vector<std::string> Environment(const std::vector<EnvChange>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first equals sign, so "A=b=c" is the variable A with the value "b=c".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const EnvChange& change : env) {
    if (change.second)
      vars[change.first] = *change.second;
    else
      vars.erase(change.first);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Reads until end of file or an error, retrying when a signal interrupts the read. End of file on
// a pipe needs every write end closed, the caller's own included.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<EnvChange>& env, const std::string& input) {
  // The outputs go to files here, so the program can write far more than a pipe holds while this
  // function only waits. The directory goes away on return, after both files were read into the
  // result.
  ScratchDir capture;
  const std::string outPath = capture / "out";
  const std::string errPath = capture / "err";

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp = Pointers(argv);
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp = Pointers(envText);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ToolRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int wstatus = 0;
  // Death by a signal counts as a failure of the test, and the outputs are then not read.
  if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) {
    ADD_FAILURE() << argv[0] << " did not exit normally";
    return run;
  }
  run.Exit = WEXITSTATUS(wstatus);
  run.Out = ReadFile(outPath);
  run.Err = ReadFile(errPath);
  return run;
}


// Only root can switch to another user, so without root there is no value. With root it is the
// account "nobody", or 65534 when the system has no such entry.
std::optional<unsigned> UnprivilegedUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? std::optional<unsigned>(nobody->pw_uid) : std::optional<unsigned>(65534);
}

ToolRun RunToolConfined(const std::vector<std::string>& args, const ToolConfinement& confinement,
                        const std::vector<EnvChange>& env) {
  std::vector<std::string> argv = {VORSKA_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  gid_t group = 0;
  if (confinement.User) {
    const passwd* entry = ::getpwuid(*confinement.User);
    group = entry != nullptr ? entry->pw_gid : *confinement.User;
  }

  ToolRun run;
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "no pipes";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only calls that are safe after a fork of a threaded process.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    if (confinement.FileSizeLimit) {
      // As a user's shell leaves it: the program itself must not die of the signal.
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit limit = {*confinement.FileSizeLimit, *confinement.FileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (confinement.User) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 ||
          ::setuid(*confinement.User) != 0)
        ::_exit(126);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "cannot fork";
    return run;
  }
  // The outputs are small: the pipes hold them until the program has ended.
  int wstatus = 0;
  const pid_t waited = ::waitpid(pid, &wstatus, 0);
  run.Out = ReadAll(out[0]);
  run.Err = ReadAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  if (waited != pid || !WIFEXITED(wstatus)) {
    ADD_FAILURE() << "the program did not exit normally";
    return run;
  }
  run.Exit = WEXITSTATUS(wstatus);
  if (run.Exit >= 126) ADD_FAILURE() << "the confined program did not start";
  return run;
}

// An empty outFile connects standard output to a pipe for ReadOut and CloseOut; otherwise it goes
// to that file and Wait reads it back. Standard error goes to a file in a private directory either
// way.
BackgroundTool::BackgroundTool(const std::vector<std::string>& args, const std::string& outFile,
                               const std::vector<EnvChange>& env)
    : outFile_(outFile) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorska-bg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  errFile_ = dir_ + "/err";
  std::vector<std::string> argv = {VORSKA_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp = Pointers(argv);
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp = Pointers(envText);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outFile_.empty()) {
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // If the child kept this read end, the pipe would still have a reader after CloseOut and the
    // program would never notice that the test had gone.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0)
    ADD_FAILURE() << "cannot start " << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
  // Leaves the program as the only writer, so ReadOut sees end of file when it ends.
  if (fds[1] >= 0) close(fds[1]);
  pipe_ = fds[0];
}

// A program that was not waited for is killed and reaped first, so it cannot still be writing when
// its directory is removed.
BackgroundTool::~BackgroundTool() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseOut();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Takes exactly count bytes and leaves the rest in the pipe: for 100000 it asks for at most 65536,
// then for what remains. Returns false if the stream ends first, with the bytes so far in data.
bool BackgroundTool::ReadOut(size_t count, std::string* data) {
  data->clear();
  char buffer[65536];
  while (data->size() < count) {
    const size_t want = std::min(sizeof buffer, count - data->size());
    const ssize_t n = read(pipe_, buffer, want);
    if (n <= 0) return false;
    data->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void BackgroundTool::CloseOut() {
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
}

// After Wait the stored id is -1, and the guard matters: kill with -1 would signal every process
// the user may signal.
void BackgroundTool::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

// With a pipe, Out stays empty, and the caller must have drained or closed it first: a program
// blocked on a full pipe does not exit.
ToolRun BackgroundTool::Wait() {
  ToolRun run;
  int wstatus = 0;
  if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) {
    ADD_FAILURE() << "no program to wait for";
    return run;
  }
  // Cleared as soon as the process is reaped, since the system may give the id to another process
  // that the destructor would then kill.
  pid_ = -1;
  if (!WIFEXITED(wstatus)) {
    ADD_FAILURE() << "the program did not exit normally (signal " << WTERMSIG(wstatus) << ")";
    return run;
  }
  run.Exit = WEXITSTATUS(wstatus);
  if (!outFile_.empty()) run.Out = ReadFile(outFile_);
  run.Err = ReadFile(errFile_);
  return run;
}

std::optional<ToolRun> BackgroundTool::WaitAtMost(int timeoutMs) {
  for (int waited = 0; pid_ > 0; waited += 10) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_)
      return Wait();
    if (waited >= timeoutMs) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Wait();
}

int BackgroundTool::WaitForSignalEnd() {
  int wstatus = 0;
  if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) return 0;
  pid_ = -1;
  return WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

// A file that does not exist yet counts as not ready. The timeout adds up the 10 ms sleeps only,
// so 20000 means 2000 tries and slightly more real time.
bool WaitForFileSize(const std::string& path, size_t bytes, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size >= bytes) return true;
    usleep(10000);
  }
  return false;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorska-tool-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text, so a test that must tell the two apart checks
// for existence separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out.good()) ADD_FAILURE() << "cannot write " << path;
}

// The directory must exist and hold none of the shipped names, as copy_file throws on an existing
// target. A test that replaces a driver file therefore writes it after this call.
void CopyShippedDrivers(const std::string& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(VORSKA_DRIVERS_DIR))
    std::filesystem::copy_file(entry.path(), std::filesystem::path(directory) / entry.path().filename());
}

// Counts the data records at the front of the image and stops at the first record of another type.
ImageSize SizeOf(const vorskaboot::FirmwareImage& image) {
  ImageSize size;
  for (ULONG i = 0; i < image.Count && image.Records[i].Type == vorskaboot::HexRecordTypeData; ++i) {
    ++size.Records;
    size.Bytes += image.Records[i].Length;
  }
  return size;
}

std::map<std::string, std::string> StatusRows(const std::string& text) {
  std::map<std::string, std::string> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A label of words separated by single blanks, then at least two blanks, then the value.
    const size_t gap = line.find("  ");
    if (gap == std::string::npos) {
      // A line without a gap is kept under a key starting with "?", so unexpected output shows up
      // in the map instead of vanishing.
      rows["?" + line] = "";
      continue;
    }
    // For "Bit rate   7000000" the gap is at 8 and the value at 11, giving "Bit rate" = "7000000".
    // A label followed only by blanks gets an empty value.
    const size_t value = line.find_first_not_of(' ', gap);
    rows[line.substr(0, gap)] = value == std::string::npos ? "" : line.substr(value);
  }
  return rows;
}

// On false the map holds the leaves read before the error, so its contents count only when the
// result is true.
bool FlattenJson(const std::string& text, std::map<std::string, std::string>* leaves) {
  leaves->clear();
  return JsonReader(text).Document(leaves);
}

namespace {

std::string LinesWhere(const std::string& err, bool driver) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const bool isDriver = err.compare(at, 1, "[") == 0 && err.find("] vorska", at) < end;
    if (isDriver == driver) kept.append(err, at, end - at);
    at = end;
  }
  return kept;
}

}  // namespace

std::string ToolLines(const std::string& err) { return LinesWhere(err, false); }
std::string DriverLines(const std::string& err) { return LinesWhere(err, true); }

}  // namespace tooltest
