// The vorska command line: what the options set, the help text, and every failure as the
// program reports it (one line on standard error with the status name and value, its exit
// code, nothing on standard output).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "tests/tool/toolrun.h"
#include "tools/cli.h"

namespace {

using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

// --- parsing -----------------------------------------------------------------------------------

vorska::CommandLine Parse(const std::vector<std::string>& args) {
  vorska::CommandLine line;
  vorska::SessionError error;
  vorska::SessionOptions defaults;
  // A directory that is not a built-in value, so a test can tell that ParseCommandLine starts from
  // the defaults it is given and changes just what the options name.
  defaults.DriversDirectory = "/default/drivers";
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  // After a parse error the helper therefore still returns the line, and the caller's own checks
  // run on whatever had been filled in.
  EXPECT_TRUE(vorska::ParseCommandLine(args, defaults, &line, &error)) << error.What;
  return line;
}

// With nothing but the command given, the drivers directory comes from Parse and the other values
// are what an empty command line leaves. A change of the simulated box's defaults has to be made
// here too.
TEST(CommandLine, DefaultsAreTheDefaultBox) {
  const vorska::CommandLine line = Parse({"status"});
  EXPECT_EQ(line.Verb, vorska::Command::Status);
  EXPECT_FALSE(line.Json);
  const vorska::SessionOptions& s = line.Session;
  EXPECT_EQ(s.DriversDirectory, "/default/drivers");
  EXPECT_EQ(s.RegistryFile, "");  // filled in from the environment when the command runs
  EXPECT_EQ(s.TraceFile, "");
  EXPECT_FALSE(s.VirtualTime);
  EXPECT_EQ(s.Box.Variant, 1);
  EXPECT_EQ(s.Box.BoardCodeAnswer, 0x1003);
  EXPECT_EQ(s.Box.Speed, box::BusSpeed::High);
  EXPECT_EQ(s.Box.Signal, box::VideoSignalInput::Composite);
  EXPECT_EQ(s.Box.Lines, box::LineStandard::Lines525);
  EXPECT_TRUE(s.Box.Returns);
}

// The same command line is built twice, once per spelling, and has to give the same result. Each
// value differs from its default (variant 3 against 1, board 0x0103 against 0x1003, full against
// high speed), so an option that was accepted but ignored would fail its check.
TEST(CommandLine, EveryOptionInBothSpellingsAndPlaces) {
  for (const bool joined : {false, true}) {
    // Adds one argument ("--trace=/t.txt") or two ("--trace", "/t.txt"), depending on the pass.
    // Options without a value are pushed directly instead, since the parser refuses a value on
    // them.
    auto option = [joined](std::vector<std::string>* args, const std::string& name,
                           const std::string& value) {
      if (joined) {
        args->push_back(name + "=" + value);
      } else {
        args->push_back(name);
        args->push_back(value);
      }
    };
    std::vector<std::string> args;
    option(&args, "--drivers-dir", "/d");
    option(&args, "--registry", "/r.reg");
    args.push_back("--virtual-time");
    args.push_back("status");
    option(&args, "--trace", "/t.txt");  // global options may follow the command
    option(&args, "--box-variant", "3");
    option(&args, "--box-board", "0x0103");
    option(&args, "--box-speed", "full");
    option(&args, "--box-signal", "svideo:625");
    args.push_back("--json");
    SCOPED_TRACE(joined ? "--name=value" : "--name value");
    const vorska::CommandLine line = Parse(args);
    EXPECT_EQ(line.Verb, vorska::Command::Status);
    EXPECT_TRUE(line.Json);
    EXPECT_EQ(line.Session.DriversDirectory, "/d");
    EXPECT_EQ(line.Session.RegistryFile, "/r.reg");
    EXPECT_EQ(line.Session.TraceFile, "/t.txt");
    EXPECT_TRUE(line.Session.VirtualTime);
    EXPECT_EQ(line.Session.Box.Variant, 3);
    EXPECT_EQ(line.Session.Box.BoardCodeAnswer, 0x0103);
    EXPECT_EQ(line.Session.Box.Speed, box::BusSpeed::Full);
    EXPECT_EQ(line.Session.Box.Signal, box::VideoSignalInput::SVideo);
    EXPECT_EQ(line.Session.Box.Lines, box::LineStandard::Lines625);
  }
}

// Board codes are hexadecimal with or without the prefix: "1003" gives 0x1003, not decimal 1003,
// which would be 0x03EB. Letter case does not matter, and short values are filled with zeros on
// the left. 0xFFFF is the upper end; the usage cases below hold the first value past it.
TEST(CommandLine, BoardCodeAndSignalSpellings) {
  struct Board {
    const char* Text;
    USHORT Answer;
  };
  for (const Board& b : {Board{"1003", 0x1003}, Board{"0x2003", 0x2003}, Board{"0XfFfF", 0xFFFF},
                         Board{"3", 0x0003}}) {
    EXPECT_EQ(Parse({"--box-board", b.Text, "status"}).Session.Box.BoardCodeAnswer, b.Answer)
        << b.Text;
  }
  struct Signal {
    const char* Text;
    box::VideoSignalInput Input;
    box::LineStandard Lines;
  };
  // The line standard is an optional suffix and falls back to 525, so "svideo" and "svideo:525"
  // have to parse alike. "none" also leaves a defined standard behind.
  for (const Signal& s :
       {Signal{"none", box::VideoSignalInput::None, box::LineStandard::Lines525},
        Signal{"composite:625", box::VideoSignalInput::Composite, box::LineStandard::Lines625},
        Signal{"svideo", box::VideoSignalInput::SVideo, box::LineStandard::Lines525},
        Signal{"svideo:525", box::VideoSignalInput::SVideo, box::LineStandard::Lines525}}) {
    const vorska::CommandLine line = Parse({"--box-signal", s.Text, "status"});
    EXPECT_EQ(line.Session.Box.Signal, s.Input) << s.Text;
    EXPECT_EQ(line.Session.Box.Lines, s.Lines) << s.Text;
  }
}

// --- the program ---------------------------------------------------------------------------

TEST(VorskaProgram, HelpDocumentsEveryOptionAndTheCommand) {
  // Both spellings must succeed with nothing on standard error. The words are looked up as
  // substrings, so the layout and order of the help text may change freely, but dropping or
  // renaming one of these options fails here.
  for (const char* spelling : {"--help", "-h"}) {
    const ToolRun run = RunTool({spelling});
    EXPECT_EQ(run.Exit, 0) << spelling;
    EXPECT_EQ(run.Err, "");
    for (const char* word :
         {"status", "--json", "--drivers-dir DIR", "--registry FILE", "--trace FILE",
          "--virtual-time", "--box-variant", "--box-board HEX", "--box-speed", "--box-signal",
          "XDG_STATE_HOME", "~/.local/state/vorska/", ":525", ":625", "exit status"})
      EXPECT_NE(run.Out.find(word), std::string::npos) << "help lacks " << word;
  }
  // Help wins even after a command.
  EXPECT_EQ(RunTool({"status", "--help"}).Exit, 0);
}

// One wrong command line and its message. What holds the complete text after the "vorska: " prefix
// up to the line end and is compared exactly, so rewording a message in the parser means changing
// it here.
struct UsageCase {
  std::vector<std::string> Args;
  const char* What;  // the error line between "vorska: " and the status
};

// Each entry has a single mistake. "12" shows that the whole variant is compared and not just its
// first digit, 0x10000 is one past what 16 bits hold, and "12g4" must not be read as far as its
// last good digit. A trailing --trace has no argument left to take as its value, and options
// without a command are an error of their own.
const UsageCase UsageCases[] = {
    {{"--box-variant", "5", "status"}, "unknown box variant '5' (expected 1, 2, 3 or 4)"},
    {{"--box-variant", "0", "status"}, "unknown box variant '0' (expected 1, 2, 3 or 4)"},
    {{"--box-variant=12", "status"}, "unknown box variant '12' (expected 1, 2, 3 or 4)"},
    {{"--box-speed", "low", "status"}, "bad value 'low' for --box-speed (expected full or high)"},
    {{"--box-board", "0x10000", "status"},
     "bad value '0x10000' for --box-board (expected a 16-bit hexadecimal board-code answer such "
     "as 0x1003)"},
    {{"--box-board", "12g4", "status"},
     "bad value '12g4' for --box-board (expected a 16-bit hexadecimal board-code answer such "
     "as 0x1003)"},
    {{"--box-signal", "hdmi", "status"},
     "bad value 'hdmi' for --box-signal (expected none, composite or svideo, optionally with "
     ":525 or :625)"},
    {{"--box-signal", "composite:700", "status"},
     "bad value 'composite:700' for --box-signal (expected none, composite or svideo, "
     "optionally with :525 or :625)"},
    {{"status", "--trace"}, "option --trace needs a value"},
    {{"--virtual-time=yes", "status"}, "option --virtual-time takes no value"},
    {{"--frobnicate", "status"}, "unknown option --frobnicate (see vorska --help)"},
    {{"frobnicate"}, "unknown command 'frobnicate' (see vorska --help)"},
    {{"status", "status"}, "unexpected argument 'status' (one command at a time)"},
    {{"--virtual-time"}, "no command given (see vorska --help)"},
};

TEST(VorskaProgram, CommandLineErrorsAreOneLineAndExitTwo) {
  // Exit code 2 is kept for command line mistakes; the runs further down that fail after a correct
  // command line exit with 1. The checks do not stop the loop, so one bad message does not hide
  // the others.
  for (const UsageCase& c : UsageCases) {
    const ToolRun run = RunTool(c.Args);
    EXPECT_EQ(run.Exit, 2) << c.What;
    // A usage error is the user's mistake, not a status of the box: no status is named.
    EXPECT_EQ(run.Err, std::string("vorska: ") + c.What + "\n");
    EXPECT_EQ(run.Out, "");
  }
}

// An argument's line ends and control characters (a terminal's escape sequence) are spelled
// out in the message, which stays one line of plain text.
TEST(VorskaProgram, ControlCharactersOfAnArgumentAreSpelledOut) {
  // Both arguments are wrong, but the message names just the first: parsing stops at the first
  // error. The line break in the option name comes out as a backslash and an n, while the colon is
  // printed as it is.
  const ToolRun run = RunTool({"--box-v\n:riant", "\x1b[2Jstatus\t\x7f"});
  EXPECT_EQ(run.Exit, 2);
  EXPECT_EQ(run.Err, "vorska: unknown option --box-v\\n:riant (see vorska --help)\n");
  // Alone, the second argument is taken as a command. Tab has a short escape; the escape character
  // and 0x7f, which have none here, are written as \x and two hexadecimal digits.
  const ToolRun command = RunTool({"\x1b[2Jstatus\t\x7f"});
  EXPECT_EQ(command.Err, "vorska: unknown command '\\x1b[2Jstatus\\t\\x7f' (see vorska --help)\n");
  EXPECT_EQ(command.Out, "");
}

TEST(VorskaProgram, MissingDriversDirectoryFailsBeforeThePlugIn) {
  ScratchDir scratch;
  const ToolRun run = RunTool({"--virtual-time", "--drivers-dir", scratch / "missing", "--registry",
                               scratch / "key.reg", "--trace", scratch / "t.txt", "status"});
  EXPECT_EQ(run.Exit, 1);
  // The slash binds tighter than the plus, so the path is joined first and the text is added
  // around it.
  EXPECT_EQ(run.Err, "vorska: drivers directory " + scratch / "missing" +
                         " does not exist: STATUS_OBJECT_PATH_NOT_FOUND (0xC000003A)\n");
  EXPECT_EQ(run.Out, "");
  EXPECT_FALSE(std::filesystem::exists(scratch / "key.reg"));  // nothing ran
}

// Paths that cannot serve are refused before the box is plugged in: nothing is saved and no
// trace is written.
TEST(VorskaProgram, UnusablePathsFailBeforeThePlugIn) {
  // One unusable path per case. Texts with "@" can be expanded only inside the loop, as the
  // scratch directory is made there.
  struct Case {
    const char* Name;
    std::vector<std::string> Args;  // "@": the scratch directory
    std::vector<tooltest::EnvChange> Env;
    const char* Error;              // after "vorska: ", "@" the scratch directory
    const char* Unwritten;          // a file the run must not create
  };
  // The last case passes no --registry, so the registry file's place comes from XDG_STATE_HOME,
  // here below a plain file where no directory can be made. Nothing can exist below that file in
  // any event, so the last two cases name the trace file as the one that must stay absent.
  const Case cases[] = {
      {"drivers directory is a file",
       {"--drivers-dir", "@/file", "--registry", "@/key.reg"},
       {},
       "drivers directory @/file is not a directory: STATUS_OBJECT_PATH_NOT_FOUND (0xC000003A)",
       "@/key.reg"},
      {"registry file in a missing directory",
       {"--registry", "@/missing/key.reg"},
       {},
       "the directory of registry file @/missing/key.reg does not exist: "
       "STATUS_OBJECT_PATH_NOT_FOUND (0xC000003A)",
       "@/missing"},
      {"registry file under a file",
       {"--registry", "@/file/key.reg"},
       {},
       "the directory of registry file @/file/key.reg is not a directory: "
       "STATUS_OBJECT_PATH_NOT_FOUND (0xC000003A)",
       "@/t.txt"},
      {"default state directory cannot be made",
       {},
       {{"XDG_STATE_HOME", "@/file/state"}},
       "cannot create state directory @/file/state/vorska: STATUS_OBJECT_PATH_NOT_FOUND "
       "(0xC000003A)",
       "@/t.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new directory per case, so files left by one run cannot affect the next case's checks for
    // absent files.
    ScratchDir scratch;
    // Works on its own copy of the text and puts the scratch path in place of each "@", so
    // "@/file/key.reg" becomes a path below this case's directory.
    auto at = [&scratch](std::string text) {
      for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + 1))
        text.replace(p, 1, scratch.Path());
      return text;
    };
    // Has to exist before the run: three of the cases depend on a plain file standing where a
    // directory is needed.
    tooltest::WriteFile(scratch / "file", "not a directory\n");
    std::vector<std::string> args = {"--virtual-time", "--trace", scratch / "t.txt"};
    for (const std::string& a : c.Args) args.push_back(at(a));
    args.push_back("status");
    // The table is const, so the environment is copied before its values are expanded. A change
    // that carries no value is left as it is.
    std::vector<tooltest::EnvChange> env = c.Env;
    for (auto& change : env)
      if (change.second) change.second = at(*change.second);
    const ToolRun run = RunTool(args, env);
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Err, "vorska: " + at(c.Error) + "\n");
    EXPECT_EQ(run.Out, "");
    EXPECT_FALSE(std::filesystem::exists(at(c.Unwritten)));
    // The trace path itself is usable, so its absence shows that the other path was refused before
    // a trace was written.
    EXPECT_FALSE(std::filesystem::exists(scratch / "t.txt")) << "the run began";
  }
}

