// Test helper: holds a file open, letting others read it but not write it,
// until told to let go.
//   hold-file FILE HELD_MARKER RELEASE_MARKER
// Creates HELD_MARKER once the file is held, then waits (at most 30 s) for
// RELEASE_MARKER to appear.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  HANDLE held = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(held);
  for (int i = 0; i < 3000 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  CloseHandle(file);
  return 0;
}
