// The Windows calls that reach a movie's storage, made through one table.
// A test build of the exe puts calls of its own in their place, which fail
// where and as a test asks (tests/windows/fault_seam.cpp), as SQLite's
// tests fail each system call through its table of them; every other
// build calls the system's.
#ifndef TMCDFLAGS_WIN32_CALLS_H
#define TMCDFLAGS_WIN32_CALLS_H

#include <cstdio>
#include <windows.h>

struct win32_calls {
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
    decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
    decltype(&::ReadFile) ReadFile;
    decltype(&::WriteFile) WriteFile;
    decltype(&::FlushFileBuffers) FlushFileBuffers;
    // The close of a movie's stream, whose handle the C runtime closes.
    int (*fclose)(std::FILE*);
};

win32_calls& win32();

#endif
