// Appends the group file to the list as it is, in 64 KiB blocks: the same
// bytes moved without a write per line, to show what that rule costs.
// Started in the pack's Installer folder, like the program.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

char block[64 * 1024];

}  // namespace

int main() {
  int in = ::open("group19_figures.txt", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::perror("group19_figures.txt");
    return 1;
  }
  int out = ::open("../figure_list.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (out < 0) {
    std::perror("../figure_list.txt");
    return 1;
  }
  for (;;) {
    ssize_t got = ::read(in, block, sizeof block);
    if (got < 0) {
      std::perror("group19_figures.txt");
      return 1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = ::write(out, block + done, static_cast<std::size_t>(got - done));
      if (n <= 0) {
        std::perror("../figure_list.txt");
        return 1;
      }
      done += n;
    }
  }
  return ::close(out) == 0 ? 0 : 1;
}
