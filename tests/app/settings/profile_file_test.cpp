/*
 * Checks the ini file class ProfileFile: what it reads, how an edit changes the bytes on disk, and
 * when a save is refused. A typical test writes exact bytes into a TempDir, edits them with
 * WriteString, WriteBool or DeleteKey, calls UpdateFile and compares the whole file, so a change
 * to an untouched line shows up as well. Values cross the interface as UTF-8 whatever the encoding
 * on disk. Two ways of not saving are kept apart: a FIFO, a device or an oversized file sets
 * Refusal and UpdateFile leaves it alone, while a failed write throws EIniFileException.
 */
#include "app/profile_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/temp_folder.h"
#include "soap/errors.h"

namespace trovik::app {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Sorted, because directory_iterator promises no order. Tests compare the result with the settings
// file's name alone, so a temporary file left behind by a save makes them fail.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- reading ----

struct ReadCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  const char* section;
  const char* key;
  const char* expected;
};

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

// The default is a text that no case has as a value, which tells a missing key (the default) from
// a key with an empty value (an empty string).
TEST_P(ProfileRead, GivesValueOrDefault) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // Without text no file is created, so the ProfileFile opens on a path that does not exist.
  if (c.file) WriteFile(file, *c.file);
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
}

// Blanks go from both ends of section, key and value but stay inside: the line with "anna b" keeps
// its inner blank. Quotes go as a pair or not at all. A value starts after the first equals sign,
// so a=b=c is whole. In OldQuotedValue the outer pair goes while the backslashes before the inner
// quotes stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRead,
    ::testing::Values(
        ReadCase{"NoFile", std::nullopt, "main", "user", "<default>"},
        ReadCase{"EmptyFile", "", "main", "user", "<default>"},
        ReadCase{"NoSection", "[other]\nuser=anna\n", "main", "user", "<default>"},
        ReadCase{"NoKey", "[main]\nrec=1\n", "main", "user", "<default>"},
        ReadCase{"EmptyValueIsEmpty", "[main]\ncap=\n", "main", "cap", ""},
        ReadCase{"BlankValueIsEmpty", "[main]\ncap=   \n", "main", "cap", ""},
        ReadCase{"Plain", "[main]\nuser=anna\n", "main", "user", "anna"},
        ReadCase{"SectionCase", "[MAIN]\nuser=anna\n", "main", "user", "anna"},
        ReadCase{"KeyCase", "[main]\nUsEr=anna\n", "main", "user", "anna"},
        ReadCase{"BlanksAroundKeyAndValue", "[ main ]\n  user \t=  anna b \t\n", "main", "user", "anna b"},
        ReadCase{"QuotesStripped", "[main]\nuser=\"anna\"\n", "main", "user", "anna"},
        ReadCase{"QuoteAtOneEndStays", "[main]\nuser=\"anna\n", "main", "user", "\"anna"},
        ReadCase{"EqualsInValue", "[main]\nuser=a=b=c\n", "main", "user", "a=b=c"},
        ReadCase{"BackslashesAsTheyAre", "[main]\nuser=C:\\temp\\new\n", "main", "user", "C:\\temp\\new"},
        ReadCase{"CommentIsNoKey", "[main]\n;user=x\n#user=y\n", "main", "user", "<default>"},
        ReadCase{"KeyOfOtherSection", "[main]\nrec=1\n[other]\nuser=x\n", "main", "user", "<default>"},
        ReadCase{"KeyBeforeAnySection", "user=x\n[main]\n", "main", "user", "<default>"},
        ReadCase{"FirstOfTwo", "[main]\nuser=first\nuser=second\n", "main", "user", "first"},
        ReadCase{"CrLfFile", "[main]\r\nuser=anna\r\ncap=x\r\n", "main", "user", "anna"},
        ReadCase{"NoFinalLineBreak", "[main]\nuser=anna", "main", "user", "anna"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF[main]\nuser=anna\n", "main", "user", "anna"},
        ReadCase{"Utf8Value", "[main]\nuser=J\xC3\xB6rg\n", "main", "user", "J\xC3\xB6rg"},
        // An older version wrote a memo's lines as they were: its first line is the value.
        ReadCase{"OlderMultiLineWrite", "[main]\nmsg=Hello\r\nWorld\r\nsend=x\r\n", "main", "msg", "Hello"},
        ReadCase{"OldQuotedValue", "[main]\nmsg=\"say \\\"hi\\\"\"\n", "main", "msg", "say \\\"hi\\\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading a folder falls back to the default without an exception; it is the save that fails, as
// the refusal tests at the end show.
TEST(ProfileRead, FolderInPlaceOfTheFileReadsAsDefault) {
  TempDir dir;
  std::filesystem::create_directory(dir / "trovik.ini");
  ProfileFile ini(dir / "trovik.ini");
  EXPECT_EQ(ini.ReadString("main", "user", "d"), "d");
}

// The limit counts characters, not bytes, and applies on reading. The 3000 umlauts take 6000 bytes
// on disk; 2047 of them come back, which is 4094 bytes. A cut at byte 2047 would split the 1024th
// umlaut in two.
TEST(ProfileRead, LongValuesAreCutAt2047Characters) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  const std::string ascii(3000, 'a');
  std::string umlauts;
  for (int i = 0; i < 3000; ++i) umlauts += "\xC3\xA4";  // ä, two bytes each
  {
    ProfileFile ini(file);
    ini.WriteString("main", "msg", ascii);
    ini.WriteString("main", "rec", umlauts);
    // Exactly at the limit, so nothing may be cut.
    ini.WriteString("main", "cap", std::string(2047, 'c'));
    ini.UpdateFile();
  }
  EXPECT_NE(ReadFile(file).find(ascii), std::string::npos) << "the whole value is on disk";
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "msg", ""), std::string(2047, 'a'));
  EXPECT_EQ(ini.ReadString("main", "rec", ""), umlauts.substr(0, 2 * 2047)) << "cut between characters";
  EXPECT_EQ(ini.ReadString("main", "cap", ""), std::string(2047, 'c'));
}

