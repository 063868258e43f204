// Runs the walk over bytes in a temporary file and returns what it
// reported and what the file holds afterwards.
#ifndef TMCDFLAGS_WALK_HARNESS_H
#define TMCDFLAGS_WALK_HARNESS_H

#include "atom_builder.h"
#include "system.h"
#include "tmcdflags.h"
#include "scratch_files.h"

#include <cstdio>
#include <string>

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

// Walks an open movie from start to its end and returns the report.
inline std::string walk_stream(std::FILE* movie, std::int64_t start = 0)
{
    std::FILE* report = std::tmpfile();
    report_stream = report;
    movie_file = movie;
    std::int64_t length = file_length(movie);
    stream_seek(movie, start, SEEK_SET);
    walk_atoms(length - start);
    movie_file = nullptr;
    report_stream = nullptr;
    std::string text = read_all(report);
    std::fclose(report);
    return text;
}

// Walks the file at path from start to its end and returns the report;
// mode "rb" gives a stream that cannot be written.
inline std::string walk_file(const char* path, const char* mode = "r+b", std::int64_t start = 0)
{
    std::FILE* movie = std::fopen(path, mode);
    std::string text = walk_stream(movie, start);
    std::fclose(movie);
    return text;
}

// The walk over input as a movie file, length bytes long with a hole when
// that is longer than input.
inline walk_result run_walk(const builder::bytes& input, const char* mode = "r+b",
                            std::int64_t start = 0, std::uint64_t length = 0)
{
    scratch_dir dir;
    std::string path = dir / "movie.mov";
    spit(path, input, length);
    walk_result r;
    r.report = walk_file(path.c_str(), mode, start);
    auto [head, file_length] = slurp_head(path, input.size());
    r.file.assign(head.begin(), head.end());
    r.length = static_cast<std::int64_t>(file_length);
    return r;
}

#endif
