// The storage of the exe's test build: every call of the table in
// src/win32_calls.h comes here first, is logged, and fails where the test
// asks; the rest goes on to the system.
//
//   TMCDFLAGS_CALL_LOG=PATH  a line for each call, "CALL<TAB>WHERE": the
//                            path it names, or the one its handle was
//                            opened by; a ReadFile's goes on with
//                            "<TAB>OFFSET<TAB>LENGTH<TAB>GOT", GOT the
//                            bytes it gave, or "error N" when it failed
//   TMCDFLAGS_FAULTS=...     "CALL<TAB>WHERE<TAB>N<TAB>KIND", several
//                            joined by ";": the Nth call CALL on WHERE
//                            gets KIND, a Win32 error number; "short" or
//                            "empty", a read that gives or a write that
//                            stores half of what it would, or nothing; or
//                            "gone": ERROR_NETNAME_DELETED for it and every
//                            call after it, the share gone away
//   TMCDFLAGS_BAD_PAGES=...  "WHERE<TAB>BYTE", several joined by ";": the
//                            4 KiB page of WHERE that holds BYTE is a bad
//                            sector of a failing disk. Every ReadFile
//                            whose range reaches it fails with ERROR_CRC
//                            and gives nothing, however often it is asked
//   TMCDFLAGS_CLOCK=stopped  the reader's clock stands still: its reads
//                            cost nothing, and it keeps the choices of a
//                            local disk however slowly the calls go (under
//                            Wine's relay trace, say)
//   TMCDFLAGS_CLOCK=nas|wan  the reader's clock is a share's, modelled as
//                            tests/read_cost_test.cpp's nas and wan: each
//                            ReadFile moves it on by a round trip and the
//                            bytes it gave at the share's bandwidth, a
//                            failed one by the round trip (NAS 0.5 ms and
//                            117 MB/s, WAN 20 ms and 12 MB/s), so that a
//                            run's time is the same sum over its call log
//
// Where faults or bad pages are asked for, writes are held in memory, as a
// redirector holds them, until a FlushFileBuffers or the close of the
// movie stores them; one that fails, or the share gone, loses them, so
// that a store not asked for or not checked shows on the disk.
#include "tmcdflags.h"
#include "win32_calls.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class fault_kind { error, half, nothing, gone };

struct fault {
    std::wstring call;
    std::wstring where;
    long n;
    fault_kind kind;
    DWORD error;
};

struct bad_page {
    std::wstring where;
    std::uint64_t start;
};

// The sector size of Advanced Format disks and the page of the system's
// cache: what a failing disk loses at a time.
constexpr std::uint64_t page_size = 4096;

struct held_write {
    std::wstring path;
    std::uint64_t offset;
    std::string bytes;
};

win32_calls real;
std::vector<fault> faults;
std::vector<bad_page> bad_pages;
std::map<std::pair<std::wstring, std::wstring>, long> counts;
std::map<HANDLE, std::wstring> paths;
std::vector<held_write> held;
bool holding = false;
bool share_gone = false;
std::FILE* call_log = nullptr;

// What a read costs on a modelled share.
struct share {
    const wchar_t* name;
    std::int64_t round_trip_ns;
    double ns_per_byte;
};

constexpr share shares[] = {{L"nas", 500000, 1e9 / 117e6}, {L"wan", 20000000, 1e9 / 12e6}};
const share* modelled_share = nullptr;
std::int64_t share_now = 0;

const fault gone_fault = {L"", L"", 0, fault_kind::gone, ERROR_NETNAME_DELETED};

std::string utf8(const std::wstring& text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                        nullptr);
    return out;
}

std::wstring path_of(HANDLE handle)
{
    auto found = paths.find(handle);
    return found == paths.end() ? L"?" : found->second;
}

// Keeps the last error: the log's own writes may change it.
void log_call(const wchar_t* call, const std::wstring& where, const std::string& more = "")
{
    if (call_log == nullptr)
        return;
    DWORD error = GetLastError();
    std::fprintf(call_log, "%s\t%s%s\n", utf8(call).c_str(), utf8(where).c_str(), more.c_str());
    std::fflush(call_log);
    SetLastError(error);
}