// ---- the flag grammar ----

struct FlagCase {
  const char* text;
  // Empty when the text is not a number, which ReadBool answers with its default.
  std::optional<std::int32_t> number;
};

class ProfileFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ProfileFlag, ParsesAsThe32BitGrammar) {
  const auto& c = GetParam();
  EXPECT_EQ(ParseProfileInteger(c.text), c.number) << '"' << c.text << '"';
}

// Leading blanks, then one optional sign, then decimal digits or hex digits after $, x or 0x. Hex
// may fill all 32 bits and is taken as their signed value, so 0xFFFFFFFF gives -1 and $80000000
// the smallest integer; 0x100000000 needs a 33rd bit and is no number. Decimal has to lie within
// the signed range. Leading zeros do not count towards overflow, and anything after the digits,
// even a blank, spoils the number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileFlag,
    ::testing::Values(
        FlagCase{"0", 0}, FlagCase{"1", 1}, FlagCase{"2", 2}, FlagCase{"-1", -1}, FlagCase{"+7", 7},
        FlagCase{"007", 7}, FlagCase{"   1", 1}, FlagCase{"\t-0", 0}, FlagCase{"0x0", 0},
        FlagCase{"0x10", 16}, FlagCase{"0X1f", 31}, FlagCase{"$0", 0}, FlagCase{"$Ff", 255},
        FlagCase{"x10", 16}, FlagCase{"X0", 0}, FlagCase{"-0x10", -16}, FlagCase{"+$1", 1},
        FlagCase{"2147483647", 2147483647}, FlagCase{"-2147483648", INT32_MIN}, FlagCase{"0xFFFFFFFF", -1},
        FlagCase{"$80000000", INT32_MIN}, FlagCase{"0x000000001", 1}, FlagCase{"00000000000000000001", 1},
        // Not a number: the default.
        FlagCase{"", std::nullopt}, FlagCase{"   ", std::nullopt}, FlagCase{"true", std::nullopt},
        FlagCase{"false", std::nullopt}, FlagCase{"no", std::nullopt}, FlagCase{"2147483648", std::nullopt},
        FlagCase{"-2147483649", std::nullopt}, FlagCase{"0x100000000", std::nullopt},
        FlagCase{"99999999999999999999", std::nullopt}, FlagCase{"1 ", std::nullopt},
        FlagCase{"1x", std::nullopt}, FlagCase{"0x", std::nullopt}, FlagCase{"$", std::nullopt},
        FlagCase{"x", std::nullopt}, FlagCase{"+", std::nullopt}, FlagCase{"- 1", std::nullopt},
        FlagCase{"--1", std::nullopt}, FlagCase{"1.0", std::nullopt}, FlagCase{"0x1g", std::nullopt},
        FlagCase{"00x1", std::nullopt}, FlagCase{"0b1", std::nullopt}, FlagCase{"#1", std::nullopt}));

struct FileFlagCase {
  const char* line;  // nullptr: no key
  bool if_default_true;
  bool if_default_false;
};

