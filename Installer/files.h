#pragma once

#include <string>
#include <string_view>

#include "copy_lines.h"
#include "list_file.h"
#include "system_error.h"

// The two files the program touches, one implementation per platform, each
// call a system call or two. Both stay open to other programs for reading
// and writing during a run; only a byte far past the list's end is locked.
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
  // Not a regular file: a FIFO, a pipe or a device.
  bool special_ = false;
};

// The figure list.
class AppendFile final : public ListFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens a file for appending, creating it (owner read and write) when
  // missing and never truncating it. Only a regular file is opened for
  // reading too; anything else (a FIFO, a device) for writing only.
  SystemError open(const char* path);
  SystemError size(std::optional<unsigned long long>& size) override;
  bool readable() override { return readable_; }
  SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override;
  SystemError cut(unsigned long long size) override;
  SystemError append(std::string_view data, std::size_t& landed) override;
  SystemError append_end(unsigned long long& end) override;
  SystemError short_append_reason(unsigned long long end) override;
  EndLock try_lock_end() override;
  void unlock_end() override;
  unsigned long page_size() override;
  SystemError still_named(bool& same) override;
  SystemError read_named_at(std::span<char> into, unsigned long long offset, std::size_t& got) override;
  // Puts what this run changed on the disk, and the name of a list this
  // run created into its folder for good, whether or not anything was
  // appended, so that a power loss keeps them. Flushes no data when nothing
  // changed, or when the list is no regular file.
  SystemError sync();
  SystemError close();
  bool is_open() const;

 private:
  friend bool same_file(const InputFile& group, const AppendFile& list);
  SystemError open_new_folder();
  std::string path_;
  NativeFile file_ = kNoFile;
  bool readable_ = false;
  // Not a regular file: a FIFO, a pipe or a device.
  bool special_ = false;
  bool changed_ = false;
  // The folder that holds the name of a list this run created, open from
  // before the list's creation to its flush.
  NativeFile new_folder_ = kNoFile;
#ifndef _WIN32
  // The folder that held the list when it was opened, where its name is
  // looked up again at the end: the path, relative to a current folder
  // that may have moved since, could name another.
  NativeFile list_folder_ = kNoFile;
#endif
};

// Whether the two open files are one and the same file (through a link, say),
// so that appending what is read would never end.
bool same_file(const InputFile& group, const AppendFile& list);

}  // namespace figures