// Counts the call, and logs it unless its caller logs it with its outcome;
// the fault it gets, or null.
const fault* fault_for(const wchar_t* call, const std::wstring& where, bool log_here = true)
{
    long n = ++counts[{call, where}];
    if (log_here)
        log_call(call, where);
    if (share_gone)
        return &gone_fault;
    for (const fault& f : faults)
        if (f.n == n && f.call == call && f.where == where) {
            if (f.kind == fault_kind::gone) {
                share_gone = true;
                held.clear();
            }
            return &f;
        }
    return nullptr;
}

// Whether the call fails: its error is then the last one.
bool fails(const fault* f)
{
    if (f == nullptr || (f->kind != fault_kind::error && f->kind != fault_kind::gone))
        return false;
    SetLastError(f->error);
    return true;
}

DWORD cut(const fault* f, DWORD length)
{
    if (f == nullptr)
        return length;
    return f->kind == fault_kind::half ? length / 2 : f->kind == fault_kind::nothing ? 0 : length;
}

std::uint64_t offset_of(const OVERLAPPED* where)
{
    return where == nullptr ? 0 : std::uint64_t{where->OffsetHigh} << 32 | where->Offset;
}

void drop_held(const std::wstring& path)
{
    std::vector<held_write> kept;
    for (held_write& w : held)
        if (w.path != path)
            kept.push_back(std::move(w));
    held.swap(kept);
}

// What is held for the file, written in order; false when the disk
// refused some of it.
bool store_held(HANDLE handle, const std::wstring& path)
{
    bool stored = true;
    for (const held_write& w : held) {
        if (w.path != path)
            continue;
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(w.offset);
        where.OffsetHigh = static_cast<DWORD>(w.offset >> 32);
        DWORD written = 0;
        stored = stored && real.WriteFile(handle, w.bytes.data(), static_cast<DWORD>(w.bytes.size()),
                                          &written, &where) &&
                 written == w.bytes.size();
    }
    drop_held(path);
    return stored;
}

HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model)
{
    if (fails(fault_for(L"CreateFileW", name)))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = real.CreateFileW(name, access, share, security, disposition, flags, model);
    if (handle != INVALID_HANDLE_VALUE)
        paths[handle] = name;
    return handle;
}

DWORD WINAPI get_file_attributes(LPCWSTR name)
{
    if (fails(fault_for(L"GetFileAttributesW", name)))
        return INVALID_FILE_ATTRIBUTES;
    return real.GetFileAttributesW(name);
}

BOOL WINAPI get_file_information(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info)
{
    if (fails(fault_for(L"GetFileInformationByHandle", path_of(handle))))
        return FALSE;
    return real.GetFileInformationByHandle(handle, info);
}

BOOL WINAPI get_file_information_ex(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                    DWORD size)
{
    if (fails(fault_for(L"GetFileInformationByHandleEx", path_of(handle))))
        return FALSE;
    return real.GetFileInformationByHandleEx(handle, kind, info, size);
}

bool reaches_bad_page(const std::wstring& path, std::uint64_t from, DWORD length)
{
    for (const bad_page& b : bad_pages)
        if (b.where == path && from < b.start + page_size && b.start < from + length)
            return true;
    return false;
}

BOOL read_or_fail(const fault* f, HANDLE handle, LPVOID bytes, DWORD length, LPDWORD got,
                  LPOVERLAPPED where, const std::wstring& path)
{
    if (fails(f))
        return FALSE;
    std::uint64_t from = offset_of(where);
    DWORD asked = cut(f, length);
    // A disk that meets a bad sector gives none of the range, not even the
    // sectors before it.
    if (reaches_bad_page(path, from, asked)) {
        *got = 0;
        SetLastError(ERROR_CRC);
        return FALSE;
    }
    if (!real.ReadFile(handle, bytes, asked, got, where))
        return FALSE;
    for (const held_write& w : held) {
        if (w.path != path)
            continue;
        for (std::size_t i = 0; i < w.bytes.size(); ++i) {
            std::uint64_t at = w.offset + i;
            if (at >= from && at - from < *got)
                static_cast<char*>(bytes)[at - from] = w.bytes[i];
        }
    }
    return TRUE;
}