// Each line is read with both defaults. A number gives the same answer twice, false for zero and
// true for the rest; other text just hands back the default, so the words false and no still read
// as true when the default is true.
TEST(ProfileFlagFile, ReadBoolTakesTheDefaultForAnythingButANumber) {
  // The line "simple= 0 " counts as zero because the value loses its outer blanks before it is
  // parsed; the parser itself refuses a trailing blank. 4294967296 is 2 to the power of 32, too
  // large for the grammar, so it gives the default.
  const FileFlagCase cases[] = {
      {"simple=0", false, false},         {"simple=0x0", false, false}, {"simple=$0", false, false},
      {"simple= 0 ", false, false},       {"simple=1", true, true},     {"simple=2", true, true},
      {"simple=-1", true, true},          {"simple=0x10", true, true},  {"simple=true", true, false},
      {"simple=false", true, false},      {"simple=no", true, false},   {"simple=", true, false},
      {"simple=4294967296", true, false}, {nullptr, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir / "trovik.ini";
    // A null line leaves just the header and a blank line, the case of a missing key.
    WriteFile(file, std::string("[main]\n") + (c.line ? c.line : "") + "\n");
    ProfileFile ini(file);
    EXPECT_EQ(ini.ReadBool("main", "simple", true), c.if_default_true) << (c.line ? c.line : "(none)");
    EXPECT_EQ(ini.ReadBool("main", "simple", false), c.if_default_false) << (c.line ? c.line : "(none)");
  }
}

// ---- writing ----

TEST(ProfileWrite, NewFileHoldsMainWithKeysInWrittenOrder) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  ProfileFile ini(file);
  ini.WriteString("main", "user", "anna");
  // The key is not there, so this must neither fail nor leave an empty pw line in the new file.
  ini.DeleteKey("main", "pw");
  ini.WriteString("main", "rec", "+491,+492");
  ini.WriteString("main", "cap", "Test SMS");
  ini.WriteString("main", "msg", "Hello World");
  ini.WriteString("main", "send", "Mr. Test");
  ini.WriteBool("main", "simple", true);
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is on disk before UpdateFile";
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file),
            "[main]\nuser=anna\nrec=+491,+492\ncap=Test SMS\nmsg=Hello World\nsend=Mr. Test\nsimple=1\n");
}

// Section and key are matched in any letter case but keep the spelling of the file. The same keys
// in [Window] and [extra] are bait: an edit that ignores sections would change them.
TEST(ProfileWrite, HandWrittenFileSurvivesLineForLine) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  WriteFile(file,
            "; settings of Trovik Test\n"
            "\n"
            "[Window]\n"
            "user=not this one\n"
            "\n"
            "[MAIN]\n"
            "# the account\n"
            "User = old\n"
            "pw=secret\n"
            "Simple=1\n"
            "colour=blue\n"
            "free text without a key\n"
            "\n"
            "; the next section\n"
            "[extra]\n"
            "cap=other\n");
  ProfileFile ini(file);
  ini.WriteString("main", "user", "anna");
  ini.DeleteKey("main", "pw");
  ini.WriteString("main", "rec", "+491");
  ini.WriteString("main", "cap", "Hi");
  ini.WriteBool("main", "simple", false);
  ini.UpdateFile();
  // The rewritten line keeps the key as User but loses the blanks around the equals sign. New keys
  // go after the section's last key line, colour=blue, and not to its very end, so the free text
  // and the comment that belongs to the next section stay below them.
  EXPECT_EQ(ReadFile(file),
            "; settings of Trovik Test\n"
            "\n"
            "[Window]\n"
            "user=not this one\n"
            "\n"
            "[MAIN]\n"
            "# the account\n"
            "User=anna\n"
            "Simple=0\n"
            "colour=blue\n"
            "rec=+491\n"
            "cap=Hi\n"
            "free text without a key\n"
            "\n"
            "; the next section\n"
            "[extra]\n"
            "cap=other\n");
}

TEST(ProfileWrite, CrLfFileKeepsItsLineBreaksAndByteOrderMark) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  WriteFile(file, "\xEF\xBB\xBF[main]\r\nuser=old\r\n\r\n[x]\r\na=1\r\n");
  ProfileFile ini(file);
  ini.WriteString("main", "user", "new");
  ini.WriteString("main", "rec", "1");
  ini.UpdateFile();
  // The added rec line also ends in CR LF and goes above the blank line, next to the section's
  // other key.
  EXPECT_EQ(ReadFile(file), "\xEF\xBB\xBF[main]\r\nuser=new\r\nrec=1\r\n\r\n[x]\r\na=1\r\n");
}

TEST(ProfileWrite, MissingSectionGoesToTheEnd) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  WriteFile(file, "[other]\na=1\n");
  ProfileFile ini(file);
  ini.WriteString("main", "user", "anna");
  ini.UpdateFile();
  // The new header follows the last line directly, without a blank line between them.
  EXPECT_EQ(ReadFile(file), "[other]\na=1\n[main]\nuser=anna\n");
}

