#pragma once

#include <ostream>
#include <string>
#include <vector>

// Byte-level cases shared by the in-memory core tests and the end-to-end
// tests of the built program: what the group file holds, what the list held
// before, and what it must hold after a run.
struct ByteCase {
  std::string name;
  std::string group;
  std::string old_list;
  std::string expected_list;
};

// Keeps test listings readable.
inline void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

inline std::string repeat(char c, std::size_t n) { return std::string(n, c); }

inline std::vector<ByteCase> byte_cases() {
  using namespace std::string_literals;
  const std::string x253 = repeat('x', 253), x254 = repeat('x', 254), y254 = repeat('y', 254);
  return {
      {"LfLines", "a\nb\n", "", "a\r\nb\r\n"},
      {"EmptyLinesAreCopied", "a\n\nb\n", "", "a\r\n\r\nb\r\n"},
      {"LastLineWithoutLf", "a\nb", "", "a\r\nb\r\n"},
      {"EmptyGroupWritesNothing", "", "old\r\n", "old\r\n"},
      {"EmptyGroupLeavesUnendedListAlone", "", "old", "old"},
      {"OnlyLf", "\n", "", "\r\n"},
      {"CrLfLines", "a\r\nb\r\n", "", "a\r\nb\r\n"},
      {"LoneCrJoinsText", "a\rb\n", "", "ab\r\n"},
      {"CrOnlyLineEndsJoinEverything", "a\rb\r", "", "ab\r\n"},
      {"CrRunBeforeLf", "a\r\r\r\nb\n", "", "a\r\nb\r\n"},
      {"CtrlZEndsInput",
       "a\nb\x1a"s
       "c\nd\n",
       "", "a\r\nb\r\n"},
      {"CtrlZAtStart",
       "\x1a"s
       "a\n",
       "", ""},
      {"CtrlZAfterLf", "a\n\x1a\n", "", "a\r\n"},
      {"LeadingBlanksKept", "  a\n", "", "  a\r\n"},
      {"NulIsData", "a\0b\nc\n"s, "", "a\0b\r\nc\r\n"s},
      {"HighBytesPassThrough", "\x80\xfe\xff\nq\n", "", "\x80\xfe\xff\r\nq\r\n"},
      {"Line253", x253 + "\n", "", x253 + "\r\n"},
      {"Line254", x254 + "\n", "", x254 + "\r\n"},
      {"Line254ThenEmptyLine", x254 + "\n\n", "", x254 + "\r\n\r\n"},
      {"Line254WithCrLf", x254 + "\r\n", "", x254 + "\r\n"},
      {"CrDoesNotCountTowardsLimit", repeat('x', 100) + "\r" + repeat('x', 154) + "\n", "", x254 + "\r\n"},
      {"Line255", x254 + "z\n", "", x254 + "\r\nz\r\n"},
      {"Line300ThenShort", x254 + repeat('w', 46) + "\nz\n", "", x254 + "\r\n" + repeat('w', 46) + "\r\nz\r\n"},
      {"Line508", x254 + y254 + "\n", "", x254 + "\r\n" + y254 + "\r\n"},
      {"Line508WithoutLf", x254 + y254, "", x254 + "\r\n" + y254 + "\r\n"},
      {"Line254WithoutLf", x254, "", x254 + "\r\n"},
      {"Line254ThenCtrlZ", x254 + "\x1a", "", x254 + "\r\n"},
      // The long lines again in CR LF form, which a whole line within a read
      // block may take without being copied.
      {"Line254WithCrLfThenEmptyLine", x254 + "\r\n\r\n", "", x254 + "\r\n\r\n"},
      {"Line255WithCrLf", x254 + "z\r\n", "", x254 + "\r\nz\r\n"},
      {"Line300WithCrLfThenEmptyLine", x254 + repeat('w', 46) + "\r\na\r\n\r\nb\r\n", "",
       x254 + "\r\n" + repeat('w', 46) + "\r\na\r\n\r\nb\r\n"},
      {"Line508WithCrLfThenEmptyLine", x254 + y254 + "\r\n\r\n", "", x254 + "\r\n" + y254 + "\r\n\r\n"},
      {"OldListEndsWithCrLf", "a\n", "old\r\n", "old\r\na\r\n"},
      {"OldListEndsWithLf", "a\n", "old\n", "old\na\r\n"},
      {"OldListWithoutLineEnd", "a\n", "old", "old\r\na\r\n"},
      {"OldListEndsWithCr", "a\n", "old\r", "old\r\r\na\r\n"},
      {"OldListWithoutLineEndThenEmptyLine", "\nb\n", "old", "old\r\n\r\nb\r\n"},
      // A page-sized list is watched a while before its last byte is believed.
      {"OldListOfWholePagesWithoutLineEnd", "a\n", repeat('o', 8192), repeat('o', 8192) + "\r\na\r\n"},
      {"OldListWithoutLineEndAndNothingToAdd", "\x1a", "old", "old"},
      // A trailing Ctrl-Z would hide every new line from the list's readers:
      // it goes, and the end before it counts.
      {"OldListIsCtrlZ", "a\n", "\x1a", "a\r\n"},
      {"OldListEndsWithCtrlZ", "a\n", "old\x1a", "old\r\na\r\n"},
      {"OldListEndsWithCrLfCtrlZ", "a\n", "old\r\n\x1a", "old\r\na\r\n"},
      // The whole trailing run goes, however long; readers stop at its first.
      {"OldListEndsWithTwoCtrlZ", "a\n", "old\x1a\x1a", "old\r\na\r\n"},
      {"OldListEndsWithALongRunOfCtrlZ", "a\n", "old\r\n" + repeat('\x1a', 1500), "old\r\na\r\n"},
      {"OldListIsARunOfCtrlZ", "a\n", repeat('\x1a', 1024), "a\r\n"},
      {"OldListWithCtrlZInsideAndARunAtItsEnd", "a\n", "o\x1ald\x1a\x1a\x1a", "o\x1ald\r\na\r\n"},
      {"OldListWithCtrlZInside", "a\n", "o\x1ald\r\n", "o\x1ald\r\na\r\n"},
      {"OldListEndsWithCtrlZAndNothingToAdd", "", "old\x1a", "old\x1a"},
  };
}
