#pragma once

#include <cstdint>
#include <string_view>

#include "copy_lines.h"
#include "system_error.h"

// The two files the program touches, one implementation per platform.
// Neither is locked: other programs may read and write both during a run.
namespace figures {

// Keeps the system from showing dialogs (such as "no disk") on a failure:
// every failure is reported as a message instead.
void suppress_error_dialogs();

// Writes one line of diagnostics, given in UTF-8 without its line end, to
// standard error in one piece and in the encoding its reader expects.
void write_diagnostic(std::string_view line);

class InputFile final : public ByteSource {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens an existing file for reading.
  SystemError open(const char* path);
  SystemError read(std::span<char> into, std::size_t& got) override;
  SystemError close();
  bool is_open() const;

 private:
  std::intptr_t handle_ = -1;
};

class AppendFile final : public LineDestination {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens a file for appending, creating it (owner read and write) when
  // missing and never truncating it.
  SystemError open(const char* path);
  SystemError last_byte(int& byte) override;
  // One write at the file's end. If only part of it lands, that part is
  // removed again unless something else has been appended after it.
  SystemError append(std::string_view data) override;
  SystemError close();
  bool is_open() const;

 private:
  std::intptr_t handle_ = -1;
  bool readable_ = false;
  // Held from a last byte other than LF until the next append.
  bool end_locked_ = false;
};

}  // namespace figures