// The deletion goes through both sections named main and both spellings of the key. A section that
// loses its last key keeps its header.
TEST(ProfileWrite, DeleteRemovesEveryLineOfTheKeyAndNothingElse) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  WriteFile(file, "[main]\npw=one\nuser=a\nPW = two\n[other]\npw=kept\n[Main]\npw=three\n");
  ProfileFile ini(file);
  ini.DeleteKey("main", "pw");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[main]\nuser=a\n[other]\npw=kept\n[Main]\n");
}

// Two saves without an effect: deleting a key where no file exists, and writing the value that is
// already there. The unchanged modification time shows that the second did not put an identical
// file in place of the old one.
TEST(ProfileWrite, NothingChangedWritesNothing) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  {
    ProfileFile ini(file);
    ini.DeleteKey("main", "pw");
    ini.UpdateFile();
  }
  EXPECT_FALSE(std::filesystem::exists(file)) << "deleting from no file creates none";
  WriteFile(file, "[main]\nuser=a\n");
  ::chmod(file.c_str(), 0600);
  const auto before = std::filesystem::last_write_time(file);
  ProfileFile ini(file);
  ini.WriteString("main", "user", "a");
  ini.UpdateFile();
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

// ---- line ends ----

struct LineEndCase {
  const char* name;
  const char* end;
};

class ProfileLineEnds : public ::testing::TestWithParam<LineEndCase> {};

// Every line end reads as one: CR alone, LF alone and CR LF. A write keeps each line's own end.
TEST_P(ProfileLineEnds, EndEveryLineAndSurviveAWrite) {
  const std::string end = GetParam().end;
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // The last line has no line end, and the save must not add one.
  const std::string content = "[main]" + end + "user=anna" + end + "cap=Tarif" + end + "[x]" + end + "a=1";
  WriteFile(file, content);
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "user", "d"), "anna");
  EXPECT_EQ(ini.ReadString("main", "cap", "d"), "Tarif");
  EXPECT_EQ(ini.ReadString("x", "a", "d"), "1");
  ini.WriteString("main", "user", "bert");
  // A new line takes the line end used in the file, here the one under test.
  ini.WriteString("main", "rec", "+491");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file),
            "[main]" + end + "user=bert" + end + "cap=Tarif" + end + "rec=+491" + end + "[x]" + end + "a=1");
}

INSTANTIATE_TEST_SUITE_P(Each, ProfileLineEnds,
                         ::testing::Values(LineEndCase{"Lf", "\n"}, LineEndCase{"CrLf", "\r\n"},
                                           LineEndCase{"Cr", "\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileLineEndsMixed, EachLineKeepsItsOwnEnd) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // LF followed by CR is two line ends with an empty line between them; CR LF in that order is
  // one. An edit to cap has to leave this odd pair and the lone CR before it alone.
  WriteFile(file, "[main]\r\nuser=a\rcap=b\n\rmsg=c\r\n");
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "cap", "d"), "b");
  EXPECT_EQ(ini.ReadString("main", "msg", "d"), "c");
  ini.WriteString("main", "cap", "B");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[main]\r\nuser=a\rcap=B\n\rmsg=c\r\n");
}

// ---- files in an 8-bit encoding ----

// A file that is not UTF-8 is read as Windows-1252 and comes back as UTF-8 text, every byte kept.
TEST(ProfileEightBit, ReadsAsWindows1252) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // The literal is split before the e because a hex escape takes in all hex digits that follow:
  // \xDFe would be read as one number. The byte F6 followed by an r cannot occur in UTF-8, which
  // marks the file as 8-bit text.
  WriteFile(file,
            "[main]\nuser=J\xF6rg\npw=p\xE4ss\x80\xA7\x9F\x81\nmsg=Gr\xFC\xDF"
            "e\n");
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "user", ""), "J\xC3\xB6rg");
  // 0x80 the euro sign, 0x9F Y with diaeresis, 0x81 (no character in the code page) U+0081.
  EXPECT_EQ(ini.ReadString("main", "pw", ""), "p\xC3\xA4ss\xE2\x82\xAC\xC2\xA7\xC5\xB8\xC2\x81");
  EXPECT_EQ(ini.ReadString("main", "msg", ""),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
}

struct EightBitSaveCase {
  const char* name;
  const char* user;      // UTF-8, as the window hands it over
  const char* expected;  // the file's bytes after the save
};

class ProfileEightBitSave : public ::testing::TestWithParam<EightBitSaveCase> {};

