#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "byte_cases.h"
#include "program_runner.h"

namespace {

using namespace testing_support;

// The console's line ends differ between the builds; the words must not.
std::string console_text(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

// Exactly one line per named file, in order, in the form "program: file: reason".
void expect_messages(const RunResult& run, const std::vector<std::string>& files) {
  std::string pattern;
  for (const auto& file : files)
    pattern += "append-figures: " + std::regex_replace(file, std::regex(R"([.])"), R"(\.)") + ": [^\n]+\n";
  EXPECT_TRUE(std::regex_match(console_text(run.err), std::regex(pattern))) << "stderr: " << run.err;
  EXPECT_EQ(run.out, "");
}

class ProgramTest : public testing::TestWithParam<Target> {
 protected:
  const Target& target() const { return GetParam(); }
  Pack pack;
};

std::string target_name(const testing::TestParamInfo<Target>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Builds, ProgramTest, testing::ValuesIn(available_targets()), target_name);

TEST_P(ProgramTest, AllByteCases) {
  for (const ByteCase& c : byte_cases()) {
    SCOPED_TRACE(c.name);
    write_file(pack.group(), c.group);
    write_file(pack.list(), c.old_list);
    RunResult run = pack.run(target());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(read_file(pack.list()), c.expected_list);
    EXPECT_EQ(read_file(pack.group()), c.group) << "the group file must never change";
  }
}

// A list of whole pages without LF is watched a tenth of a second before
// its end is believed, however the system's clock behaves (under Wine it
// did not move across the pauses, and a run took minutes). The bound here
// is one that only a wait without end exceeds.
TEST_P(ProgramTest, UnendedListsOfWholePagesEndTheRunSoon) {
  for (std::size_t size : {4096u, 8192u, 65536u, 1048576u}) {
    SCOPED_TRACE(size);
    write_file(pack.group(), "a\n");
    write_file(pack.list(), repeat('o', size));
    RunResult run = pack.run(target(), {}, {"timeout", "-s", "KILL", "60"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(pack.list()), repeat('o', size) + "\r\na\r\n");
  }
}

// The same wait counted in pauses, which load cannot shorten: at least one,
// a hundred at most, each asking for a millisecond or more. A pause cut to
// Sleep(0) ends the wait at once, which a bound in time shows only on a
// quiet machine. Wine's relay trace lists each call the program makes into
// Windows with its arguments.
TEST_P(ProgramTest, SettleWaitPausesAreAMillisecondOrMore) {
  if (target().native) GTEST_SKIP() << "Wine's relay trace shows the Windows build's pauses";
  write_file(pack.group(), "a\n");
  write_file(pack.list(), repeat('o', 4096));
  RunResult run = pack.run(target(), {}, {"env", "WINEDEBUG=-all,err+virtual,+relay"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(pack.list()), repeat('o', 4096) + "\r\na\r\n");
  const std::regex pause(R"(Call KERNEL32\.Sleep\(([0-9a-f]+)\))");
  std::size_t pauses = 0;
  unsigned long shortest = ~0ul;
  for (auto m = std::sregex_iterator(run.err.begin(), run.err.end(), pause); m != std::sregex_iterator(); ++m) {
    ++pauses;
    shortest = std::min(shortest, std::stoul((*m)[1], nullptr, 16));
  }
  EXPECT_GE(pauses, 1u) << "the list's end was believed without a wait";
  // Two watches, before the end is held and holding it, of a hundred at most.
  EXPECT_LE(pauses, 200u);
  EXPECT_GE(shortest, 1u) << "a pause asked for " << shortest << " ms";
}

TEST_P(ProgramTest, MissingListIsCreatedOwnerOnlyAndArgumentsAreIgnored) {
  write_file(pack.group(), "a\nb\n");
  RunResult run = pack.run(target(), {"--help", "../other.txt"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(read_file(pack.list()), "a\r\nb\r\n");
  EXPECT_FALSE(fs::exists(pack.root() / "other.txt"));
  struct stat st {};
  ASSERT_EQ(stat(pack.list().c_str(), &st), 0);
  if (target().native) {
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  } else {
    EXPECT_TRUE(st.st_mode & S_IWUSR) << "the list must be created writable";
  }
}

TEST_P(ProgramTest, RunningTwiceAppendsTwice) {
  write_file(pack.group(), "a\n");
  write_file(pack.list(), "old\r\n");
  EXPECT_EQ(pack.run(target()).exit_status, 0);
  EXPECT_EQ(pack.run(target()).exit_status, 0);
  EXPECT_EQ(read_file(pack.list()), "old\r\na\r\na\r\n");
}

TEST_P(ProgramTest, MissingGroupFileStillCreatesEmptyList) {
  RunResult run = pack.run(target());
  EXPECT_EQ(run.exit_status, 1);
  expect_messages(run, {kGroupFile});
  if (target().native) {
    EXPECT_EQ(run.err, "append-figures: " + std::string(kGroupFile) + ": " + std::strerror(ENOENT) + "\n");
  }
  EXPECT_EQ(read_file(pack.list()), "");
}

TEST_P(ProgramTest, MissingGroupFileLeavesExistingListAlone) {
  write_file(pack.list(), "old");
  RunResult run = pack.run(target());
  EXPECT_EQ(run.exit_status, 1);
  expect_messages(run, {kGroupFile});
  EXPECT_EQ(read_file(pack.list()), "old");
}

// Each build reads the group file it was built for and no other: another
// group's file beside it is neither read nor named.
TEST_P(ProgramTest, ReadsOnlyItsOwnGroupFile) {
  const bool default_group = std::string(kGroupFile) == "group19_figures.txt";
  const fs::path other = pack.installer() / (default_group ? "group20_figures.txt" : "group19_figures.txt");
  write_file(other, "other\n");
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "with its own group file" : "without its own group file");
    fs::remove(pack.group());
    if (own) write_file(pack.group(), "own\n");
    write_file(pack.list(), "old\r\n");
    RunResult run = pack.run(target());
    if (own) {
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.out + run.err, "");
      EXPECT_EQ(read_file(pack.list()), "old\r\nown\r\n");
    } else {
      EXPECT_EQ(run.exit_status, 1);
      expect_messages(run, {kGroupFile});
      EXPECT_EQ(read_file(pack.list()), "old\r\n");
    }
    EXPECT_EQ(read_file(other), "other\n");
  }
}

TEST_P(ProgramTest, ListIsADirectory) {
  write_file(pack.group(), "a\n");
  fs::create_directory(pack.list());
  RunResult run = pack.run(target());
  EXPECT_EQ(run.exit_status, 1);
  expect_messages(run, {"../figure_list.txt"});
  EXPECT_TRUE(fs::is_empty(pack.list()));
  EXPECT_EQ(read_file(pack.group()), "a\n");
}

TEST_P(ProgramTest, GroupFileIsADirectory) {
  fs::create_directory(pack.group());
  RunResult run = pack.run(target());
  EXPECT_EQ(run.exit_status, 1);
  expect_messages(run, {kGroupFile});
  EXPECT_EQ(read_file(pack.list()), "");
}

TEST_P(ProgramTest, NeitherFileUsableReportsBoth) {
  fs::create_directory(pack.list());
  RunResult run = pack.run(target());
  EXPECT_EQ(run.exit_status, 1);
  expect_messages(run, {kGroupFile, "../figure_list.txt"});
}

// A group file that is the list itself: appended to itself, it would grow
// until the disk is full. Should the program ever do so, a file size limit
// ends the run early.
TEST_P(ProgramTest, GroupFileThatIsTheListIsRefused) {
  const std::vector<std::string> limited = {"sh", "-c", "ulimit -f 2048 && exec \"$@\"", "sh"};
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(pack.group());
    write_file(pack.list(), "a\r\n");
    if (hard) {
      fs::create_hard_link(pack.list(), pack.group());
    } else {
      fs::create_symlink("../figure_list.txt", pack.group());
    }
    RunResult run = pack.run(target(), {}, limited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(console_text(run.err), "append-figures: " + std::string(kGroupFile) + ": is the figure list itself\n");
    EXPECT_EQ(run.out, "");
    const std::string list = read_file(pack.list());
    EXPECT_TRUE(list == "a\r\n") << "the list is now " << list.size() << " bytes";
  }
}

// Share modes exist on Windows only: a list another program holds open is
// appended to whenever that program lets others write it.
struct HeldListCase {
  std::string name;
  std::string share;  // what the holder lets others do
  int exit_status;
  std::string expected_list;
};

TEST_P(ProgramTest, ListHeldOpenByAnotherProgram) {
  const std::string holder_exe = windows_helper("hold-file");
  if (target().native || holder_exe.empty()) GTEST_SKIP() << "needs the Windows build";
  const HeldListCase cases[] = {
      {"SharedForReadingOnly", "share-read", 1, "old\r\n"},
      {"SharedForWritingOnly", "share-write", 0, "old\r\na\r\n"},
  };
  for (const HeldListCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pack.root() / "held");
    fs::remove(pack.root() / "release");
    write_file(pack.group(), "a\n");
    write_file(pack.list(), "old\r\n");
    Target holder{"holder",
                  {target().command.front(), holder_exe, "../figure_list.txt", "../held", "../release", c.share}};
    RunResult held_run;
    std::thread holding([&] { held_run = pack.run(holder); });
    for (int i = 0; i < 3000 && !fs::exists(pack.root() / "held"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RunResult run = pack.run(target());
    write_file(pack.root() / "release", "");
    holding.join();

    ASSERT_EQ(held_run.exit_status, 0) << "the holder could not hold the list";
    EXPECT_EQ(run.exit_status, c.exit_status);
    if (c.exit_status != 0) {
      expect_messages(run, {"../figure_list.txt"});
    } else {
      EXPECT_EQ(run.out + run.err, "");
    }
    EXPECT_EQ(read_file(pack.list()), c.expected_list);
  }
}

// Bytes in a Windows code page, as UTF-8.
std::string decode(const std::string& bytes, const char* code_page) {
  iconv_t convert = iconv_open("UTF-8", code_page);
  if (convert == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no converter for ") + code_page);
  std::string in = bytes, out(bytes.size() * 4, '\0');
  char *from = in.data(), *to = out.data();
  std::size_t from_left = in.size(), to_left = out.size();
  const std::size_t converted = iconv(convert, &from, &from_left, &to, &to_left);
  iconv_close(convert);
  if (converted == static_cast<std::size_t>(-1)) throw std::runtime_error("not valid in " + std::string(code_page));
  out.resize(out.size() - to_left);
  return out;
}

// A captured message must read right when typed in a console of the user's
// language, which shows the OEM code page.
TEST_P(ProgramTest, RedirectedMessagesAreInTheConsolesCodePage) {
  const std::string message_exe = windows_helper("system-message");
  if (target().native || message_exe.empty()) GTEST_SKIP() << "needs the Windows build";
  struct Language {
    const char* locale;
    const char* oem_code_page;
  };
  for (const Language& language :
       {Language{"ru_RU.UTF-8", "IBM866"}, Language{"pt_BR.UTF-8", "IBM850"}, Language{"ja_JP.UTF-8", "CP932"}}) {
    SCOPED_TRACE(language.locale);
    const std::vector<std::string> in_language = {"env", std::string("LANG=") + language.locale,
                                                  std::string("LC_ALL=") + language.locale};
    const std::string reason = system_message(target(), in_language, 2);  // ERROR_FILE_NOT_FOUND
    ASSERT_TRUE(std::any_of(reason.begin(), reason.end(), [](char c) { return c & 0x80; }))
        << "the system's text is not in the language asked for: " << reason;

    RunResult run = pack.run(target(), {}, in_language);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(decode(run.err, language.oem_code_page),
              "append-figures: " + std::string(kGroupFile) + ": " + reason + "\r\n");
  }
}

}  // namespace
