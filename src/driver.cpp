// tmcdflags: every argument names a QuickTime movie, or a folder of them,
// to report and patch.
#include "movie.h"
#include "movie_list.h"
#include "tmcdflags.h"

#include <utility>

namespace {

// Each movie in turn, closed before the next is opened.
void process_argument(const native_char* argument, run_tally& tally)
{
    list_movies(argument, [&tally](movie_step step) {
        std::string shown = printable(step.shown);
        if (step.kind == movie_step::no_movies) {
            report("no movies: %s\n", shown.c_str());
            tally.add({false, false, false});
            return;
        }
        tally.add(process_movie(std::move(step.file), shown.c_str()));
    });
}

// Movies dropped on the exe get a console window that closes with the
// process: it shows the count of the run and waits for a key.
void wait_if_console_is_ours(const run_tally& tally)
{
    if (!console_window_is_ours())
        return;
    report("%s\n", tally_line(tally).c_str());
    report("Press any key to close this window.");
    wait_for_key();
}

} // namespace

int TMCDFLAGS_ENTRY(int argc, native_char** argv)
{
    system_start();
    report_stream = stderr;
    run_tally tally;
    for (int i = 1; i < argc; ++i)
        process_argument(argv[i], tally);
    wait_if_console_is_ours(tally);
    std::fclose(report_stream);
    return 0;
}
