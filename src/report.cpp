// The report: every line the tool prints.
#include "tmcdflags.h"

#include <cstdarg>

#ifdef _WIN32
#include <io.h>
#include <string>
#include <windows.h>
#endif

namespace {

#ifdef _WIN32

// The console behind report_stream, or null for a file or a pipe.
HANDLE console_of_report()
{
    static std::FILE* checked = nullptr;
    static HANDLE console = nullptr;
    if (checked != report_stream) {
        checked = report_stream;
        auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(report_stream)));
        DWORD mode;
        console = GetConsoleMode(handle, &mode) ? handle : nullptr;
    }
    return console;
}

// A console shows bytes in its output code page, rarely UTF-8; switching it
// would leave the user's shell in UTF-8 when Ctrl+C cuts the run short.
// WriteConsoleW needs no code page at all.
void write_console(HANDLE console, const char* format, std::va_list args)
{
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length <= 0)
        return;
    std::string utf8(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&utf8[0], utf8.size(), format, args);
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, &text[0], units);
    DWORD written;
    WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

#endif

} // namespace

void report(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
#ifdef _WIN32
    if (HANDLE console = console_of_report())
        write_console(console, format, args);
    else
#endif
        std::vfprintf(report_stream, format, args);
    va_end(args);
}
