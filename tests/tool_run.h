// Runs the built program as a user does and collects what it printed.
#ifndef TMCDFLAGS_TOOL_RUN_H
#define TMCDFLAGS_TOOL_RUN_H

#include "scratch_files.h"

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>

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