// The save writes what it did not change back as it was: the file stays in its code page while
// every character fits in it, and becomes UTF-8 as a whole, nothing lost, when one does not.
TEST_P(ProfileEightBitSave, KeepsWhatItDidNotChange) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // The comment line and msg hold 8-bit characters that the edit does not touch; they show whether
  // the rest of the file was kept or converted.
  WriteFile(file,
            "; f\xFCr Trovik\n[main]\nuser=old\npw=p\xE4ss\x81\nmsg=Gr\xFC\xDF"
            "e\n");
  ProfileFile ini(file);
  ini.WriteString("main", "user", GetParam().user);
  ini.DeleteKey("main", "pw");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), GetParam().expected);
  // A new ProfileFile reads the saved bytes, so this also checks that the encoding is recognised
  // again after the save.
  EXPECT_EQ(ProfileFile(file).ReadString("main", "user", ""), GetParam().user);
  EXPECT_EQ(ProfileFile(file).ReadString("main", "msg", ""),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
}

// The euro sign fits into Windows-1252 as the byte 80, so the second case stays 8-bit. The third
// has U+0151, which the code page lacks; then the whole file changes over, and the FC in the
// comment line becomes C3 BC. Converting just the new value would leave a file that mixes two
// encodings.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileEightBitSave,
    ::testing::Values(EightBitSaveCase{"Ascii", "anna",
                                       "; f\xFCr Trovik\n[main]\nuser=anna\nmsg=Gr\xFC\xDF"
                                       "e\n"},
                      EightBitSaveCase{"InTheCodePage", "J\xC3\xB6rg \xE2\x82\xAC",
                                       "; f\xFCr Trovik\n[main]\nuser=J\xF6rg \x80\nmsg=Gr\xFC\xDF"
                                       "e\n"},
                      EightBitSaveCase{
                          "BeyondTheCodePage", "\xC5\x91 \xE2\x82\xAC",
                          "; f\xC3\xBCr Trovik\n[main]\nuser=\xC5\x91 \xE2\x82\xAC\nmsg=Gr\xC3\xBC\xC3\x9F"
                          "e\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same letter as in the 8-bit tests, but as a valid UTF-8 sequence. The file must not be taken
// for Windows-1252, and the added umlaut goes in as two bytes.
TEST(ProfileEightBit, Utf8FileStaysUtf8) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  WriteFile(file, "[main]\nuser=J\xC3\xB6rg\n");
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "user", ""), "J\xC3\xB6rg");
  ini.WriteString("main", "cap", "\xC3\xA4");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[main]\nuser=J\xC3\xB6rg\ncap=\xC3\xA4\n");
}

// ---- what is not read ----

// Runs the read on a thread of its own, so that a read that blocks fails the test instead of hanging it.
std::optional<std::string> ReadUserWithin(const std::string& file) {
  // Shared with the thread, which may outlive this function after a timeout; a promise on the
  // stack would then be gone when the thread sets its value. The file name is copied into the
  // lambda for the same reason.
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  // Detached, since joining a blocked thread would hang the test after all. A future from
  // std::async would not help either: its destructor waits for the thread.
  std::thread([file, done] {
    ProfileFile ini(file);
    done->set_value(ini.ReadString("main", "user", "default"));
  }).detach();
  // An empty result means that the read did not finish in time, which is different from the text
  // "default".
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does here,
// so the type has to be noticed without such a wait.
TEST(ProfileNotRegular, FifoIsNeitherReadNorWritten) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const auto read = ReadUserWithin(file);
  if (!read) {
    // Let the blocked reader go: a writer that opens and closes gives it an end of file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once if no reader is waiting, so this clean-up cannot
    // block either; fd is then negative.
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(read.has_value()) << "opening a FIFO blocked";
  EXPECT_EQ(*read, "default");
  ProfileFile ini(file);
  EXPECT_TRUE(ini.Refusal().has_value());
  ini.WriteString("main", "user", "anna");
  // The edit is dropped without an exception; Refusal is how a caller learns why.
  EXPECT_NO_THROW(ini.UpdateFile());
  EXPECT_TRUE(std::filesystem::is_fifo(file)) << "the save left it alone";
}

TEST(ProfileNotRegular, LinkToADeviceIsNotRead) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // Reading /dev/zero never reaches an end, so the check has to look at what the link points to
  // and not at the link itself.
  std::filesystem::create_symlink("/dev/zero", file);
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "user", "default"), "default");
  EXPECT_TRUE(ini.Refusal().has_value());
  ini.WriteString("main", "user", "anna");
  EXPECT_NO_THROW(ini.UpdateFile());
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(std::filesystem::read_symlink(file), "/dev/zero");
}

