// Test helper: holds a file open for reading, sharing it with others for
// reading only or for writing only, until told to let go.
//   hold-file FILE HELD_MARKER RELEASE_MARKER [share-read|share-write]
// Creates HELD_MARKER once the file is held, then waits (at most 30 s) for
// RELEASE_MARKER to appear.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const DWORD share = argc == 5 && std::strcmp(argv[4], "share-write") == 0 ? FILE_SHARE_WRITE : FILE_SHARE_READ;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  HANDLE held = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(held);
  for (int i = 0; i < 3000 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  CloseHandle(file);
  return 0;
}
