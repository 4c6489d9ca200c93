// The least a one-write-per-line append can cost: the lines to append are
// already worked out and mapped in memory, so all that is left is one write
// per line at the list's end and, like the program, one flush to the disk
// after the last. Started in the pack's Installer folder, like the program.
//
//   bench-floor EXPECTED_LIST

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-floor EXPECTED_LIST\n");
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  const char* lines = nullptr;
  if (size > 0) {
    // Populated up front, so no page fault lands in the write loop.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    if (map == MAP_FAILED) {
      std::perror(argv[1]);
      return 1;
    }
    lines = static_cast<const char*>(map);
  }

  int out = ::open("../figure_list.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (out < 0) {
    std::perror("../figure_list.txt");
    return 1;
  }
  const char* p = lines;
  const char* const end = lines + size;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* next = lf ? lf + 1 : end;
    const auto length = static_cast<std::size_t>(next - p);
    // A short write would need a second call: then this is no floor at all.
    if (::write(out, p, length) != static_cast<ssize_t>(length)) {
      std::perror("../figure_list.txt");
      return 1;
    }
    p = next;
  }
  if (size > 0 && ::fdatasync(out) != 0) {
    std::perror("../figure_list.txt");
    return 1;
  }
  return ::close(out) == 0 ? 0 : 1;
}
