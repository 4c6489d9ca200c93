// Feeds arbitrary group bytes, an arbitrary old list end and an arbitrary
// read chunking through copy_lines and compares every append with a plain
// model of the text rules. Any divergence aborts with a description.
//
// Input layout: byte 0 picks the old list, bytes 1-3 are the sizes of
// successive reads (0: a whole block), the rest is the group file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "copy_lines.h"
#include "memory_list.h"
#include "text_model.h"

namespace {

constexpr std::size_t kHeaderSize = 4;
using text_model::kPiece;
using text_model::model_lines;

using namespace std::string_view_literals;

// Empty, ended by LF, and ended by every other kind of byte.
constexpr std::array kOldLists = {
    ""sv,
    "\n"sv,
    "entry\r\n"sv,
    "entry\r"sv,
    "entry"sv,
    "entry\x1a"sv,
    "entr\xe9"sv,
    "entry\0"sv,
    "entry\r\n\x1a"sv,
    "\x1a"sv,
    "entry\x1a\x1a\x1a"sv,
    "\x1a\x1a"sv,
    "en\x1atry\r\n\x1a\x1a"sv,
};

class ChunkedSource final : public figures::ByteSource {
 public:
  ChunkedSource(std::string_view bytes, std::array<std::size_t, 3> chunks) : bytes_(bytes), chunks_(chunks) {}

  figures::SystemError read(std::span<char> into, std::size_t& got) override {
    if (ended_) read_after_end = true;
    got = std::min({into.size(), chunks_[reads_++ % chunks_.size()], bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, got, into.data());
    // Past the first Ctrl-Z or at the end, the core has no reason to read on.
    ended_ = got == 0 || bytes_.substr(at_, got).find('\x1a') != std::string_view::npos;
    at_ += got;
    return {};
  }

  bool read_after_end = false;

 private:
  std::string_view bytes_;
  std::array<std::size_t, 3> chunks_;
  std::size_t at_ = 0, reads_ = 0;
  bool ended_ = false;
};

// The list in memory, through the core's own decisions about its old end;
// every append recorded.
class RecordingList final : public MemoryList {
 public:
  using MemoryList::MemoryList;

  figures::SystemError append(std::string_view data, std::size_t& landed) override {
    appends.emplace_back(data);
    return MemoryList::append(data, landed);
  }

  std::vector<std::string> appends;
};

std::string shown(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < 80; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += "\"";
  if (bytes.size() > 80) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

struct Run {
  std::string_view old_list;
  std::array<std::size_t, 3> chunks;
  std::string_view group;
};

[[noreturn]] void diverged(const Run& run, const std::string& what) {
  std::fprintf(stderr, "copy_lines diverged: %s\n  old list: %s\n  read sizes: %zu %zu %zu (cycled)\n  group: %s\n",
               what.c_str(), shown(run.old_list).c_str(), run.chunks[0], run.chunks[1], run.chunks[2],
               shown(run.group).c_str());
  std::abort();
}

// Checked without the model: each append is one line, framed as the list
// needs it.
void check_framing(const Run& run, const std::vector<std::string>& appends) {
  for (std::size_t i = 0; i < appends.size(); ++i) {
    std::string_view line = appends[i];
    if (i == 0 && line.starts_with("\r\n") && line.size() >= 4) line.remove_prefix(2);
    std::string where = "append " + std::to_string(i) + " " + shown(appends[i]) + ": ";
    if (!line.ends_with("\r\n")) diverged(run, where + "does not end with CR LF");
    line.remove_suffix(2);
    if (line.size() > kPiece) diverged(run, where + "longer than one piece");
    if (line.find_first_of(std::string_view("\r\n\x1a", 3)) != std::string_view::npos) {
      diverged(run, where + "holds CR, LF or Ctrl-Z inside the line");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  Run run;
  run.old_list = kOldLists[data[0] % kOldLists.size()];
  for (std::size_t i = 0; i < run.chunks.size(); ++i) {
    run.chunks[i] = data[1 + i] == 0 ? figures::kReadBlockSize : data[1 + i];
  }
  run.group = {reinterpret_cast<const char*>(data) + kHeaderSize, size - kHeaderSize};

  ChunkedSource source(run.group, run.chunks);
  RecordingList list{std::string(run.old_list)};
  figures::CopyResult result = figures::copy_lines(source, list, list);

  if (result.failed != figures::CopyResult::Failed::nothing) diverged(run, "reported a failure");
  if (source.read_after_end) diverged(run, "read on after the end or the first Ctrl-Z");
  check_framing(run, list.appends);

  std::vector<std::string> lines = model_lines(run.group);
  // The trailing run of Ctrl-Z goes before anything is added; the end
  // before it counts.
  std::string_view old_end = run.old_list;
  while (!lines.empty() && old_end.ends_with('\x1a')) old_end.remove_suffix(1);
  bool separate = !lines.empty() && !old_end.empty() && old_end.back() != '\n';
  if (list.appends.size() != lines.size()) {
    diverged(run,
             std::to_string(list.appends.size()) + " appends, model has " + std::to_string(lines.size()) + " lines");
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string expected = (i == 0 && separate ? "\r\n" : "") + lines[i] + "\r\n";
    const std::string& got = list.appends[i];
    if (got != expected) {
      auto at = static_cast<std::size_t>(std::ranges::mismatch(got, expected).in1 - got.begin());
      diverged(run, "append " + std::to_string(i) + " differs from byte " + std::to_string(at) + ": " +
                        shown(std::string_view(got).substr(at)) + ", model has " +
                        shown(std::string_view(expected).substr(at)));
    }
  }
  std::string whole(old_end);
  for (const std::string& append : list.appends) whole += append;
  if (list.contents != whole) diverged(run, "the list became " + shown(list.contents));
  return 0;
}