TEST(ProfileNotRegular, FileBeyondTheBoundIsNotReadAndLeftAlone) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  std::string content = "[main]\nuser=anna\n; ";
  // The text so far has 19 bytes; with kMaxProfileFileBytes - 19 times x and the line break the
  // file comes to one byte over the bound. The filler sits in a comment line, so user would still
  // read as anna if the file were read.
  content += std::string(kMaxProfileFileBytes + 1 - content.size() - 1, 'x') + "\n";
  ASSERT_EQ(content.size(), kMaxProfileFileBytes + 1);
  WriteFile(file, content);
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "user", "default"), "default");
  ASSERT_TRUE(ini.Refusal().has_value());
  EXPECT_NE(ini.Refusal()->find(file), std::string::npos) << *ini.Refusal();
  ini.WriteString("main", "user", "bert");
  EXPECT_NO_THROW(ini.UpdateFile());
  EXPECT_EQ(ReadFile(file), content);

  // One byte less than before: cut to the bound minus one, then closed with a line break. A file
  // of exactly the bound is still read.
  content.resize(kMaxProfileFileBytes - 1);
  content += "\n";
  WriteFile(file, content);
  ProfileFile at_the_bound(file);
  EXPECT_EQ(at_the_bound.ReadString("main", "user", "default"), "anna");
  EXPECT_FALSE(at_the_bound.Refusal().has_value());
}

// 80,000 lines of one key (what years of an older program's saves can leave) go in one pass.
TEST(ProfileWrite, DeletingManyLinesOfAKeyKeepsTheRest) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  std::string content = "[main]\nuser=anna\n";
  for (int i = 0; i < 80000; ++i) content += "pw=" + std::to_string(i) + "\n";
  content += "cap=Tarif\n";
  WriteFile(file, content);
  ProfileFile ini(file);
  ini.DeleteKey("main", "pw");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[main]\nuser=anna\ncap=Tarif\n");
}

// ---- values that must come back as they were ----

class ProfileRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(ProfileRoundTrip, ValueComesBackAsWritten) {
  const std::string& value = GetParam();
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  {
    ProfileFile ini(file);
    // The tested value is written between two others, so a value that spills into further lines
    // would disturb its neighbours or the line count.
    ini.WriteString("main", "user", "u");
    ini.WriteString("main", "msg", value);
    ini.WriteString("main", "send", "s");
    ini.UpdateFile();
  }
  const std::string content = ReadFile(file);
  // Four line breaks are the header and three keys. A value with line breaks of its own must
  // therefore be stored in escaped form on a single line.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4) << "one line per key:\n" << content;
  // Two kinds of value cannot be stored as they are: one with line breaks, and one with quotes at
  // both ends, because reading would strip that pair. A single quote character is not a pair,
  // hence the size check.
  const bool one_line = value.find_first_of("\r\n") == std::string::npos;
  const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (one_line && !quoted) {
    // The line breaks on both sides make this match a whole line and not a part of one.
    EXPECT_NE(content.find("\nmsg=" + value + "\n"), std::string::npos) << "stored byte for byte:\n"
                                                                        << content;
  }
  ProfileFile ini(file);
  EXPECT_EQ(ini.ReadString("main", "msg", "<default>"), value);
  EXPECT_EQ(ini.ReadString("main", "user", ""), "u");
  EXPECT_EQ(ini.ReadString("main", "send", ""), "s");
}

// In a\nb the backslash and the n are two characters of the value and must not come back as a line
// break. The same goes for the quoted form, which looks like an escaped value but is plain text. A
// semicolon, a hash or a bracket has no meaning after the equals sign.
INSTANTIATE_TEST_SUITE_P(OneLine, ProfileRoundTrip,
                         ::testing::Values("Hello World", "", "C:\\temp\\new", "a\\nb", "\\", "\\\\r",
                                           "say \"hi\"", "\"left only", "right only\"", "\"", "a=b",
                                           "; not a comment", "# nor this", "[not a section]",
                                           "J\xC3\xB6rg \xE2\x82\xAC", "\"\"", "\"quoted\"", "\"a\\nb\"",
                                           "\"C:\\new\""));

// These mix real line breaks with characters that the stored form uses itself: backslashes,
// quotes, and a literal \r\n next to a real one. Blanks at the ends survive here, unlike those of
// a one-line value.
INSTANTIATE_TEST_SUITE_P(MultiLine, ProfileRoundTrip,
                         ::testing::Values("Hello\r\nWorld", "one\ntwo\nthree", "\r\n", "\n", "trailing\r\n",
                                           "\r\nleading", "  blanks \r\n kept  ", "C:\\new\r\nC:\\temp",
                                           "say \"hi\"\r\nand \"bye\"", "back\\\r\nslash", "cr\ronly",
                                           "\"quoted\r\nlines\"", "[main]\r\nuser=evil", "a\\r\\n\r\nb"));

TEST(ProfileRoundTripEnds, BlanksAroundAOneLineValueNeedNotSurvive) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  ProfileFile ini(file);
  ini.WriteString("main", "cap", "  padded  ");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[main]\ncap=  padded  \n") << "written as it is";
  EXPECT_EQ(ProfileFile(file).ReadString("main", "cap", ""), "padded");
}

