// Runs the whole walk and patch over one input as a movie file and checks
// what a user relies on, whatever the bytes. The input's first byte chooses
// a sparse tail (none, or 2^(byte % 41) bytes: up to 1 TiB), which follows
// the rest of the input as a hole of zeros, so that work that grows with
// the file's length and not with its content can show as a timeout. It
// checks:
//   - the file keeps its length;
//   - the report is a sequence of "tmcd" entries, each reporting the bytes
//     that sit at its flags position at that moment;
//   - a change line is given exactly when the flags are not 0 and the field
//     lies in the file, and its old flags are the reported ones;
//   - the file afterwards is the file before with the writes of the change
//     lines applied, in report order, each writing old flags AND 1 as
//     00 00 00 00 or 00 00 00 01; nothing else changed.
// Then the report and the file must be exactly those of reference_walk.h,
// which also settles which atoms the walk meets and where their fields end,
// and what the reference records for the benches must agree with its
// report: every entry's flags position, and the fields rewritten.
// Last the walk runs again on the input with the movie open read-only: every
// write fails, the report says so and the walk goes on as the reference's;
// flags of drop-frame alone need no write, and get their change line.
// The first run is unbuffered, as the driver opens movies; the second keeps
// stdio's buffer, as any other caller of the walk may.
// Every walk of the process reads from one storage, as a run of the tool
// keeps what the reader learnt of its storage from one movie to the next:
// by default the scratch file as it is, memory, which the reader takes for
// a local disk; with TMCDFLAGS_FUZZ_STORAGE=wan in the environment, a
// modelled WAN share, 20 ms a read and 12.5 MB/s on a clock of its own,
// which the reader learns before the first input. Over the share it reads
// gaps through, grows its blocks to megabytes and bets on reading ahead,
// past a first read that takes an input of a few kilobytes whole: the
// fuzzing there takes inputs of a few hundred KB.
// Any failure aborts. Built with TMCDFLAGS_LIBFUZZER it is a libFuzzer
// target; otherwise main() replays the files and directories it is given.
#include "reference_walk.h"
#include "tmcdflags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TMCDFLAGS_LIBFUZZER
#include <filesystem>
#include <fstream>
#endif

namespace {

using bytes = std::vector<unsigned char>;

// Named in every failure message; the replay sets it to the file's path.
std::string input_name = "input";

// The storage every walk of the process reads from. By default the
// scratch file as it is, timed by the steady clock: memory, which the
// reader takes for a local disk. Over the WAN share, each read the walk
// makes of it costs a round trip and the time of its bytes, on a clock of
// the model's own that the reader times its reads by. The reader keeps
// what it learns of a storage from one movie to the next, and forgets it
// when given another clock: so the storage is one for the whole process,
// as it is for a run of the tool.
struct storage_model {
    bool wan = false;
    bool walking = false; // the checks' own reads of the scratch file cost nothing
    std::int64_t now = 0;
    // Of the reads charged: how many, and the sizes of the least and the
    // most they returned.
    std::size_t reads = 0;
    std::size_t smallest = SIZE_MAX;
    std::size_t largest = 0;
};

storage_model storage;

// A WAN share, as tests/read_cost_test.cpp models one, at 12.5 MB/s: a
// byte takes a whole number of nanoseconds, so the costs the reader fits
// to its reads come out exact whichever reads it fits them to.
constexpr std::int64_t wan_round_trip_ns = 20000000;
constexpr std::int64_t wan_ns_per_byte = 80;

std::int64_t wan_clock()
{
    return storage.now;
}

const char* storage_note()
{
    return storage.wan ? " (over the modelled WAN share: TMCDFLAGS_FUZZ_STORAGE=wan)" : "";
}

[[noreturn]] void fail(const std::string& what, const std::string& report)
{
    std::fprintf(stderr, "%s%s: %s\n--- report ---\n%s--- end ---\n", input_name.c_str(),
                 storage_note(), what.c_str(), report.c_str());
    std::abort();
}

[[noreturn]] void fail_system(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::abort();
}

// One scratch file per process, on Linux never named in the file system:
// the movie of every input is written over it. Its path opens it again.
std::string scratch_path;

void remove_scratch_file()
{
    unlink(scratch_path.c_str());
}

int scratch_fd()
{
    static int fd = -1;
    if (fd >= 0)
        return fd;
#ifdef __linux__
    fd = memfd_create("tmcdflags-fuzz", 0);
    scratch_path = "/proc/self/fd/" + std::to_string(fd);
#endif
    if (fd < 0) {
        char path[] = "/tmp/tmcdflags-fuzz-XXXXXX";
        fd = mkstemp(path);
        scratch_path = path;
        std::atexit(remove_scratch_file);
    }
    if (fd < 0)
        fail_system("scratch file");
    return fd;
}

// The tool writes under the stream, through its descriptor: a movie open
// "rb" must be open for reading alone down there too.
int descriptor_for(int fd, const char* mode)
{
    if (std::strcmp(mode, "rb") != 0)
        return dup(fd);
    return open(scratch_path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::uint64_t tail_length(std::uint8_t choice)
{
    return choice == 0 ? 0 : std::uint64_t{1} << (choice % 41);
}

// The hole's first bytes are loaded with the rest: a flags field that
// begins before the hole ends at most 3 bytes into it.
constexpr std::size_t hole_checked = 64;

// The movie: data, then zeros up to length.
void store(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t length)
{
    if (ftruncate(fd, 0) != 0)
        fail_system("truncate scratch file");
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            fail_system("write scratch file");
        done += static_cast<std::size_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(length)) != 0)
        fail_system("extend scratch file");
}

std::uint64_t length_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        fail_system("stat scratch file");
    return static_cast<std::uint64_t>(st.st_size);
}