// Standard output that takes the text into its buffer but fails when it is flushed, as a
// full disk does.
class FullDiskBuffer : public std::streambuf {
 public:
  // The put area takes up to 8192 characters without a call to overflow, so shorter output seems
  // to succeed until the stream is flushed.
  FullDiskBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  // Reached when the text outgrows the buffer. Returning eof makes that write fail, so long output
  // ends in a failed stream as well.
  int_type overflow(int_type) override { return traits_type::eof(); }
  // A flush of the stream ends up here, and -1 makes the ostream set its badbit. That is the one
  // sign of failure for output that fits the buffer, so the program must flush and then look at
  // the stream before it picks an exit code.
  int sync() override { return -1; }

 private:
  char buffer_[8192];
};

TEST(VorskaProgram, OutputThatCannotBeWrittenIsAFailure) {
  ScratchDir scratch;
  // Text, JSON and help output each have to notice the failure; even help, which otherwise exits
  // with 0, must give 1. Calling RunCommandLine directly lets the test supply the output stream.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--virtual-time", "--registry", scratch / "key.reg", "status"},
        std::vector<std::string>{"--virtual-time", "--registry", scratch / "key.reg", "status",
                                 "--json"},
        std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(args.back());
    FullDiskBuffer full;
    std::ostream out(&full);
    std::ostringstream err;
    EXPECT_EQ(vorska::RunCommandLine(args, out, err), 1);
    EXPECT_EQ(err.str(),
              "vorska: cannot write to standard output: STATUS_IO_DEVICE_ERROR (0xC0000185)\n");
  }
}

