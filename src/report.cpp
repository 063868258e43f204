// The report: every line the tool prints.
#include "system.h"
#include "tmcdflags.h"

#include <cstdarg>
#include <string>

// Formats twice, first only to measure, so text of any length fits; an empty or failed format
// writes nothing.
void report(const char* format, ...)
{
    // Measuring uses up a copy, since a list that vsnprintf has read cannot be read again.
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        system_write_report(report_stream, text.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
}
