// Test helper: holds a file open for reading, sharing it with others for
// reading only or for writing only, or sharing it fully while holding the
// byte our runs lock to agree on the list's end, until told to let go.
//   hold-file FILE HELD_MARKER RELEASE_MARKER [share-read|share-write|lock-end]
// Creates HELD_MARKER once the file is held, then waits (at most 120 s) for
// RELEASE_MARKER to appear.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const char* mode = argc == 5 ? argv[4] : "share-read";
  const bool lock_end = std::strcmp(mode, "lock-end") == 0;
  const DWORD share = lock_end                                ? FILE_SHARE_READ | FILE_SHARE_WRITE
                      : std::strcmp(mode, "share-write") == 0 ? FILE_SHARE_WRITE
                                                              : FILE_SHARE_READ;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  if (lock_end) {
    // The byte the program locks, far past any real end of the list.
    OVERLAPPED at{};
    at.OffsetHigh = 1u << 30;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 5;
  }
  HANDLE held = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(held);
  for (int i = 0; i < 12000 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  CloseHandle(file);
  return 0;
}
