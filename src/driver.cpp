// tmcdflags: every argument names a QuickTime movie to report and patch.
#include "tmcdflags.h"

#ifdef _WIN32
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

// The report is made of bytes, and names go into it as UTF-8.
std::string to_utf8(const wchar_t* name)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, &utf8[0], size, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

// Real Windows refuses to open a read-only file for writing, but not every
// system that runs the exe does (Wine as root): the attribute is the
// owner's word that the file is not to be changed.
std::FILE* open_movie(const wchar_t* name)
{
    std::FILE* file = _wfopen(name, L"r+b");
    if (file == nullptr)
        return nullptr;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// A program that starts the exe hidden (Start-Process -WindowStyle Hidden,
// WshShell.Run with 0) gives it a console window no one can see. Without
// STARTF_USESHOWWINDOW, wShowWindow is 0 as well, which is SW_HIDE.
bool started_hidden()
{
    STARTUPINFOW info;
    GetStartupInfoW(&info);
    return (info.dwFlags & STARTF_USESHOWWINDOW) != 0 && info.wShowWindow == SW_HIDE;
}

// Movies dropped on the exe in Explorer get a console window of their own,
// which closes with the process: keep it open until the report has been
// read. Only a person at that window can answer, so the tool waits only
// when its input and its report are both that console, the console has a
// window that was not started hidden, and no other process shares it. A
// shell, a script's pseudo-terminal, a hidden console, a file or a pipe
// never waits.
bool console_window_is_ours()
{
    DWORD mode;
    DWORD processes[2];
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0 &&
           GetConsoleWindow() != nullptr && !started_hidden() &&
           GetConsoleProcessList(processes, 2) == 1;
}

void wait_if_console_is_ours()
{
    if (!console_window_is_ours())
        return;
    report("Press any key to close this window.");
    _getwch();
}

} // namespace

// wmain: the narrow command line holds names in the ANSI code page, where
// a character outside it is lost before the program ever sees it.
int wmain(int argc, wchar_t** argv)
{
    // LF line ends, as everywhere else: the report is the same bytes on every
    // system, and consoles break lines at LF alone.
    _setmode(_fileno(stderr), _O_BINARY);
    report_stream = stderr;
    for (int i = 1; i < argc; ++i)
        process_movie(open_movie(argv[i]), to_utf8(argv[i]).c_str());
    wait_if_console_is_ours();
    std::fclose(report_stream);
    return 0;
}

#else

namespace {

// A launcher or daemon may start the tool with standard input, output or
// error closed. The first movie opened would then take that descriptor, and
// the report would be written into the movie. Each closed one is held on
// /dev/null first; false when even that cannot be done.
bool standard_descriptors_held()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as the lower ones are open.
        int held = open("/dev/null", O_RDWR);
        if (held != fd) {
            if (held >= 0)
                close(held);
            return false;
        }
    }
    return true;
}

// A file whose mode has no write bit at all is one its owner protected, a
// camera original most often; root may open it for writing all the same.
std::FILE* open_movie(const char* name)
{
    std::FILE* file = std::fopen(name, "r+b");
    if (file == nullptr)
        return nullptr;
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

} // namespace

int main(int argc, char** argv)
{
    if (!standard_descriptors_held())
        return 0;
    // A report no one reads any more (a pipe into head, a closed terminal)
    // must not end the batch: the write fails, and the next movie follows.
    std::signal(SIGPIPE, SIG_IGN);
    report_stream = stderr;
    for (int i = 1; i < argc; ++i)
        process_movie(open_movie(argv[i]), argv[i]);
    std::fclose(report_stream);
    return 0;
}

#endif
