#pragma once

// The letters of the fault shim's log (FIGURES_FAULT_LOG, tests/fault_shim.cpp):
// one a call on the list, in the order the calls were made. Written by the
// shim, read by the chaos run's verdict.

namespace shim_log {

// First, once the loader is done and the program starts.
inline constexpr char kStarted = '+';
inline constexpr char kOpen = 'o';
// An open that may create the list (O_CREAT).
inline constexpr char kOpenMayCreate = 'n';
inline constexpr char kWrite = 'w';
// A write that failed or landed short.
inline constexpr char kWriteCut = 'x';
// A flush of the list (fdatasync or fsync) that worked, or failed.
inline constexpr char kFlush = 'S';
inline constexpr char kFlushFailed = 's';
inline constexpr char kClose = 'c';
inline constexpr char kCloseFailed = 'k';
// An fsync of a folder that worked, or failed.
inline constexpr char kFolderFlush = 'D';
inline constexpr char kFolderFlushFailed = 'd';

}  // namespace shim_log
