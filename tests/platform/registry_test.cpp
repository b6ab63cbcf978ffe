// Registry: the .reg file form of a store (round trip, malformed files), the driver-key calls
// with the platform's partial-information semantics, and write-through saving.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh directory for each test that needs files, removed with its contents when the object goes
// out of scope, also after a failed assertion. Tests can therefore count directory entries to find
// leftovers.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X characters, so the pattern has to be a
    // writable array and not a string literal.
    char pattern[] = "/tmp/vorska-registry-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads in binary mode, so CR LF pairs and NULs compare byte for byte. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns text into registry string data: each UTF-16 unit with its low byte first, then a two-byte
// NUL unless the caller wants it left out. Surrogates pass through as separate units.
std::vector<UCHAR> Wide(std::u16string_view text, bool terminate = true) {
  std::vector<UCHAR> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UCHAR>(c & 0xFF));
    bytes.push_back(static_cast<UCHAR>(c >> 8));
  }
  if (terminate) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The assertion returns from this helper alone; a caller carries on after a failure, though the
// test is already marked as failed.
void Put(RegistryStore& store, std::u16string_view name, ULONG type, std::vector<UCHAR> data) {
  ASSERT_EQ(store.SetValue(name, type, data.data(), static_cast<ULONG>(data.size())), STATUS_SUCCESS);
}

