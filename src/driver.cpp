// tmcdflags: every argument names a QuickTime movie to report and patch.
#include "tmcdflags.h"

std::FILE* movie_file = nullptr;
std::FILE* report_stream = nullptr;

std::int64_t file_length(std::FILE* stream)
{
    stream_seek(stream, 0, SEEK_END);
    std::int64_t length = stream_tell(stream);
    stream_seek(stream, 0, SEEK_SET);
    return length;
}

namespace {

// shown is the argument as it goes into the report.
void process_file(std::FILE* file, const char* shown)
{
    if (file == nullptr) {
        std::fprintf(report_stream, "cannot open: %s\n", shown);
        return;
    }
    movie_file = file;
    std::int64_t length = file_length(file);
    std::fprintf(report_stream, "open: %s\n", shown);
    walk_atoms(length);
    std::fclose(file);
    movie_file = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    report_stream = stderr;
    for (int i = 1; i < argc; ++i)
        process_file(std::fopen(argv[i], "r+b"), argv[i]);
    std::fclose(report_stream);
    return 0;
}
