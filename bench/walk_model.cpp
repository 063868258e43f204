// What the walk reads and writes in a movie, as tests/fuzz/reference_walk.h
// models it (the walk the fuzz target holds the tool to), for the benches:
//
//   walk_model MOVIE
//
// prints one JSON object:
//   length     the movie's length in bytes
//   headers    the atom headers the walk read whole and acted on
//   spans      [start, end) of the bytes the walk's fields come from, in
//              order, each run of fields that touch or overlap made one
//   entries    where the flags of every timecode entry the walk met lie
//   rewritten  the flags fields the tool writes: those not 0 and not
//              drop-frame alone, when all of the field is the entry's
// The movie is mapped privately and never written: a movie of 1 TiB with
// holes costs only the pages the walk touches.
#include "reference_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using span = std::pair<std::uint64_t, std::uint64_t>;

std::vector<span> spans_of(const std::vector<reference::walk::field>& fields)
{
    std::vector<span> in;
    in.reserve(fields.size());
    for (const auto& f : fields)
        in.emplace_back(f.start, f.start + f.length);
    std::sort(in.begin(), in.end());
    std::vector<span> out;
    for (const span& s : in) {
        if (!out.empty() && s.first <= out.back().second)
            out.back().second = std::max(out.back().second, s.second);
        else
            out.push_back(s);
    }
    return out;
}

void print_list(const char* name, const std::vector<std::int64_t>& values)
{
    std::printf(",\n \"%s\": [", name);
    for (std::size_t i = 0; i < values.size(); ++i)
        std::printf("%s%lld", i ? ", " : "", static_cast<long long>(values[i]));
    std::printf("]");
}

int fail(const char* path, const char* what)
{
    std::fprintf(stderr, "walk_model: %s: %s: %s\n", path, what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: walk_model MOVIE\n");
        return 2;
    }
    const char* path = argv[1];
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return fail(path, "open");
    auto length = static_cast<std::uint64_t>(st.st_size);
    if (length > SIZE_MAX) {
        errno = EFBIG;
        return fail(path, "map");
    }
    auto size = static_cast<std::size_t>(length);
    // Writable, but private: the walk patches its own copy of the pages it
    // writes, as it does the bytes of a vector.
    void* data = nullptr;
    if (size > 0) {
        data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
        if (data == MAP_FAILED)
            return fail(path, "map");
    }
    reference::walk walk(reference::held_bytes(static_cast<unsigned char*>(data), size), true, length);
    walk.run();

    std::printf("{\"length\": %llu,\n \"headers\": %lld,\n \"spans\": [",
                static_cast<unsigned long long>(length), static_cast<long long>(walk.headers()));
    std::vector<span> spans = spans_of(walk.fields());
    for (std::size_t i = 0; i < spans.size(); ++i)
        std::printf("%s[%llu, %llu]", i ? ", " : "", static_cast<unsigned long long>(spans[i].first),
                    static_cast<unsigned long long>(spans[i].second));
    std::printf("]");
    print_list("entries", walk.entries());
    print_list("rewritten", walk.rewritten());
    std::printf("}\n");
    if (data != nullptr)
        munmap(data, size);
    close(fd);
    return std::ferror(stdout) ? 1 : 0;
}
