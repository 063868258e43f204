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

// A command, as shell words, with args after it.
inline std::string with_args(std::string command, const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        command += " " + quoted(a);
    return command;
}

// The shell command that runs the tool over args.
inline std::string tool_command(const std::vector<std::string>& args)
{
    const char* tool = std::getenv("TMCDFLAGS_TOOL");
    return with_args(tool != nullptr ? tool : quoted(TMCDFLAGS_EXE), args);
}

// The tool is the Windows exe, under Wine: names below a folder are joined
// with "\", and the tests take the cases only Windows has.
inline bool windows_tool()
{
    const char* windows = std::getenv("TMCDFLAGS_TOOL_WINDOWS");
    return windows != nullptr && std::string(windows) == "1";
}

inline int exit_status(int raw)
{
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The standard streams the tool is started with closed, as a launcher or
// daemon may start it; the others are /dev/null, and files for its output.
struct closed_streams {
    bool in = false;
    bool out = false;
    bool err = false;
};

// Under Wine, rarely, a start ends with status 1 and no output at all,
// before the exe has run: that is Wine's loader, not the tool, which always
// exits 0 and prints "open:" before it touches a file. Such a start
// changed nothing, and is made again.
constexpr int wine_starts = 3;

inline bool never_started(const tool_result& r)
{
    return r.status != 0 && r.report.empty() && r.output.empty();
}

// Runs a shell command that starts the tool (tool_command), with the
// standard streams closed that closed names.
inline tool_result run_command(std::string cmd, closed_streams closed = {})
{
    scratch_dir dir;
    cmd += closed.err ? " 2>&-" : " 2>" + dir / "err";
    cmd += closed.out ? " >&-" : " >" + dir / "out";
    cmd += closed.in ? " <&-" : " </dev/null";
    tool_result r;
    for (int starts = windows_tool() ? wine_starts : 1; starts > 0; --starts) {
        int status = exit_status(std::system(cmd.c_str()));
        r = {slurp(dir / "err"), slurp(dir / "out"), status};
        if (!never_started(r))
            break;
    }
    return r;
}

inline tool_result run_tool(const std::vector<std::string>& args, closed_streams closed = {})
{
    return run_command(tool_command(args), closed);
}

// The user that a test run by root runs the tool as, who gets only what
// the modes allow: nobody.
constexpr unsigned nobody = 65534;

// The tool run as nobody by a test that root runs: setpriv changes the
// user before the tool starts. Where the tool starts in another root
// (tests/release/in_root.cpp), which only root can make, the user changes
// there, after that work, and TMCDFLAGS_TOOL_AS_NOBODY names that command.
inline tool_result run_tool_as_nobody(const std::vector<std::string>& args)
{
    const char* as_nobody = std::getenv("TMCDFLAGS_TOOL_AS_NOBODY");
    if (as_nobody != nullptr)
        return run_command(with_args(as_nobody, args));
    return run_command("setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nobody) +
                       " --clear-groups " + tool_command(args));
}

#endif
