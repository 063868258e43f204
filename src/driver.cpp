// tmcdflags: every argument names a QuickTime movie to report and patch.
#include "tmcdflags.h"

#ifdef _WIN32
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>
#endif

namespace {

// shown is the argument as it goes into the report.
void process_file(std::FILE* file, const char* shown)
{
    if (file == nullptr) {
        report("cannot open: %s\n", shown);
        return;
    }
    // The reader keeps a window of its own: a stdio buffer under it would
    // copy the same bytes twice, and its seek to the end to take the
    // length would read the last block of the file for nothing.
    std::setvbuf(file, nullptr, _IONBF, 0);
    movie_file = file;
    std::int64_t length = file_length(file);
    report("open: %s\n", shown);
    walk_atoms(length);
    std::fclose(file);
    movie_file = nullptr;
}

} // namespace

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

// Movies dropped on the exe in Explorer get a console window of their own,
// which closes with the process: keep it open until the report has been
// read. Only a person at that window can answer, so the tool waits only
// when its input and its report are both that console, the console has a
// window, and no other process shares it. A shell, a script's
// pseudo-terminal, a hidden console, a file or a pipe never waits.
bool console_window_is_ours()
{
    DWORD mode;
    DWORD processes[2];
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0 &&
           GetConsoleWindow() != nullptr && GetConsoleProcessList(processes, 2) == 1;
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
        process_file(_wfopen(argv[i], L"r+b"), to_utf8(argv[i]).c_str());
    wait_if_console_is_ours();
    std::fclose(report_stream);
    return 0;
}

#else

int main(int argc, char** argv)
{
    report_stream = stderr;
    for (int i = 1; i < argc; ++i)
        process_file(std::fopen(argv[i], "r+b"), argv[i]);
    std::fclose(report_stream);
    return 0;
}

#endif
