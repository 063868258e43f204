// Test files: a scratch directory per test, and movies written and read
// back whole or, when sparse, by their first bytes.
#ifndef TMCDFLAGS_SCRATCH_FILES_H
#define TMCDFLAGS_SCRATCH_FILES_H

#include "atom_builder.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <unistd.h>

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The test movies reach past 4 GiB; a 32-bit off_t would cut their lengths.
static_assert(sizeof(off_t) == 8, "build the tests with _FILE_OFFSET_BITS=64");

// length, when longer than content, makes the rest of the file a hole.
inline void spit(const std::string& path, const builder::bytes& content, std::uint64_t length = 0)
{
    spit(path, std::string(content.begin(), content.end()));
    if (length > content.size() && truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        throw std::system_error(errno, std::generic_category(), "truncate " + path);
}

// The first n bytes of a file, and its length.
inline std::pair<std::string, std::uint64_t> slurp_head(const std::string& path, std::size_t n)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    auto length = static_cast<std::uint64_t>(in.tellg());
    std::string head(n, '\0');
    in.seekg(0);
    in.read(&head[0], static_cast<std::streamsize>(n));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return {head, length};
}

// A fresh directory for one test's files, removed with all it holds. It
// goes in /tmp, which every user reaches, and which the release tests bind
// into the roots where they run the tool.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        std::string dir = "/tmp/tmcdflags-test-XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + dir);
        path = dir;
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

#endif