TEST(ProfileRoundTripEnds, MultiLineValueDoesNotLeaveKeylessLines) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  ProfileFile ini(file);
  // Stored line by line, user=intruder would come before the real user line and win, as the first
  // of two equal keys is read, and [other] would open a section. In the escaped form both stay
  // part of msg.
  ini.WriteString("main", "msg", "line one\r\nuser=intruder\r\n[other]");
  ini.WriteString("main", "user", "anna");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[main]\nmsg=\"line one\\r\\nuser=intruder\\r\\n[other]\"\nuser=anna\n");
  ProfileFile again(file);
  EXPECT_EQ(again.ReadString("main", "user", ""), "anna");
  EXPECT_EQ(again.ReadString("other", "user", "none"), "none");
}

// ---- saving safely ----

TEST(ProfileSave, KeepsPermissionsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  WriteFile(file, "[main]\nuser=a\n");
  ::chmod(file.c_str(), 0640);
  ProfileFile ini(file);
  ini.WriteString("main", "user", "b");
  ini.UpdateFile();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with set-id and sticky. Mode
  // 0640 differs from the 0600 that mkstemp gives and from the 0644 of a common umask, so it has
  // to come from the old file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"trovik.ini"});
}

TEST(ProfileSave, NewFileGetsTheUsualCreationMode) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  // A new file starts from 0666; without the bits of 027 that leaves 0640. The umask belongs to
  // the whole process, so it is put back right after the save.
  const mode_t old_mask = ::umask(027);
  ProfileFile ini(file);
  ini.WriteString("main", "user", "b");
  ini.UpdateFile();
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ProfileSave, SymbolicLinkStaysALink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  const std::string target = dir / "real/trovik.ini";
  const std::string link = dir / "trovik.ini";
  WriteFile(target, "[main]\nuser=a\n");
  std::filesystem::create_symlink(target, link);
  ProfileFile ini(link);
  ini.WriteString("main", "user", "b");
  ini.UpdateFile();
  // A save that moves a new file over the given path would replace the link and leave the target
  // with its old content. The link has to be followed first.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "[main]\nuser=b\n");
}

// A save that dies half-way (here: the file size limit, as a full disk would) leaves the old file whole.
TEST(ProfileSave, InterruptedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  const std::string old_content = "[main]\nuser=anna\nmsg=short\n";
  WriteFile(file, old_content);

  // Writing past the size limit sends SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error that the save can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Lowers just the soft limit, so that it can be raised again without special rights. 4096 bytes
  // are far less than the 100000 of the new value, so the write is sure to break off.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  ProfileFile ini(file);
  ini.WriteString("main", "msg", std::string(100000, 'x'));
  std::string message;
  // Caught here so that the old limit is back before the checks below. If nothing is thrown,
  // message stays empty and the comparison fails.
  try {
    ini.UpdateFile();
  } catch (const EIniFileException& e) {
    message = e.Message();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);

  EXPECT_EQ(message, "In " + file + " kann nicht geschrieben werden");
  EXPECT_EQ(ReadFile(file), old_content);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"trovik.ini"});
}

// A process killed while writing leaves at most a stray file beside the settings, never a cut one.
TEST(ProfileSave, KilledWriterLeavesTheFileWhole) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  const std::string old_content = "[main]\nuser=anna\n";
  WriteFile(file, old_content);
  // One mebibyte, so that a write takes long enough to be hit by the kill.
  const std::string big(1 << 20, 'y');
  // The wait before the kill grows from 2 ms in the first round to 30.5 ms in the last, which
  // spreads the kills over different moments of a save. A later round starts from whatever the
  // round before left in the file.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        ProfileFile ini(file);
        // Switches between the big value and an empty one, because a save without a change writes
        // nothing and would leave no write to interrupt.
        ini.WriteString("main", "msg", ini.ReadString("main", "msg", "").empty() ? big : "");
        ini.UpdateFile();
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read after waitpid, when the child is gone and can no longer change the file. What it finds
    // must be one of three whole states: without msg, with the big value or with an empty one.
    const std::string content = ReadFile(file);
    ASSERT_TRUE(content == old_content || content == old_content + "msg=" + big + "\n" ||
                content == old_content + "msg=\n")
        << "round " << round << ": " << content.size() << " bytes";
  }
}

// ---- refusals ----

// A settings file that refuses a write is no failure of a call to the gateway: the window's actions
// catch those and carry on, while the close must stop at this one.
static_assert(!std::is_base_of_v<soap::Exception, EIniFileException>);
static_assert(std::is_base_of_v<std::exception, EIniFileException>);