// The first size bytes of the movie.
bytes load(int fd, std::size_t size)
{
    bytes out(size);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            fail_system("read scratch file");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// The walk over the scratch file opened with mode, as the driver runs it
// (unbuffered) or with stdio's buffer under the reader; returns the report.
std::string run_walk(int fd, const char* mode, bool buffered)
{
    std::FILE* movie = fdopen(descriptor_for(fd, mode), mode);
    char* text = nullptr;
    std::size_t text_length = 0;
    std::FILE* report = open_memstream(&text, &text_length);
    if (movie == nullptr || report == nullptr)
        fail_system("open streams");
    if (!buffered)
        std::setvbuf(movie, nullptr, _IONBF, 0);
    movie_file = movie;
    report_stream = report;
    // As the driver does: the whole file, from its beginning.
    std::int64_t length = file_length(movie);
    storage.walking = true;
    walk_atoms(length);
    storage.walking = false;
    std::fclose(movie);
    movie_file = nullptr;
    std::fclose(report);
    report_stream = nullptr;
    std::string out(text, text_length);
    std::free(text);
    return out;
}

// Big-endian field of the file as the reader yields it: zeros past the end,
// and zeros in the hole past what file holds.
std::uint64_t field(const bytes& file, std::uint64_t pos, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        std::uint64_t at = pos + static_cast<std::uint64_t>(i);
        v = v << 8 | (at < file.size() ? file[static_cast<std::size_t>(at)] : 0u);
    }
    return v;
}

// Strict parsers for the report: each consumes its text from s, true on an
// exact match.
bool take(const char*& s, const char* literal)
{
    std::size_t n = std::strlen(literal);
    if (std::strncmp(s, literal, n) != 0)
        return false;
    s += n;
    return true;
}

