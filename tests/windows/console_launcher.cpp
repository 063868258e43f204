// Starts a console program in a console of its own, as Explorer does for
// files dropped on an exe, or hidden, as a script's launcher may, and tells
// whether it then waited for a key. A program that waits is answered with
// a key written into its console's input, so no case ends by a timeout.
//
//   console_launcher.exe shown|minimised|hidden|default WATCHED PROGRAM [ARGUMENT...]
//
// Reading the console means attaching to it, and while attached the
// launcher is a second process sharing it, which the program takes as a
// sign that no person is at its window. So the console is read only after
// WATCHED, a file the program writes to near the end of its work, has
// changed, and a moment more.
//
// Prints "waited" or "did not wait", then, when it waited, the lines its
// console showed, in UTF-8. Exit status 0, or 1 when the program could not
// be started or neither happened in time.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD poll_ms = 100;
// Far more than the program needs to report a few small movies under Wine.
constexpr int polls = 600;
// From the program's last write to its check of the console: a few lines
// of report, far less than this.
constexpr DWORD settle_ms = 500;
const wchar_t prompt[] = L"Press any key to close this window.";

std::string utf8(const std::wstring& text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

// A command line that CommandLineToArgvW turns back into the same words.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The lines of the console of process pid, trailing blanks cut, empty
// lines left out; empty when the console cannot be read.
std::vector<std::wstring> console_lines(DWORD pid)
{
    std::vector<std::wstring> lines;
    FreeConsole();
    if (!AttachConsole(pid))
        return lines;
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info)) {
        std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
        for (SHORT y = 0; y < info.dwSize.Y; ++y) {
            DWORD got = 0;
            ReadConsoleOutputCharacterW(out, &row[0], static_cast<DWORD>(row.size()), COORD{0, y}, &got);
            std::wstring line = row.substr(0, got);
            line.erase(line.find_last_not_of(L' ') + 1);
            if (!line.empty())
                lines.push_back(line);
        }
    }
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    FreeConsole();
    return lines;
}

// One key, pressed and released, in the console of process pid.
bool press_key(DWORD pid)
{
    FreeConsole();
    if (!AttachConsole(pid))
        return false;
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
        keys[i].EventType = KEY_EVENT;
        keys[i].Event.KeyEvent.bKeyDown = i == 0;
        keys[i].Event.KeyEvent.wRepeatCount = 1;
        keys[i].Event.KeyEvent.wVirtualKeyCode = 'X';
        keys[i].Event.KeyEvent.uChar.UnicodeChar = L'x';
    }
    DWORD written = 0;
    bool ok = in != INVALID_HANDLE_VALUE && WriteConsoleInputW(in, keys, 2, &written) && written == 2;
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    FreeConsole();
    return ok;
}

std::uint64_t last_write(const wchar_t* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data))
        return 0;
    return std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
}

bool shows_prompt(const std::vector<std::wstring>& lines)
{
    return !lines.empty() && lines.back() == prompt;
}

bool startup_for(const wchar_t* mode, STARTUPINFOW& info)
{
    info = STARTUPINFOW{};
    info.cb = sizeof info;
    WORD show;
    if (std::wcscmp(mode, L"default") == 0)
        return true;
    if (std::wcscmp(mode, L"shown") == 0)
        show = SW_SHOWNORMAL;
    else if (std::wcscmp(mode, L"minimised") == 0)
        show = SW_SHOWMINNOACTIVE;
    else if (std::wcscmp(mode, L"hidden") == 0)
        show = SW_HIDE;
    else
        return false;
    info.dwFlags = STARTF_USESHOWWINDOW;
    info.wShowWindow = show;
    return true;
}

void print_lines(const char* verdict, const std::vector<std::wstring>& lines)
{
    std::printf("%s\n", verdict);
    for (const std::wstring& line : lines)
        std::printf("%s\n", utf8(line).c_str());
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    STARTUPINFOW startup;
    if (argc < 4 || !startup_for(argv[1], startup)) {
        std::fprintf(stderr, "usage: console_launcher shown|minimised|hidden|default WATCHED PROGRAM [ARGUMENT...]\n");
        return 1;
    }
    const wchar_t* watched = argv[2];
    std::uint64_t unchanged = last_write(watched);
    std::wstring command;
    for (int i = 3; i < argc; ++i)
        command += (i > 3 ? L" " : L"") + quoted(argv[i]);
    PROCESS_INFORMATION child;
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                        nullptr, &startup, &child)) {
        std::fprintf(stderr, "console_launcher: cannot start the program (error %lu)\n", GetLastError());
        return 1;
    }
    bool settled = false;
    for (int i = 0; i < polls; ++i) {
        if (WaitForSingleObject(child.hProcess, poll_ms) == WAIT_OBJECT_0) {
            print_lines("did not wait", {});
            return 0;
        }
        if (!settled) {
            settled = last_write(watched) != unchanged;
            if (settled)
                Sleep(settle_ms);
            continue;
        }
        std::vector<std::wstring> lines = console_lines(child.dwProcessId);
        if (shows_prompt(lines) && press_key(child.dwProcessId) &&
            WaitForSingleObject(child.hProcess, poll_ms * polls) == WAIT_OBJECT_0) {
            print_lines("waited", lines);
            return 0;
        }
    }
    std::fprintf(stderr, "console_launcher: the program neither ended nor waited for a key\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
}
