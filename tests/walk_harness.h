// Runs the walk over bytes in a temporary file and returns what it
// reported and what the file holds afterwards.
#ifndef TMCDFLAGS_WALK_HARNESS_H
#define TMCDFLAGS_WALK_HARNESS_H

#include "atom_builder.h"
#include "tmcdflags.h"

#include <cstdio>
#include <cstdlib>
#include <string>

struct walk_result {
    std::string report;
    builder::bytes file;
};

inline std::string read_all(std::FILE* f)
{
    std::string out;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Walks the file at path from start to its end and returns the report;
// mode "rb" gives a stream that cannot be written.
inline std::string walk_file(const char* path, const char* mode = "r+b", std::int64_t start = 0)
{
    std::FILE* report = std::tmpfile();
    report_stream = report;
    movie_file = std::fopen(path, mode);
    stream_seek(movie_file, 0, SEEK_END);
    std::int64_t length = stream_tell(movie_file);
    stream_seek(movie_file, start, SEEK_SET);
    walk_atoms(length - start);
    std::fclose(movie_file);
    movie_file = nullptr;
    std::string text = read_all(report);
    std::fclose(report);
    return text;
}

inline walk_result run_walk(const builder::bytes& input, const char* mode = "r+b",
                            std::int64_t start = 0)
{
    char path[] = "/tmp/tmcdflags-walk-XXXXXX";
    std::FILE* w = fdopen(mkstemp(path), "wb");
    if (!input.empty())
        std::fwrite(input.data(), 1, input.size(), w);
    std::fclose(w);

    walk_result r;
    r.report = walk_file(path, mode, start);
    std::FILE* back = std::fopen(path, "rb");
    std::string content = read_all(back);
    std::fclose(back);
    std::remove(path);
    r.file.assign(content.begin(), content.end());
    return r;
}

#endif
