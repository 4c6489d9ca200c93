#pragma once

#include <string>
#include <string_view>

#include "copy_lines.h"
#include "process.h"
#include "system_error.h"

// The two files the program touches, one implementation per platform.
// Neither is locked: other programs may read and write both during a run.
namespace figures {

// An open file as the system knows it.
#ifdef _WIN32
using NativeFile = void*;  // HANDLE
#else
using NativeFile = int;  // file descriptor
#endif
// What a closed file holds: INVALID_HANDLE_VALUE or -1.
extern const NativeFile kNoFile;

class AppendFile;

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
  friend bool same_file(const InputFile& group, const AppendFile& list);
  NativeFile file_ = kNoFile;
  // A FIFO or device, waited for before each read (POSIX).
  bool waits_ = false;
};

class AppendFile final : public LineDestination {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens a file for appending, creating it (owner read and write) when
  // missing and never truncating it. Only a regular file is opened for
  // reading too; anything else (a FIFO, a device) for writing only.
  SystemError open(const char* path);
  SystemError look_at_end(ListEnd& end) override;
  SystemError drop_end_mark() override;
  // An advisory lock that readers and other writers of the list never meet.
  EndHold try_hold_end() override;
  void release_end() override;
  bool appends_need_hold() override;
  std::chrono::milliseconds now() override;
  bool pause() override;
  // One write at the file's end. If only part of it lands, that part is
  // removed again unless something else has been appended after it.
  SystemError append(std::string_view data) override;
  // Where part of a failed append stayed in the list, if it did.
  enum class PartialLine { none, at_end, before_other_data };
  PartialLine partial_line() const { return partial_line_; }
  // Whether a trailing Ctrl-Z could not be taken off, so nothing was added.
  bool end_mark_kept() const { return end_mark_kept_; }
  // Once the last line is written: puts what this run appended on the disk,
  // and a list this run created into its folder for good, whether or not
  // anything was appended, so that a power loss keeps them. Flushes no data
  // when nothing was appended, or when the list is no regular file.
  SystemError sync();
  SystemError close();
  bool is_open() const;

 private:
  friend bool same_file(const InputFile& group, const AppendFile& list);
  NativeFile file_ = kNoFile;
  bool readable_ = false;
  bool appended_ = false;
  PartialLine partial_line_ = PartialLine::none;
  bool end_mark_kept_ = false;
  // A FIFO or device, waited for before each write (POSIX).
  bool waits_ = false;
  // The folder that holds the name of a list this run created, open from
  // the list's open to its flush (POSIX; NTFS journals the name).
  NativeFile new_folder_ = kNoFile;
};

// Whether the two open files are one and the same file (through a link, say),
// so that appending what is read would never end.
bool same_file(const InputFile& group, const AppendFile& list);

}  // namespace figures
