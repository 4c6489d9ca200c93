// Inputs far larger than any buffer of the program, under a memory limit
// that holding them would break.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher.h"
#include "text_model.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;

// Reads a file front to back in blocks: outputs of hundreds of MiB are
// compared without holding them.
class FileStream {
 public:
  explicit FileStream(const fs::path& path) : in_(path, std::ios::binary), buffer_(1 << 20) {
    if (!in_) throw std::runtime_error("cannot read " + path.string());
  }

  // Whether the file's next bytes are exactly these.
  bool next_is(std::string_view expected) {
    while (!expected.empty()) {
      if (at_ == size_ && !refill()) return false;
      std::size_t n = std::min(expected.size(), size_ - at_);
      if (std::memcmp(buffer_.data() + at_, expected.data(), n) != 0) return false;
      at_ += n;
      offset_ += n;
      expected.remove_prefix(n);
    }
    return true;
  }

  bool at_end() { return at_ == size_ && !refill(); }
  std::uint64_t offset() const { return offset_; }

 private:
  bool refill() {
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    size_ = static_cast<std::size_t>(in_.gcount());
    at_ = 0;
    return size_ > 0;
  }

  std::ifstream in_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, size_ = 0;
  std::uint64_t offset_ = 0;
};

class BigInput : public testing::Test {
 protected:
  void SetUp() override {
    const char* skip = std::getenv("APPEND_FIGURES_SKIP_BIG_INPUTS");
    if (skip && *skip && std::string(skip) != "0") {
      GTEST_SKIP() << "APPEND_FIGURES_SKIP_BIG_INPUTS is set";
    }
  }

  // Holding the input in memory must fail; sanitizers reserve far more
  // address space than this, so they run without the limit.
  static Launch bounded_memory() {
    Launch how;
    if (!kSanitized) how.address_space_limit = 128u << 20;
    return how;
  }

  Pack pack;
};

TEST_F(BigInput, LineOfHundredsOfMebibytes) {
  constexpr std::uint64_t kSize = 300ull << 20;
  using text_model::kPiece;
  // Every byte but LF, CR and Ctrl-Z, in a cycle of 253: each piece starts
  // elsewhere in it, so a misplaced piece shows.
  std::string cycle;
  for (int b = 0; b < 256; ++b)
    if (b != '\n' && b != '\r' && b != 26) cycle += static_cast<char>(b);
  const std::uint64_t period = cycle.size();
  std::string tiled;
  while (tiled.size() < (1u << 20) - period) tiled += cycle;
  {
    std::ofstream out(pack.group(), std::ios::binary);
    for (std::uint64_t left = kSize; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, tiled.size()));
      out.write(tiled.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    ASSERT_TRUE(out.flush());
  }
  write_file(pack.list(), "old");

  expect_success(run(pack, bounded_memory()));

  const std::uint64_t pieces = (kSize + kPiece - 1) / kPiece;
  EXPECT_EQ(fs::file_size(pack.list()), 3 + 2 + kSize + 2 * pieces);
  FileStream list(pack.list());
  ASSERT_TRUE(list.next_is("old\r\n"));
  for (std::uint64_t k = 0; k < pieces; ++k) {
    const std::uint64_t start = k * kPiece;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kSize - start));
    const std::string_view piece(tiled.data() + start % period, length);
    ASSERT_TRUE(list.next_is(piece) && list.next_is("\r\n")) << "piece " << k << ", near byte " << list.offset();
  }
  EXPECT_TRUE(list.at_end());
}

TEST_F(BigInput, MillionsOfShortLines) {
  constexpr int kLines = 2'000'000;
  std::string group, expected = "old\r\n";
  for (int i = 0; i < kLines; ++i) {
    // Every thousandth line is empty; line ends alternate between LF and CR LF.
    const std::string text = i % 1000 == 999 ? "" : "figure " + std::to_string(i);
    group += text + (i % 2 ? "\r\n" : "\n");
    expected += text + "\r\n";
  }
  group += "last without LF";
  expected += "last without LF\r\n";
  write_file(pack.group(), group);
  write_file(pack.list(), "old");

  expect_success(run(pack, bounded_memory()));

  FileStream list(pack.list());
  EXPECT_TRUE(list.next_is(expected)) << "first difference near byte " << list.offset();
  EXPECT_TRUE(list.at_end());
}

}  // namespace
