// Runs the built program as a user does and collects what it printed.
#ifndef TMCDFLAGS_TOOL_RUN_H
#define TMCDFLAGS_TOOL_RUN_H

#include "atom_builder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

struct tool_result {
    std::string report; // standard error
    std::string output; // standard output
    int status;
};

inline std::string quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// length, when longer than content, makes the rest of the file a hole.
inline void spit(const std::string& path, const builder::bytes& content, std::uint64_t length = 0)
{
    spit(path, std::string(content.begin(), content.end()));
    if (length > content.size() && truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        std::perror(path.c_str());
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

// A fresh directory for one test's files, removed with all it holds.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char dir[] = "/tmp/tmcdflags-tool-XXXXXX";
        path = mkdtemp(dir);
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline tool_result run_tool(const std::vector<std::string>& args)
{
    const char* tool = std::getenv("TMCDFLAGS_TOOL");
    std::string cmd = tool != nullptr ? tool : quoted(TMCDFLAGS_EXE);
    for (const std::string& a : args)
        cmd += " " + quoted(a);
    scratch_dir dir;
    cmd += " 2>" + dir / "err" + " >" + dir / "out" + " </dev/null";
    int raw = std::system(cmd.c_str());
    return {slurp(dir / "err"), slurp(dir / "out"), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

#endif
