// Runs the walk over bytes in a temporary file and returns what it
// reported and what the file holds afterwards.
#ifndef TMCDFLAGS_WALK_HARNESS_H
#define TMCDFLAGS_WALK_HARNESS_H

#include "atom_builder.h"
#include "tmcdflags.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

struct walk_result {
    std::string report;
    builder::bytes file; // its first bytes, as many as the input had
    std::int64_t length;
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
    std::int64_t length = file_length(movie_file);
    stream_seek(movie_file, start, SEEK_SET);
    walk_atoms(length - start);
    std::fclose(movie_file);
    movie_file = nullptr;
    std::string text = read_all(report);
    std::fclose(report);
    return text;
}

// A temporary movie of input, made length bytes long with a hole when that
// is longer; returns its path.
inline std::string temporary_movie(const builder::bytes& input, std::uint64_t length = 0)
{
    char path[] = "/tmp/tmcdflags-walk-XXXXXX";
    int fd = mkstemp(path);
    std::FILE* w = fdopen(fd, "wb");
    if (!input.empty())
        std::fwrite(input.data(), 1, input.size(), w);
    std::fflush(w);
    if (length > input.size() && ftruncate(fd, static_cast<off_t>(length)) != 0)
        std::perror("ftruncate");
    std::fclose(w);
    return path;
}

inline walk_result run_walk(const builder::bytes& input, const char* mode = "r+b",
                            std::int64_t start = 0, std::uint64_t length = 0)
{
    std::string path = temporary_movie(input, length);
    walk_result r;
    r.report = walk_file(path.c_str(), mode, start);
    std::FILE* back = std::fopen(path.c_str(), "rb");
    r.length = file_length(back);
    r.file.resize(input.size());
    r.file.resize(std::fread(r.file.data(), 1, r.file.size(), back));
    std::fclose(back);
    std::remove(path.c_str());
    return r;
}

#endif