BOOL WINAPI read_file(HANDLE handle, LPVOID bytes, DWORD length, LPDWORD got, LPOVERLAPPED where)
{
    std::wstring path = path_of(handle);
    const fault* f = fault_for(L"ReadFile", path, false);
    BOOL read = read_or_fail(f, handle, bytes, length, got, where, path);
    if (modelled_share != nullptr)
        share_now += modelled_share->round_trip_ns +
                     (read ? static_cast<std::int64_t>(modelled_share->ns_per_byte * *got) : 0);
    std::string outcome = read ? std::to_string(*got) : "error " + std::to_string(GetLastError());
    log_call(L"ReadFile", path,
             "\t" + std::to_string(offset_of(where)) + "\t" + std::to_string(length) + "\t" + outcome);
    return read;
}

BOOL WINAPI write_file(HANDLE handle, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED where)
{
    std::wstring path = path_of(handle);
    const fault* f = fault_for(L"WriteFile", path);
    if (fails(f))
        return FALSE;
    DWORD stored = cut(f, length);
    if (!holding)
        return real.WriteFile(handle, bytes, stored, written, where);
    held.push_back({path, offset_of(where), std::string(static_cast<const char*>(bytes), stored)});
    *written = stored;
    return TRUE;
}

BOOL WINAPI flush_file_buffers(HANDLE handle)
{
    std::wstring path = path_of(handle);
    if (fails(fault_for(L"FlushFileBuffers", path))) {
        DWORD error = GetLastError();
        drop_held(path);
        SetLastError(error);
        return FALSE;
    }
    if (!store_held(handle, path)) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return real.FlushFileBuffers(handle);
}

// The stream is closed whatever happens, as a close that fails still
// releases the handle.
int close_stream(std::FILE* stream)
{
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    std::wstring path = path_of(handle);
    bool failed = fails(fault_for(L"fclose", path));
    if (failed)
        drop_held(path);
    else
        failed = !store_held(handle, path);
    int closed = real.fclose(stream);
    return failed ? EOF : closed;
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::wstring::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

void read_faults(const wchar_t* spec)
{
    for (const std::wstring& entry : split(spec, L';')) {
        std::vector<std::wstring> field = split(entry, L'\t');
        if (field.size() != 4)
            continue;
        fault f = {field[0], field[1], std::wcstol(field[2].c_str(), nullptr, 10), fault_kind::error, 0};
        if (field[3] == L"short")
            f.kind = fault_kind::half;
        else if (field[3] == L"empty")
            f.kind = fault_kind::nothing;
        else if (field[3] == L"gone")
            f = {f.call, f.where, f.n, fault_kind::gone, ERROR_NETNAME_DELETED};
        else
            f.error = static_cast<DWORD>(std::wcstoul(field[3].c_str(), nullptr, 10));
        faults.push_back(f);
    }
}

void read_bad_pages(const wchar_t* pages)
{
    for (const std::wstring& entry : split(pages, L';')) {
        std::vector<std::wstring> field = split(entry, L'\t');
        if (field.size() != 2)
            continue;
        std::uint64_t byte = std::wcstoull(field[1].c_str(), nullptr, 10);
        bad_pages.push_back({field[0], byte - byte % page_size});
    }
}

bool install()
{
    win32_calls& calls = win32();
    real = calls;
    calls = {create_file,    get_file_attributes, get_file_information, get_file_information_ex,
             read_file,      write_file,          flush_file_buffers,   close_stream};
    if (const wchar_t* spec = _wgetenv(L"TMCDFLAGS_FAULTS"))
        read_faults(spec);
    if (const wchar_t* pages = _wgetenv(L"TMCDFLAGS_BAD_PAGES"))
        read_bad_pages(pages);
    holding = !faults.empty() || !bad_pages.empty();
    const wchar_t* clock_set = _wgetenv(L"TMCDFLAGS_CLOCK");
    std::wstring clock = clock_set == nullptr ? L"" : clock_set;
    if (clock == L"stopped")
        reader_use_clock([]() -> std::int64_t { return 0; });
    for (const share& s : shares)
        if (clock == s.name) {
            modelled_share = &s;
            reader_use_clock([] { return share_now; });
        }
    if (const wchar_t* log = _wgetenv(L"TMCDFLAGS_CALL_LOG"))
        call_log = _wfopen(log, L"ab");
    return true;
}

[[maybe_unused]] const bool installed = install();

} // namespace