// Values chosen so that every form of the file is used, including the ones only hex(n): can
// carry exactly.
void FillWithAwkwardValues(RegistryStore& store) {
  // Data is given as stored, low byte first, so these four bytes are the number 10 and appear in
  // the file as dword:0000000a.
  Put(store, u"Brightness", REG_DWORD, {0x0A, 0, 0, 0});
  Put(store, u"", REG_SZ, Wide(u"default"));
  // Quotes and backslashes in both the name and the data, since each has to be escaped on writing
  // and restored on reading.
  Put(store, u"Quote \"and\" back\\slash", REG_SZ, Wide(u"C:\\dir\\\"x\"\\"));
  Put(store, u"Unicode", REG_SZ, Wide(u"\u00e9t\u00e9 \u4e2d \U0001F600"));
  // Six bytes without a closing NUL, which must not gain one on the way through the file.
  Put(store, u"NoTerminator", REG_SZ, Wide(u"abc", false));
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // embedded NUL.
  Put(store, u"EmbeddedNul", REG_SZ, Wide(std::u16string(u"a\0b", 3)));
  Put(store, u"Newline", REG_SZ, Wide(u"line1\r\nline2"));
  // 0xD800 is a high surrogate with no partner, which has no valid UTF-8 form and so cannot be
  // written as quoted text.
  Put(store, u"LoneSurrogate", REG_SZ, {0x00, 0xD8, 0, 0});
  Put(store, u"Empty", REG_BINARY, {});
  // Long enough to be spread over continuation lines, with values that do not repeat, so a lost or
  // swapped byte shows.
  std::vector<UCHAR> longBinary(200);
  for (std::size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<UCHAR>(i * 7);
  Put(store, u"Long", REG_BINARY, longBinary);
  // The type promises four bytes but the data has three. The dword: form would pad it, so the
  // expected form is hex(4):01,02,03.
  Put(store, u"ShortDword", REG_DWORD, {1, 2, 3});
  // The five units are a, NUL, b, c, NUL, and Wide adds one more NUL: the empty string that ends a
  // REG_MULTI_SZ list.
  Put(store, u"Multi", REG_MULTI_SZ, Wide(std::u16string(u"a\0bc\0", 5)));
  Put(store, u"Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  // A type number without a name must survive as a number, written in hexadecimal inside the
  // parentheses.
  Put(store, u"OddType", 0x12345, {0xFF});
  Put(store, u"Expand", REG_EXPAND_SZ, Wide(u"%SystemRoot%"));
}

TEST(RegistryFile, RoundTripRestoresEveryValueExactly) {
  TempDir dir;
  RegistryStore original;
  FillWithAwkwardValues(original);
  ASSERT_EQ(original.Save(dir.File("settings.reg")), STATUS_SUCCESS);

  // Starts with a different key path, so the comparison below proves that Load replaced the path
  // and did not merely keep a matching default.
  RegistryStore loaded(u"something else");
  std::string error;
  ASSERT_EQ(loaded.Load(dir.File("settings.reg"), &error), STATUS_SUCCESS) << error;
  EXPECT_EQ(loaded.Values(), original.Values());
  EXPECT_EQ(loaded.KeyPath(), original.KeyPath());
  // Formatting the loaded store must give the saved bytes again, so repeated load and save cycles
  // do not alter the file.
  EXPECT_EQ(loaded.Format(), ReadFile(dir.File("settings.reg")));

  // The readable forms are used where they are exact; nothing is left behind by the save.
  const std::string text = loaded.Format();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\", 0), 0u);
  EXPECT_NE(text.find("\"Brightness\"=dword:0000000a\r\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Quote \\\"and\\\" back\\\\slash\"=\"C:\\\\dir\\\\\\\"x\\\"\\\\\"\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"Empty\"=hex:\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"ShortDword\"=hex(4):01,02,03\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"OddType\"=hex(12345):ff\r\n"), std::string::npos);
  // One directory entry, the saved file: its temporary file has been renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator{}), 1);
}

TEST(RegistryFile, ReadsWhatOtherEditorsWrite) {
  // UTF-16 with a byte order mark, comments, continuation lines, short dwords, upper-case hex,
  // a later line replacing an earlier one, and a deletion.
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n; a comment\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
      u"\"A\"=dword:A\r\n\"Bin\"=hex:01, 02,\\\r\n  03\r\n\"a\"=dword:2\r\n"
      u"\"Gone\"=\"x\"\r\n\"Gone\"=-\r\n";
  // FF FE is the byte-order mark of little-endian UTF-16, so the loop below writes the low byte of
  // each unit first.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes.push_back(static_cast<char>(c & 0xFF)), bytes.push_back(static_cast<char>(c >> 8));

  RegistryStore store;
  std::string error;
  ASSERT_EQ(store.Parse(bytes, &error), STATUS_SUCCESS) << error;
  EXPECT_EQ(store.KeyPath(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test");
  ULONG a = 0;
  EXPECT_TRUE(store.GetDword(u"A", &a));
  // "A" is first set to 0xA and then, as "a", to 2. Value names ignore case, so the later line
  // replaces the value instead of adding a second one.
  EXPECT_EQ(a, 2u);
  RegistryValue bin;
  ASSERT_TRUE(store.GetValue(u"bin", &bin));
  // The space after a comma, the backslash at the line end and the indentation of the next line
  // must all vanish from the data.
  EXPECT_EQ(bin.Data, (std::vector<UCHAR>{1, 2, 3}));
  EXPECT_FALSE(store.GetValue(u"Gone", &bin));
  // A and Bin remain; the deletion left no empty entry for Gone.
  EXPECT_EQ(store.Values().size(), 2u);
}

TEST(RegistryFile, MalformedFilesAreRefusedWithTheLineAndChangeNothing) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_X]\r\n";
  // Each case breaks one rule, such as a dword of nine digits, a hex byte of one digit or a second
  // key that is not below the first. Strings with a NUL inside carry an explicit length, or they
  // would be cut short before the parser saw them.
  struct Case {
    std::string Text;
    std::string Line;
  } cases[] = {
      {"", "line 1"},
      {"[HKEY_X]\r\n\"A\"=dword:1\r\n", "line 1"},
      {"REGEDIT4\r\n", "line 1"},
      {"Windows Registry Editor Version 5.00\r\n\"A\"=dword:1\r\n", "line 2"},
      {header + "\"A\"=dword:123456789\r\n", "line 4"},
      {header + "\"A\"=dword:\r\n", "line 4"},
      {header + "\"A\"=\"open\r\n", "line 4"},
      {header + "\"A\"=\"bad \\n escape\"\r\n", "line 4"},
      {header + "\"A\"=hex:1,02\r\n", "line 4"},
      {header + "\"A\"=hex:01,,02\r\n", "line 4"},
      {header + "\"A\"=hex(7:00\r\n", "line 4"},
      {header + "\"A\"=dword:1 trailing\r\n", "line 4"},
      {header + "\"A\"=qword:1\r\n", "line 4"},
      {header + "\"A\"dword:1\r\n", "line 4"},
      {header + "[HKEY_Y]\r\n", "line 4"},
      {header + "[-HKEY_Y]\r\n", "line 4"},
      {header + "just text\r\n", "line 4"},
      {header + "\"A\"=\"\xC3\x28\"\r\n", "line 4"},
      {std::string("\xFF\xFE\x41", 3), "line 1"},
      {header + std::string("\"A\"=\"x\0y\"\r\n", 11), "line 4"},
      {header + "\"A\"=dword:1\r\n\r\n" + std::string("\0\x01\x02", 3), "line 6"},
  };
  for (const Case& c : cases) {
    RegistryStore store;
    ASSERT_EQ(store.SetDword(u"Kept", 7), STATUS_SUCCESS);
    std::string error;
    EXPECT_EQ(store.Parse(c.Text, &error), STATUS_DATA_ERROR) << c.Text;
    EXPECT_EQ(error.rfind(c.Line + ":", 0), 0u) << c.Text << " -> " << error;
    ULONG kept = 0;
    EXPECT_TRUE(store.GetDword(u"Kept", &kept));
    EXPECT_EQ(store.Values().size(), 1u);
  }

  RegistryStore store;
  EXPECT_EQ(store.Load("/nonexistent/vorska/settings.reg"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// UTF-16 the store does not read is named in the refusal, not taken for NUL characters.
TEST(RegistryFile, Utf16ItDoesNotReadIsNamedAsSuch) {
  const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_X]\r\n\"A\"=dword:1\r\n";
  std::string little;
  std::string big;
  // The text is pure ASCII, so widening adds a zero byte after each character for little-endian
  // and before it for big-endian: 'W' becomes 57 00 or 00 57.
  for (char c : text) {
    little += {c, '\0'};
    big += {'\0', c};
  }
  const struct {
    std::string Bytes;
    const char* Error;
  } cases[] = {
      {little, "line 1: UTF-16 text without a byte-order mark (save the file as UTF-8, or as "
               "UTF-16LE with its mark)"},
      {big, "line 1: UTF-16 big-endian text (save the file as UTF-8 or UTF-16LE)"},
      {"\xFE\xFF" + big, "line 1: UTF-16 big-endian text (save the file as UTF-8 or UTF-16LE)"},
  };
  // The complete message is compared, as it tells the user how to save the file so that it will
  // load.
  for (const auto& c : cases) {
    RegistryStore store;
    std::string error;
    EXPECT_EQ(store.Parse(c.Bytes, &error), STATUS_DATA_ERROR);
    EXPECT_EQ(error, c.Error);
  }
  RegistryStore store;
  EXPECT_EQ(store.Parse("\xFF\xFE" + little), STATUS_SUCCESS) << "with its mark it loads";
}

// An export of the driver key from the system's registry editor holds its subkeys: the store
// takes the key's own values and saves the subkeys back unchanged.
TEST(RegistryFile, KeysBelowTheKeyAreKeptAndSavedBackUnchanged) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                          "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";
  // Brightness occurs both in the key and in a subkey, with different numbers, so a reader that
  // mixes them up returns 0x99. The deleted "Gone" entry tests what is kept of a subkey.
  const std::string exported =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[" + key + "]\r\n\"Brightness\"=dword:00000050\r\n\"DriverDesc\"=\"Capture box\"\r\n\r\n"
      "[" + key + "\\Settings]\r\n\"Brightness\"=dword:00000099\r\n\"Bin\"=hex:01,02\r\n\r\n"
      "[" + key + "\\Settings\\Deeper]\r\n\r\n"
      "[" + key + "\\Linkage]\r\n\"Gone\"=\"x\"\r\n\"Gone\"=-\r\n\"UpperRange\"=hex(7):41,00,00,00,00,00\r\n\r\n";
  TempDir dir;
  {
    std::ofstream out(dir.File("export.reg"), std::ios::binary);
    out << exported;
  }
  RegistryStore store;
  std::string error;
  ASSERT_EQ(store.Load(dir.File("export.reg"), &error), STATUS_SUCCESS) << error;
  ULONG brightness = 0;
  EXPECT_TRUE(store.GetDword(u"Brightness", &brightness));
  EXPECT_EQ(brightness, 0x50u) << "the key's own value, not the subkey's";
  EXPECT_EQ(store.Values().size(), 2u);
  RegistryValue value;
  EXPECT_FALSE(store.GetValue(u"Bin", &value)) << "subkey values are not the key's";

  // A change to the key is saved with the subkeys as they were.
  store.SetBackingFile(dir.File("export.reg"));
  ASSERT_EQ(store.SetDword(u"Brightness", 0x60), STATUS_SUCCESS);
  std::string expected = exported;
  // find returns the first match, which is the key's own Brightness. The replacement has the same
  // 14 characters, so nothing after it moves.
  expected.replace(expected.find("dword:00000050"), 14, "dword:00000060");
  // The one difference allowed in the subkeys: a value set and then deleted is not written back.
  // The two lines take 12 + 10 = 22 characters.
  expected.erase(expected.find("\"Gone\"=\"x\"\r\n\"Gone\"=-\r\n"), 22);
  EXPECT_EQ(ReadFile(dir.File("export.reg")), expected);

  // The key named again merges into the key; a key beside it is still refused.
  RegistryStore again;
  ASSERT_EQ(again.Parse(expected + "[" + key + "]\r\n\"Hue\"=dword:00000003\r\n", &error),
            STATUS_SUCCESS)
      << error;
  // Brightness and DriverDesc from the first section plus Hue from the repeated one.
  EXPECT_EQ(again.Values().size(), 3u);
  // The path continues with "1" right after the key's name, so it shares the key's leading text
  // without lying below it. Being a subkey takes a backslash at that point, not just a matching
  // prefix.
  EXPECT_EQ(again.Parse(expected + "[" + key + "1\\Settings]\r\n", &error), STATUS_DATA_ERROR);
  EXPECT_EQ(error.rfind("line 16:", 0), 0u) << error;
}

TEST(RegistryFile, WhatTheStoreSavesItLoadsAgain) {
  TempDir dir;
  const std::string path = dir.File("settings.reg");
  RegistryStore store;
  store.SetFileLimit(4096);
  // A value written on one line loads; saved in continuation lines it would take more room
  // than the limit, so it is refused at load, not after the user's file was replaced.
  std::string file = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_X]\r\n\"Big\"=hex:";
  // 1300 bytes take 2 + 1299 * 3 = 3899 characters. With the header, key and name the file has
  // 3961 bytes, 135 below the limit, which is too little for the line breaks a save would add.
  for (int i = 0; i < 1300; ++i) file += i == 0 ? "ab" : ",ab";
  file += "\r\n";
  ASSERT_LT(file.size(), 4096u);
  {
    std::ofstream out(path, std::ios::binary);
    out << file;
  }
  std::string error;
  EXPECT_EQ(store.Load(path, &error), STATUS_DATA_ERROR);
  // The message must point at the saved size, since the file itself is within the limit.
  EXPECT_NE(error.find("once saved"), std::string::npos) << error;
  EXPECT_TRUE(store.Values().empty());

  // Nothing over the limit is written: by a save, or by a change saved through.
  std::vector<UCHAR> big(1300, 0xAB);
  // Accepted because no backing file is set yet: the limit applies to files, not to what the store
  // holds in memory.
  ASSERT_EQ(store.SetValue(u"Big", REG_BINARY, big.data(), static_cast<ULONG>(big.size())),
            STATUS_SUCCESS);
  EXPECT_EQ(store.Save(path), STATUS_FILE_TOO_LARGE);
  // The size has to be checked before the file is replaced, so the earlier contents are still
  // there.
  EXPECT_EQ(ReadFile(path), file);
  // Removed first, so that undoing the refused change below means going back to no value at all.
  ASSERT_TRUE(store.DeleteValue(u"Big"));
  store.SetBackingFile(path);
  EXPECT_EQ(store.SetValue(u"Big", REG_BINARY, big.data(), static_cast<ULONG>(big.size())),
            STATUS_FILE_TOO_LARGE);
  RegistryValue undone;
  EXPECT_FALSE(store.GetValue(u"Big", &undone)) << "the refused change is undone";
  EXPECT_EQ(ReadFile(path), file);

  // What fits is saved and loads again.
  big.resize(1000);
  ASSERT_EQ(store.SetValue(u"Big", REG_BINARY, big.data(), static_cast<ULONG>(big.size())),
            STATUS_SUCCESS);
  RegistryStore reloaded;
  reloaded.SetFileLimit(4096);
  EXPECT_EQ(reloaded.Load(path, &error), STATUS_SUCCESS) << error;
  EXPECT_EQ(reloaded.Values(), store.Values());
}

// A save killed between its temporary file and the rename leaves "<file>.tmp.<pid>": the next
// save removes those of processes that are gone, and only those.
TEST(RegistryFile, ASaveRemovesTheTemporaryFilesOfSavesThatDied) {
  TempDir dir;
  const std::string path = dir.File("key.reg");
  // Provides a process id that did exist and no longer does. The child leaves through _exit, so it
  // does not run exit handlers or flush output buffers copied from the test process.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child remains as a zombie and its id still counts as
  // existing, so the cleanup could take it for a running process.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string stale = path + ".tmp." + std::to_string(dead);
  // The parent of the test is another process that is still running, so its file may belong to a
  // save in progress.
  const std::string live = path + ".tmp." + std::to_string(::getppid());
  // Names that must survive: that of a living process, one whose suffix is not a number, and one
  // that belongs to a different target file in the same directory.
  const std::vector<std::string> kept = {live, path + ".tmp.notapid",
                                         dir.File("other.reg.tmp." + std::to_string(dead))};
  for (const std::string& name : kept) std::ofstream(name) << "half a save";
  std::ofstream(stale) << "half a save";
  RegistryStore store;
  Put(store, u"Brightness", REG_DWORD, {0x0A, 0, 0, 0});
  ASSERT_EQ(store.Save(path), STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(stale));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(name)) << name;
  RegistryStore reloaded;
  std::string error;
  EXPECT_EQ(reloaded.Load(path, &error), STATUS_SUCCESS) << error;
  EXPECT_EQ(reloaded.Values(), store.Values());
}

// Files people point the store at: a FIFO or a directory (refused without blocking), a file
// they made read-only (left alone), one with its own permissions (kept), a symbolic link
// (followed, and left a link).
TEST(RegistryFile, HostileFilesAreRefusedOrLeftAsTheUserMadeThem) {
  TempDir dir;
  RegistryStore store;
  ASSERT_EQ(store.SetDword(u"Hue", 9), STATUS_SUCCESS);

  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. A load
  // that opens it that way would hang the test.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  std::string error;
  EXPECT_EQ(store.Load(dir.File("fifo"), &error), STATUS_FILE_INVALID);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // Saving must refuse as well, since renaming a temporary file over the FIFO would replace it
  // with a regular file.
  EXPECT_EQ(store.Save(dir.File("fifo")), STATUS_FILE_INVALID);
  EXPECT_EQ(store.Load(dir.Path()), STATUS_FILE_INVALID);
  ULONG hue = 0;
  EXPECT_TRUE(store.GetDword(u"Hue", &hue)) << "a refused load changes nothing";

  const std::string readOnly = dir.File("read-only.reg");
  {
    std::ofstream out(readOnly, std::ios::binary);
    out << "the user's own";
  }
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  // A rename needs write permission on the directory, not on the file it replaces, so the file's
  // own mode has to be respected explicitly.
  EXPECT_EQ(store.Save(readOnly), STATUS_ACCESS_DENIED);
  store.SetBackingFile(readOnly);
  // Saving through on a change obeys the same rule as an explicit save.
  EXPECT_EQ(store.SetDword(u"Hue", 10), STATUS_ACCESS_DENIED);
  store.SetBackingFile("");
  EXPECT_EQ(ReadFile(readOnly), "the user's own");
  struct stat info {};
  ASSERT_EQ(::stat(readOnly.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u);

  // A save that replaces the file creates a new one, whose mode comes from the creating call and
  // the umask. With a usual umask of 022, 0664 would shrink to 0644 unless the old mode is copied
  // over.
  for (mode_t mode : {0600u, 0640u, 0664u}) {
    const std::string path = dir.File("mode.reg");
    {
      std::ofstream out(path, std::ios::binary);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(store.Save(path), STATUS_SUCCESS);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode);
  }

  fs::create_directory(dir.File("real"));
  const std::string target = dir.File("real/settings.reg");
  {
    std::ofstream out(target, std::ios::binary);
  }
  // A relative target is resolved from the directory that holds the link, not from the working
  // directory of the process.
  fs::create_symlink("real/settings.reg", dir.File("link.reg"));
  fs::create_symlink(dir.File("link.reg"), dir.File("link-to-link.reg"));
  // The target does not exist yet: the save has to create real/new.reg and leave the link in
  // place.
  fs::create_symlink("real/new.reg", dir.File("dangling.reg"));
  for (const char* link : {"link.reg", "link-to-link.reg"}) {
    ASSERT_EQ(store.SetDword(u"Hue", link[5] == '.' ? 11 : 12), STATUS_SUCCESS);
    ASSERT_EQ(store.Save(dir.File(link)), STATUS_SUCCESS);
    // Renaming onto the link's own path would turn it into a regular file and leave the target
    // stale, so the save must work on the path at the end of the chain.
    EXPECT_TRUE(fs::is_symlink(dir.File(link)));
    EXPECT_EQ(ReadFile(target), store.Format());
  }
  ASSERT_EQ(store.Save(dir.File("dangling.reg")), STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling.reg")));
  EXPECT_EQ(ReadFile(dir.File("real/new.reg")), store.Format());
  // settings.reg and new.reg. The temporary files belong beside the target for the rename to stay
  // on one file system, so this is where a leftover would be.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("real")), fs::directory_iterator{}), 2)
      << "no temporary file left behind";
}

// ---------------------------------------------------------------------------------------------
// Driver-key calls

class DriverKey : public ::testing::Test {
 protected:
  // Connects the store to the device object, which is how IoOpenDeviceRegistryKey finds it. The
  // four bytes of Brightness all differ, so a test can tell which of them were copied.
  void SetUp() override {
    AttachRegistryStore(&pdo_, &store_);
    ASSERT_EQ(store_.SetDword(u"Brightness", 0x11223344), STATUS_SUCCESS);
    ASSERT_EQ(store_.SetValue(u"Empty", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
  }
  // Fails a test that leaves a key handle open, so each test closes what Open gave it.
  void TearDown() override { EXPECT_EQ(store_.OpenKeyCount(), 0u); }

  HANDLE Open(ACCESS_MASK access) {
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DRIVER, access, &key), STATUS_SUCCESS);
    return key;
  }

  DEVICE_OBJECT pdo_{};
  RegistryStore store_;
};

TEST_F(DriverKey, PartialInformationFollowsThePlatformsBufferRules) {
  HANDLE key = Open(KEY_READ);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"bRIGHTNESS");  // value names ignore case

  // The header is three ULONGs, 12 bytes, and the dword adds 4. Below 12 nothing is written, from
  // 12 to 15 the header alone is promised, and from 16 on the call succeeds.
  struct Case {
    ULONG Length;
    NTSTATUS Status;
    bool HeaderWritten;
    bool DataWritten;
  } cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, false, false},
      {11, STATUS_BUFFER_TOO_SMALL, false, false},
      {12, STATUS_BUFFER_OVERFLOW, true, false},
      {15, STATUS_BUFFER_OVERFLOW, true, false},
      {16, STATUS_SUCCESS, true, true},
      {64, STATUS_SUCCESS, true, true},
  };
  for (const Case& c : cases) {
    // The fill pattern shows which bytes the call left untouched.
    std::vector<UCHAR> buffer(64, 0xEE);
    ULONG result = 0xDEAD;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, c.Length ? buffer.data() : nullptr,
                              c.Length, &result),
              c.Status)
        << c.Length;
    // The needed size, 12 + 4, is reported on failure too, so a caller can ask with no buffer,
    // allocate and ask again.
    EXPECT_EQ(result, 16u) << c.Length;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    if (c.HeaderWritten) {
      EXPECT_EQ(info->TitleIndex, 0u);
      EXPECT_EQ(info->Type, REG_DWORD);
      EXPECT_EQ(info->DataLength, 4u);
    } else {
      EXPECT_EQ(buffer[0], 0xEE);
    }
    // The dword is stored low byte first from offset 12: 0x44 comes first and 0x11 last, at offset
    // 15. Both must be present for the data to count as written.
    EXPECT_EQ(buffer[12] == 0x44 && buffer[15] == 0x11, c.DataWritten) << c.Length;
  }

  UNICODE_STRING missing;
  RtlInitUnicodeString(&missing, u"NoSuchValue");
  ULONG result = 0xDEAD;
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, nullptr, 0, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A missing value needs no buffer, so the size is set to 0 and does not keep its old contents.
  EXPECT_EQ(result, 0u);
  UNICODE_STRING empty;
  RtlInitUnicodeString(&empty, u"Empty");
  EXPECT_EQ(ZwQueryValueKey(key, &empty, KeyValuePartialInformation, nullptr, 0, &result),
            STATUS_BUFFER_TOO_SMALL);
  // A value without data still needs the 12-byte header, which tells an empty value from a missing
  // one.
  EXPECT_EQ(result, 12u);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(DriverKey, AccessHandlesAndOpenFailures) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Contrast");
  ULONG value = 68;
  ULONG result = 0;
  // Exactly the header and one dword, 12 + 4.
  UCHAR buffer[16];

  HANDLE reader = Open(KEY_READ);
  EXPECT_EQ(ZwSetValueKey(reader, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_ACCESS_DENIED);
  HANDLE writer = Open(KEY_WRITE);
  EXPECT_EQ(ZwSetValueKey(writer, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
  // Access is tied to the handle: KEY_WRITE does not include the right to query.
  EXPECT_EQ(ZwQueryValueKey(writer, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_ACCESS_DENIED);
  // The reader was opened before the write and still sees the new value, so a handle refers to the
  // live store and not to a copy.
  EXPECT_EQ(ZwQueryValueKey(reader, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_SUCCESS);
  EXPECT_EQ(store_.OpenKeyCount(), 2u);
  EXPECT_EQ(ZwClose(reader), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(writer), STATUS_SUCCESS);
  // A closed handle is refused by the query as well, though the key and its value still exist.
  EXPECT_EQ(ZwQueryValueKey(reader, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_INVALID_HANDLE);

  HANDLE key = nullptr;
  DEVICE_OBJECT other{};
  // No store is attached to this device object, so there is no key to open.
  EXPECT_EQ(IoOpenDeviceRegistryKey(&other, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
            STATUS_INVALID_PARAMETER);
  // The injected failure is used up by the next open, so the Open call further down works again.
  // FailNextSet does the same for one write.
  store_.FailNextOpen(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_INSUFFICIENT_RESOURCES);
  key = Open(KEY_WRITE);
  store_.FailNextSet(STATUS_IO_DEVICE_ERROR);
  value = 1;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_IO_DEVICE_ERROR);
  ULONG stored = 0;
  EXPECT_TRUE(store_.GetDword(u"Contrast", &stored));
  // 68 from the earlier successful write, not 1: a failed set leaves the old value in place.
  EXPECT_EQ(stored, 68u);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(DriverKey, WritesAreSavedThroughAndAFailedSaveChangesNothing) {
  TempDir dir;
  // The file does not exist yet; the first write through the key creates it.
  store_.SetBackingFile(dir.File("vorska.reg"));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Hue");
  ULONG value = 5;
  HANDLE key = Open(KEY_WRITE);
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);

  RegistryStore restarted;
  ASSERT_EQ(restarted.Load(dir.File("vorska.reg")), STATUS_SUCCESS);
  // The whole store is saved, not just the changed value, so Brightness and Empty from SetUp must
  // come back together with Hue.
  EXPECT_EQ(restarted.Values(), store_.Values());

  // Points the store into a directory that does not exist. The save does not create it, which
  // makes the next write fail in the file system.
  store_.SetBackingFile(dir.File("missing/vorska.reg"));
  value = 6;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_OBJECT_PATH_NOT_FOUND);
  ULONG stored = 0;
  EXPECT_TRUE(store_.GetDword(u"Hue", &stored));
  // The value had to be changed in memory to be saved, so a failed save must put the old 5 back;
  // otherwise memory and file would disagree.
  EXPECT_EQ(stored, 5u);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