// Unlike a FIFO or a device, a folder makes the save throw. It must stay a folder, with no
// temporary file beside it.
TEST(ProfileRefusal, FolderInPlaceOfTheFileFailsWithTheMessage) {
  TempDir dir;
  const std::string file = dir / "trovik.ini";
  std::filesystem::create_directory(file);
  ProfileFile ini(file);
  ini.WriteString("main", "user", "anna");
  try {
    ini.UpdateFile();
    FAIL() << "no failure";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.Message(), "In " + file + " kann nicht geschrieben werden");
  }
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"trovik.ini"});
}

// Opening and editing do not fail without the parent folder; the exception comes from UpdateFile.
TEST(ProfileRefusal, MissingFolderFails) {
  TempDir dir;
  const std::string file = dir / "gone/trovik.ini";
  ProfileFile ini(file);
  ini.WriteString("main", "user", "anna");
  EXPECT_THROW(ini.UpdateFile(), EIniFileException);
}

// Runs the check as an ordinary user (nobody) when the tests run as root, whom permission bits do not
// stop; the check gets the folder to work in and returns what went wrong, or nothing.
void AsOrdinaryUser(const std::function<std::string(const std::string& folder)>& check) {
  TempDir dir;
  // An ordinary user needs no second process; the check runs right here.
  if (::geteuid() != 0) {
    EXPECT_EQ(check(dir.Path().string()), "");
    return;
  }
  constexpr uid_t kNobody = 65534;
  // The folder belongs to root until now; the check could not create files in it after the change
  // of user.
  ASSERT_EQ(::chown(dir.Path().c_str(), kNobody, kNobody), 0);
  // The block runs in a child process, so the test program itself stays root. Groups and group id
  // are changed before the user id, since the right to do so is gone afterwards. Exit code 2 means
  // that this failed, 1 that the check found a problem. Its text goes to stderr, where the pattern
  // for empty output does not match it and the failure message shows it.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
        const std::string problem = check(dir.Path().string());
        std::fputs(problem.c_str(), stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Returns nothing if the save throws the expected message, otherwise what happened instead. It
// reports by text and not by an assertion because a failure recorded in the child process would
// not reach the parent.
std::string Refused(ProfileFile& ini) {
  try {
    ini.UpdateFile();
  } catch (const EIniFileException& e) {
    return e.Message() == "In " + ini.FileName() + " kann nicht geschrieben werden" ? "" : e.Message();
  }
  return "the write was not refused";
}

TEST(ProfileRefusal, ReadOnlyFileAndFolderFail) {
  AsOrdinaryUser([](const std::string& folder) -> std::string {
    const std::string file = folder + "/trovik.ini";
    WriteFile(file, "[main]\nuser=a\n");
    ::chmod(file.c_str(), 0444);
    // The folder is still writable, so a new file could be moved over the read-only one without an
    // error from the system. The save has to respect the permission of the file itself.
    ProfileFile read_only_file(file);
    read_only_file.WriteString("main", "user", "b");
    if (auto problem = Refused(read_only_file); !problem.empty()) return "read-only file: " + problem;
    if (ReadFile(file) != "[main]\nuser=a\n") return "read-only file changed";

    ::chmod(file.c_str(), 0644);
    ::chmod(folder.c_str(), 0555);
    // The reverse case: the file may be written but nothing can be created beside it. The save is
    // refused here too, and the old content stays.
    ProfileFile in_read_only_folder(file);
    in_read_only_folder.WriteString("main", "user", "b");
    // Kept until the folder is writable again; an early return here would leave a folder that
    // TempDir could not empty.
    const auto problem = Refused(in_read_only_folder);
    ::chmod(folder.c_str(), 0755);
    if (!problem.empty()) return "read-only folder: " + problem;
    if (ReadFile(file) != "[main]\nuser=a\n") return "file in read-only folder changed";
    return "";
  });
}

TEST(ProfileRefusal, UnreadableFileIsNeverReplaced) {
  AsOrdinaryUser([](const std::string& folder) -> std::string {
    const std::string file = folder + "/trovik.ini";
    WriteFile(file, "[main]\nuser=a\n[other]\nkeep=me\n");
    ::chmod(file.c_str(), 0200);
    ProfileFile ini(file);
    // Mode 0200 allows writing but not reading. The read gives the default without an exception,
    // just as for a missing file, so a save must not take this file for an empty one.
    if (ini.ReadString("main", "user", "d") != "d") return "an unreadable file gave a value";
    // Saving now would write a file with nothing but user=b and lose [other], which was never
    // read. So the write is refused although the permissions would allow it.
    ini.WriteString("main", "user", "b");
    const auto problem = Refused(ini);
    ::chmod(file.c_str(), 0600);
    if (!problem.empty()) return problem;
    if (ReadFile(file) != "[main]\nuser=a\n[other]\nkeep=me\n") return "the unreadable file was replaced";
    return "";
  });
}

}  // namespace
}  // namespace trovik::app