// %x or %llx: lowercase hex without leading zeros.
bool take_hex(const char*& s, std::uint64_t& v)
{
    const char* begin = s;
    v = 0;
    while ((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f')) {
        if (s - begin == 16)
            return false;
        v = v << 4 | static_cast<std::uint64_t>(*s <= '9' ? *s - '0' : *s - 'a' + 10);
        ++s;
    }
    return s != begin && (*begin != '0' || s - begin == 1);
}

// %8llx: right-aligned in at least 8 columns.
bool take_hex8(const char*& s, std::uint64_t& v)
{
    const char* begin = s;
    while (*s == ' ')
        ++s;
    return take_hex(s, v) && s - begin >= 8 && (s - begin == 8 || *begin != ' ');
}

// %ld of a 32-bit value, or %d.
bool take_dec(const char*& s, std::int64_t& v)
{
    bool negative = *s == '-';
    if (negative)
        ++s;
    const char* begin = s;
    v = 0;
    while (*s >= '0' && *s <= '9' && s - begin < 11)
        v = v * 10 + (*s++ - '0');
    if (negative)
        v = -v;
    return s != begin && (*begin != '0' || s - begin == 1) && !(negative && v == 0);
}

bool take_int32(const char*& s, std::uint32_t& v)
{
    std::int64_t d;
    if (!take_dec(s, d) || d < INT32_MIN || d > INT32_MAX)
        return false;
    v = static_cast<std::uint32_t>(d);
    return true;
}

std::vector<std::string> split_lines(const std::string& report)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < report.size()) {
        std::size_t end = report.find('\n', begin);
        if (end == std::string::npos)
            fail("report ends without a newline", report);
        lines.push_back(report.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

std::string hex(std::uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Where the report puts each entry's flags, and the flags it rewrote: a
// change line whose old flags are other than drop-frame alone.
struct flags_positions {
    std::vector<std::int64_t> entries;
    std::vector<std::int64_t> rewritten;
};

// Checks the report and the file after the walk against the file before;
// before and after hold the movie's first bytes, length is its whole length.
flags_positions check(const bytes& before, const bytes& after, std::uint64_t length_after,
                      std::uint64_t length, const std::string& report)
{
    flags_positions positions;
    if (length_after != length)
        fail("length changed from " + std::to_string(length) + " to " + std::to_string(length_after),
             report);

    // The file as the report says it must be: each change line's write
    // applied in turn. Each entry must report what this holds at the time.
    bytes expected = before;
    std::vector<std::string> lines = split_lines(report);
    std::size_t i = 0;
    auto line = [&](const char* what) -> const char* {
        if (i == lines.size())
            fail(std::string("report ends inside an entry, expecting ") + what, report);
        return lines[i++].c_str();
    };
    while (i < lines.size()) {
        const char* s = line("flags");
        std::uint32_t flags, timescale, frame_duration;
        std::uint64_t pos;
        std::int64_t frames;
        if (!(take(s, " flags ") && take_int32(s, flags) && take(s, " (@") && take_hex8(s, pos) &&
              take(s, ")") && *s == 0))
            fail("bad flags line: " + lines[i - 1], report);
        s = line("timescale");
        if (!(take(s, " timescale ") && take_int32(s, timescale) && *s == 0))
            fail("bad timescale line: " + lines[i - 1], report);
        s = line("frameduration");
        if (!(take(s, " frameduration ") && take_int32(s, frame_duration) && *s == 0))
            fail("bad frameduration line: " + lines[i - 1], report);
        s = line("numframes");
        if (!(take(s, " numframes ") && take_dec(s, frames) && *s == 0))
            fail("bad numframes line: " + lines[i - 1], report);

        std::string at = " at flags position " + hex(pos);
        positions.entries.push_back(static_cast<std::int64_t>(pos));
        // 12 bytes after a header of at least 8 bytes that was read whole.
        if (pos < 20 || pos > length + 12)
            fail("flags position where no entry can be" + at, report);
        // The frame count is -1 when the file ends before it.
        std::int64_t frames_in_file =
            pos + 12 < length ? static_cast<std::int64_t>(field(expected, pos + 12, 1)) : -1;
        if (flags != field(expected, pos, 4) || timescale != field(expected, pos + 4, 4) ||
            frame_duration != field(expected, pos + 8, 4) || frames != frames_in_file)
            fail("reported fields differ from the file" + at, report);

        if (flags != 0) {
            s = line("change line");
            std::uint64_t change_pos, old_flags, written;
            if (!take_hex8(s, change_pos) || !take(s, ":") || change_pos != pos)
                fail("bad change line: " + lines[i - 1] + at, report);
            if (take(s, " too short, not changed") && *s == 0) {
                // Not written; a field wholly in the file may still be cut
                // off by its atom, which only the walk knows.
            } else if (take(s, " write failed") && *s == 0) {
                fail("write failed on a writable file" + at, report);
            } else if (take_hex(s, old_flags) && take(s, " ") && take_hex(s, written) && *s == 0) {
                if (old_flags != flags || written != 0)
                    fail("change line disagrees with the flags line" + at, report);
                if (pos + 4 > length)
                    fail("change line for a field past the end of the file" + at, report);
                std::uint32_t kept = flags & 1u;
                if (kept != flags)
                    positions.rewritten.push_back(static_cast<std::int64_t>(pos));
                for (int k = 0; k < 4; ++k)
                    expected.at(static_cast<std::size_t>(pos) + static_cast<std::size_t>(k)) =
                        static_cast<unsigned char>(kept >> (24 - 8 * k));
            } else {
                fail("bad change line: " + lines[i - 1] + at, report);
            }
        }
        s = line("blank line");
        if (*s != 0)
            fail("entry not ended by a blank line: " + lines[i - 1] + at, report);
    }

    for (std::size_t k = 0; k < after.size(); ++k)
        if (after[k] != expected[k])
            fail("byte " + hex(k) + " is " + hex(after[k]) + ", expected " + hex(expected[k]) +
                     " (before: " + hex(before[k]) + ")",
                 report);
    return positions;
}

void check_input(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t tail = size > 0 ? tail_length(data[0]) : 0;
    if (size > 0) {
        ++data;
        --size;
    }
    std::uint64_t length = size + tail;
    std::size_t checked = size + static_cast<std::size_t>(std::min<std::uint64_t>(tail, hole_checked));
    bytes before(data, data + size);
    before.resize(checked);

    int fd = scratch_fd();
    store(fd, data, size, length);
    std::string report = run_walk(fd, "r+b", false);
    bytes after = load(fd, checked);
    flags_positions positions = check(before, after, length_of(fd), length, report);

    bytes expected = before;
    reference::walk reference_walk(expected, true, length);
    std::string expected_report = reference_walk.run();
    if (report != expected_report)
        fail("report differs from the reference walk, which reports:\n" + expected_report, report);
    if (after != expected)
        fail("file differs from the reference walk's", report);
    if (reference_walk.entries() != positions.entries ||
        reference_walk.rewritten() != positions.rewritten)
        fail("the reference walk's records differ from its report", report);

    store(fd, data, size, length);
    report = run_walk(fd, "rb", true);
    expected = before;
    expected_report = reference::walk(expected, false, length).run();
    if (report != expected_report)
        fail("read-only: report differs from the reference walk, which reports:\n" + expected_report,
             report);
    if (load(fd, checked) != before || length_of(fd) != length)
        fail("read-only: file changed", report);
}

// The reader learns a storage's costs from its quickest read of each size:
// a round trip and a time per byte, fitted to two sizes, which in this
// model give the same line whichever two they are. Two walks before the
// first input, over a lone atom of 64 bytes and one of 16 KiB, each read
// whole at once, teach it the share: every input is then read as it would
// be whatever came before it, and one that the fuzzer finds fails again
// alone.
void learn_wan()
{
    reader_use_clock(wan_clock);
    input_name = "walk before the first input";
    int fd = scratch_fd();
    for (std::uint32_t size : {64u, 16u << 10}) {
        bytes movie(size);
        const unsigned char header[] = {static_cast<unsigned char>(size >> 24),
                                        static_cast<unsigned char>(size >> 16),
                                        static_cast<unsigned char>(size >> 8),
                                        static_cast<unsigned char>(size), 'f', 'r', 'e', 'e'};
        std::copy(std::begin(header), std::end(header), movie.begin());
        store(fd, movie.data(), movie.size(), movie.size());
        std::string report = run_walk(fd, "r+b", false);
        if (!report.empty())
            fail("a lone free atom got a report", report);
    }
    if (storage.reads < 2 || storage.largest < 2 * storage.smallest)
        fail("the reads of " + std::to_string(storage.reads) + " (of " +
                 std::to_string(storage.smallest) + " to " + std::to_string(storage.largest) +
                 " bytes) that reached the share cannot teach the reader its costs",
             "");
    input_name = "input";
}

// TMCDFLAGS_FUZZ_STORAGE chooses the storage, once for the process: unset
// or empty, the scratch file as it is; "wan", the modelled share.
void choose_storage()
{
    const char* name = std::getenv("TMCDFLAGS_FUZZ_STORAGE");
    if (name == nullptr || *name == 0)
        return;
    if (std::strcmp(name, "wan") != 0) {
        std::fprintf(stderr, "TMCDFLAGS_FUZZ_STORAGE=%s: the one storage modelled is wan\n", name);
        std::exit(2);
    }
#ifndef TMCDFLAGS_FUZZ_WRAPS_PREAD64
    std::fprintf(stderr, "TMCDFLAGS_FUZZ_STORAGE=wan: this build does not see the walk's reads "
                         "(pread64 wrapped by the linker, on Linux)\n");
    std::exit(2);
#endif
    storage.wan = true;
    learn_wan();
    std::fprintf(stderr, "every walk reads over a modelled WAN share: a round trip of %lld ms for each read, %lld ns a byte\n",
                 static_cast<long long>(wan_round_trip_ns / 1000000), static_cast<long long>(wan_ns_per_byte));
}

} // namespace

#ifdef TMCDFLAGS_FUZZ_WRAPS_PREAD64
// The build links every call of pread64 in the program to the wrapper
// (GNU ld's --wrap), and __real_pread64 to the C library's: the core reads
// a movie through pread64 alone, so the model sees all of its reads
// without a change to the core. Under the sanitizers the C library's is
// their interceptor, which still checks the buffer.
static_assert(sizeof(off_t) == sizeof(std::int64_t), "pread64 takes a 64-bit offset");

extern "C" ssize_t __real_pread64(int fd, void* buf, std::size_t count, off_t offset);

extern "C" ssize_t __wrap_pread64(int fd, void* buf, std::size_t count, off_t offset)
{
    ssize_t got = __real_pread64(fd, buf, count, offset);
    if (storage.wan && storage.walking) {
        std::size_t bytes = got > 0 ? static_cast<std::size_t>(got) : 0;
        storage.now += wan_round_trip_ns + wan_ns_per_byte * static_cast<std::int64_t>(bytes);
        ++storage.reads;
        if (bytes > 0) {
            storage.smallest = std::min(storage.smallest, bytes);
            storage.largest = std::max(storage.largest, bytes);
        }
    }
    return got;
}
#endif

#ifdef TMCDFLAGS_LIBFUZZER

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    choose_storage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_input(data, size);
    return 0;
}

#else

namespace {

namespace fs = std::filesystem;

void replay_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        std::exit(1);
    }
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    input_name = path.string();
    check_input(data.data(), data.size());
}

} // namespace

// Every argument is an input file or a directory of them.
int main(int argc, char** argv)
{
    choose_storage();
    std::size_t replayed = 0;
    for (int a = 1; a < argc; ++a) {
        fs::path arg(argv[a]);
        std::vector<fs::path> files;
        std::error_code error;
        if (fs::is_directory(arg, error)) {
            for (const fs::directory_entry& e : fs::directory_iterator(arg))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else if (fs::exists(arg, error)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[a]);
            return 1;
        }
        for (const fs::path& f : files)
            replay_file(f);
        replayed += files.size();
    }
    std::printf("replayed %zu inputs%s, all checks held\n", replayed,
                storage.wan ? " over a modelled WAN share" : "");
    return 0;
}

#endif
