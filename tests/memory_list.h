#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "list_file.h"

// The figure list in memory, for the core's tests and its fuzz target, with
// a clock of its own that moves only when paused. Each call may be
// overridden to have the list change, fail or hold its lock as a case needs.
class MemoryList : public figures::ListFile, public figures::RunClock {
 public:
  explicit MemoryList(std::string old = "") : contents(std::move(old)) {}

  figures::SystemError size(std::optional<unsigned long long>& size) override {
    size = contents.size();
    return {};
  }
  bool readable() override { return true; }
  figures::SystemError read_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
    got = offset >= contents.size() ? 0 : std::min<std::size_t>(into.size(), contents.size() - offset);
    std::copy_n(contents.data() + std::min<std::size_t>(offset, contents.size()), got, into.data());
    return {};
  }
  figures::SystemError cut(unsigned long long size) override {
    contents.resize(size);
    return {};
  }
  figures::SystemError append(std::string_view data, std::size_t& landed) override {
    contents.append(data);
    end = contents.size();
    landed = data.size();
    return {};
  }
  figures::SystemError append_end(unsigned long long& at) override {
    at = end;
    return {};
  }
  figures::SystemError short_append_reason(unsigned long long) override { return {ENOSPC}; }
  figures::EndLock try_lock_end() override { return figures::EndLock::held; }
  void unlock_end() override {}
  unsigned long page_size() override { return 4096; }
  figures::SystemError still_named(bool& same) override {
    same = !named;
    return {};
  }
  figures::SystemError read_named_at(std::span<char> into, unsigned long long offset, std::size_t& got) override {
    if (!named) return read_at(into, offset, got);
    got = offset >= named->size() ? 0 : std::min<std::size_t>(into.size(), named->size() - offset);
    std::copy_n(named->data() + std::min<std::size_t>(offset, named->size()), got, into.data());
    return {};
  }

  std::chrono::milliseconds now() override { return clock; }
  bool pause() override {
    clock += std::chrono::milliseconds{1};
    return true;
  }
  bool stopping() override { return false; }

  std::string contents;
  // What the list's path names once another program put a file of its own
  // there; empty where it names none.
  std::optional<std::string> named;
  // Where our last append ended.
  unsigned long long end = 0;
  std::chrono::milliseconds clock{0};
};