TEST(VorskaProgram, MalformedRegistryFileIsReportedAndLeftAlone) {
  ScratchDir scratch;
  const std::string key = scratch / "key.reg";
  const std::string broken = "Windows Registry Editor Version 5.00\r\n\r\n\"Brightness\"=dword:zz\r\n";
  tooltest::WriteFile(key, broken);
  const ToolRun run = RunTool({"--virtual-time", "--registry", key, "status"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, "vorska: malformed registry file (" + key +
                         ": line 3: value before any [key] line): STATUS_DATA_ERROR (0xC000003E)\n");
  // Compared byte for byte: a failed load must not end in the file being saved over, which would
  // lose what the user had in it.
  EXPECT_EQ(tooltest::ReadFile(key), broken);
}

// The box leaves the bus once its firmware runs and never comes back: the wait for it ends
// after its bound on the platform clock, which in virtual time costs no wall time.
TEST(VorskaProgram, BoxThatDoesNotReturnIsATimeout) {
  ScratchDir scratch;
  std::ostringstream out;
  std::ostringstream err;
  // The last argument is a callback that receives the session options; here it turns off Returns,
  // which is on by default.
  const int exit = vorska::RunCommandLine(
      {"--virtual-time", "--registry", scratch / "key.reg", "status"}, out, err,
      [](vorska::SessionOptions& options) { options.Box.Returns = false; });
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(err.str(),
            "vorska: the box did not return within 5000 ms after its firmware started: "
            "STATUS_IO_TIMEOUT (0xC00000B5)\n");
  EXPECT_EQ(out.str(), "");
}

// vorskacap cannot bring the box up (here: no memory for its first allocation). The box is
// unplugged all the same and the driver's teardown frees what it had.
TEST(VorskaProgram, FailedBringUp) {
  ScratchDir scratch;
  std::ostringstream out;
  std::ostringstream err;
  // Taken before the run and compared at the end, so a block the driver fails to free shows up
  // whatever number was live at the start.
  const ULONG live = PoolLiveCount(VorskaPoolTag);
  // The callback arms the fault for the first allocation under the driver's tag, and leaves the
  // options themselves alone.
  const int exit = vorska::RunCommandLine(
      {"--virtual-time", "--registry", scratch / "key.reg", "status"}, out, err,
      [](vorska::SessionOptions&) { PoolFailAllocation(1, VorskaPoolTag); });
  // The run shares this process's pool with the tests, so the fault is cleared before anything
  // else can allocate under the tag.
  PoolClearFault();
  EXPECT_EQ(exit, 1);
  // The driver's own error line says where the bring-up stopped.
  EXPECT_NE(tooltest::DriverLines(err.str()).find("] vorskacap: bring-up: "), std::string::npos)
      << err.str();
  // Standard error holds the driver's lines and the program's, so each kind is filtered out and
  // checked by itself. This status is printed as a bare number, without a name.
  EXPECT_EQ(tooltest::ToolLines(err.str()),
            "vorska: vorskacap could not bring the box up (SRB_INITIALIZE_DEVICE): "
            "status 0xFFFFFFFF\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(PoolLiveCount(VorskaPoolTag), live);
}

// Firmware problems in the drivers directory, as the loader meets them.
TEST(VorskaProgram, FirmwareFileFailures) {
  struct Case {
    const char* Contents;  // of VORSKA.HEX
    const char* Error;
  };
  // A well-formed image that is not the box's firmware: the box takes it, runs it and stays
  // un-programmed.
  const std::string foreign = ":0300000002000BF0\r\n:00000001FF\r\n";
  const Case cases[] = {
      {"no records here\r\n",
       "vorska: vorskaboot could not program the box (refused firmware file "
       "@/VORSKA.HEX line 1: nothing to load): "
       "STATUS_FILE_INVALID (0xC0000098)\n"},
      {":0300000002000BF0\r\n:0300030002000BEE\r\n:00000001FF\r\n",
       "vorska: vorskaboot could not program the box (refused firmware file "
       "@/VORSKA.HEX line 2: bad checksum): "
       "STATUS_FILE_INVALID (0xC0000098)\n"},
      {foreign.c_str(),
       "vorska: the box's firmware did not start: it is still the un-programmed box after "
       "5000 ms: STATUS_IO_TIMEOUT (0xC00000B5)\n"},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    tooltest::CopyShippedDrivers(scratch.Path());
    // Written after the copy, so that this file takes the place of the shipped one while the other
    // driver files stay usable.
    tooltest::WriteFile(scratch / "VORSKA.HEX", c.Contents);
    const ToolRun run = RunTool({"--virtual-time", "--drivers-dir", scratch.Path(), "--registry",
                                 scratch / "key.reg", "status"});
    EXPECT_EQ(run.Exit, 1);
    // The refused file is named by its path on this machine ("@").
    std::string expected = c.Error;
    // The timeout message names no file and has no "@", so it is compared unchanged.
    if (const size_t at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, scratch.Path());
    EXPECT_EQ(tooltest::ToolLines(run.Err), expected);
    EXPECT_EQ(run.Out, "");
  }
}

TEST(VorskaProgram, UnwritableTraceFile) {
  ScratchDir scratch;
  // The drivers directory and registry path are usable here, so the trace path alone causes the
  // failure. Standard error is compared whole, without filtering, so a driver line in it would
  // fail the test too.
  const ToolRun run = RunTool({"--virtual-time", "--registry", scratch / "key.reg", "--trace",
                               scratch / "no/such/dir/t.txt", "status"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, "vorska: cannot write trace file " + scratch / "no/such/dir/t.txt" +
                         ": STATUS_OBJECT_PATH_NOT_FOUND (0xC000003A)\n");
}

}  // namespace
