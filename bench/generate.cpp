// Writes a benchmark group file and, beside it, the figure list the program
// must append for it. The list is worked out here from the lines as they are
// generated, never by running the program, so comparing against it means
// something.
//
//   bench-generate short    COUNT GROUP_FILE EXPECTED_LIST  COUNT lines of 0 to 120 characters, CR LF ends
//   bench-generate long     COUNT GROUP_FILE EXPECTED_LIST  COUNT lines of 300 to 1,000 characters, CR LF ends
//   bench-generate one-line COUNT GROUP_FILE EXPECTED_LIST  one line of COUNT characters, no line end
//
// The output depends on the arguments only: the generator is seeded with a
// constant and uses no library distribution (their results vary by library).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kPieceLength = 254;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .";
static_assert(sizeof kAlphabet - 1 == 64);

// splitmix64: tiny, and the same numbers on every platform.
class Random {
 public:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 19;
};

class Output {
 public:
  explicit Output(const char* path) : path_(path), file_(std::fopen(path, "wb")) {
    if (!file_) fail();
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Output() {
    if (file_) std::fclose(file_);
  }
  void put(const char* bytes, std::size_t count) {
    if (std::fwrite(bytes, 1, count, file_) != count) fail();
  }
  void close() {
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) fail();
  }

 private:
  [[noreturn]] void fail() {
    std::perror(path_);
    std::exit(1);
  }
  const char* path_;
  std::FILE* file_;
};

// Writes one line of the group file and its pieces in the list, streaming so
// that a line of any length takes constant memory.
void line(Random& random, std::size_t length, bool with_line_end, Output& group, Output& expected) {
  char piece[kPieceLength + 2];
  if (length == 0) expected.put("\r\n", 2);
  while (length > 0) {
    std::size_t count = length < kPieceLength ? length : kPieceLength;
    for (std::size_t i = 0; i < count; i += 10) {
      std::uint64_t bits = random.next();
      for (std::size_t j = i; j < count && j < i + 10; ++j, bits >>= 6) piece[j] = kAlphabet[bits & 63];
    }
    group.put(piece, count);
    std::memcpy(piece + count, "\r\n", 2);
    expected.put(piece, count + 2);
    length -= count;
  }
  if (with_line_end) group.put("\r\n", 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench-generate short|long|one-line COUNT GROUP_FILE EXPECTED_LIST\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  Random random;
  Output group(argv[3]);
  Output expected(argv[4]);

  if (kind == "short") {
    for (std::size_t i = 0; i < count; ++i) line(random, random.below(121), true, group, expected);
  } else if (kind == "long") {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t length = 300 + random.below(701);
      // Some lines fill their last piece exactly: they must not gain an
      // empty line.
      if (i % 64 == 63) length = kPieceLength * (2 + i / 64 % 2);
      line(random, length, true, group, expected);
    }
  } else if (kind == "one-line") {
    line(random, count, false, group, expected);
  } else {
    std::fprintf(stderr, "bench-generate: unknown kind: %s\n", argv[1]);
    return 2;
  }
  group.close();
  expected.close();
  return 0;
}
