// tmcdflags: every argument names a QuickTime movie, or a folder of them,
// to report and patch.
#include "tmcdflags.h"

#ifdef _WIN32
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Each movie in turn, closed before the next is opened.
void process_argument(const native_char* argument, run_tally& tally)
{
    list_movies(argument, [&tally](const movie_step& step) {
        if (step.kind == movie_step::no_movies) {
            report("no movies: %s\n", step.shown.c_str());
            tally.add({false, false, false});
            return;
        }
        std::FILE* file = nullptr;
        if (step.kind == movie_step::movie)
            file = open_movie(step.path.c_str(), step.found);
        tally.add(process_movie(file, step.shown.c_str()));
    });
}

} // namespace

#ifdef _WIN32

namespace {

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

void wait_if_console_is_ours(const run_tally& tally)
{
    if (!console_window_is_ours())
        return;
    report("%s\n", tally_line(tally).c_str());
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
    run_tally tally;
    for (int i = 1; i < argc; ++i)
        process_argument(argv[i], tally);
    wait_if_console_is_ours(tally);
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

} // namespace

int main(int argc, char** argv)
{
    if (!standard_descriptors_held())
        return 0;
    // A report no one reads any more (a pipe into head, a closed terminal)
    // must not end the batch: the write fails, and the next movie follows.
    std::signal(SIGPIPE, SIG_IGN);
    report_stream = stderr;
    run_tally tally;
    for (int i = 1; i < argc; ++i)
        process_argument(argv[i], tally);
    std::fclose(report_stream);
    return 0;
}

#endif
