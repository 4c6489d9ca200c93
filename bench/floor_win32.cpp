// The least a one-write-per-line append can cost on Windows, for the
// benchmark's measure of the Windows build under Wine: the lines to append
// are already worked out and in memory, so all that is left is one WriteFile
// per line at the list's end, opened as the program opens it, and one flush
// after the last. Started in the pack's Installer folder, like the program.
//
//   bench-floor-win32 EXPECTED_LIST

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "%s: error %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-floor-win32 EXPECTED_LIST\n");
    return 2;
  }
  HANDLE in = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size{};
  if (in == INVALID_HANDLE_VALUE || !GetFileSizeEx(in, &size)) return fail(argv[1]);
  std::vector<char> lines(static_cast<std::size_t>(size.QuadPart));
  for (std::size_t got = 0; got < lines.size();) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(lines.size() - got, 1 << 30));
    if (!ReadFile(in, lines.data() + got, want, &n, nullptr) || n == 0) return fail(argv[1]);
    got += n;
  }
  CloseHandle(in);

  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE out = CreateFileA("../figure_list.txt", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return fail("../figure_list.txt");
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* next = lf ? lf + 1 : end;
    const auto length = static_cast<DWORD>(next - p);
    // At the end of the file as it is at that moment, as the program writes.
    OVERLAPPED at_end{};
    at_end.Offset = at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    // A short write would need a second call: then this is no floor at all.
    if (!WriteFile(out, p, length, &written, &at_end) || written != length) return fail("../figure_list.txt");
    p = next;
  }
  if (!lines.empty() && !FlushFileBuffers(out)) return fail("../figure_list.txt");
  return CloseHandle(out) ? 0 : 1;
}
