// The walk and patch as the tool documents them, over bytes in memory: the
// report the tool must give for a file and the bytes it must leave. The
// fuzz target compares the tool against it, so the file I/O (buffering,
// seeks, reads that end early, writes in the middle of a walk) is checked
// input by input. Kept plain on purpose: one read primitive, no buffering.
// It also records what the walk reads and writes, field by field: the
// benches (bench/walk_model.cpp) take the least any reader must read from
// it.
#ifndef TMCDFLAGS_REFERENCE_WALK_H
#define TMCDFLAGS_REFERENCE_WALK_H

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace reference {

// The movie's first bytes, in a vector or mapped from a file: the rest of
// the movie is a hole of zeros.
class held_bytes {
public:
    held_bytes(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t size() const { return size_; }
    unsigned char operator[](std::size_t i) const { return data_[i]; }
    unsigned char& at(std::size_t i)
    {
        if (i >= size_)
            throw std::out_of_range("reference::held_bytes");
        return data_[i];
    }

private:
    unsigned char* data_;
    std::size_t size_;
};

class walk {
public:
    // file is walked and patched in place, or only walked when it cannot be
    // written, as a movie open read-only. The movie is length bytes long:
    // what file does not hold of it is a hole of zeros that is never
    // written, since flags of zero are not rewritten.
    walk(std::vector<unsigned char>& file, bool writable, std::uint64_t length)
        : walk(held_bytes(file.data(), file.size()), writable, length)
    {
    }

    walk(held_bytes file, bool writable, std::uint64_t length)
        : file_(file), writable_(writable), length_(length)
    {
    }

    std::string run()
    {
        auto length = static_cast<std::int64_t>(length_);
        headers_left_ = length / 8;
        level(0, length, 0, length);
        return report_;
    }

    // What run() read and wrote.
    struct field {
        std::uint64_t start;
        std::uint64_t length; // what the file holds of it: a read past its end is cut there
    };
    // Every field read, in the walk's order.
    const std::vector<field>& fields() const { return fields_; }
    // How many headers the walk read whole and acted on.
    std::int64_t headers() const { return headers_; }
    // Where the flags of every entry the walk met lie, whatever they hold.
    const std::vector<std::int64_t>& entries() const { return entries_; }
    // The flags fields written with a new value: drop-frame alone is left.
    const std::vector<std::int64_t>& rewritten() const { return rewritten_; }

private:
    static constexpr int max_depth = 64;

    struct header {
        std::int64_t start;
        std::int64_t end;
        std::int64_t length; // 8, or 16 with the extended size
        std::uint32_t type;
    };

    // Reads n bytes at the cursor, big-endian, and moves past them. Past the
    // end of the file a read yields zeros and the data has ended, for good.
    // The cursor may be anywhere up to the largest int64_t, and beyond.
    std::uint64_t read(int n)
    {
        std::uint64_t v = 0;
        field f{cursor_, 0};
        for (int i = 0; i < n; ++i, ++cursor_) {
            bool inside = !ended_ && cursor_ < length_;
            if (!inside)
                ended_ = true;
            if (inside)
                ++f.length;
            bool held = inside && cursor_ < file_.size();
            v = v << 8 | (held ? file_[static_cast<std::size_t>(cursor_)] : 0u);
        }
        if (f.length > 0)
            fields_.push_back(f);
        return v;
    }

    static constexpr std::uint32_t code(const char (&s)[5])
    {
        return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
               std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
    }

    static bool is_container(std::uint32_t type)
    {
        return type == code("moov") || type == code("trak") || type == code("edts") ||
               type == code("mdia") || type == code("minf") || type == code("stbl");
    }

    // One header per 8 bytes of the movie, and one header read at or before
    // the furthest read so far for each one read beyond it.
    bool may_read_header_at(std::int64_t pos)
    {
        if (headers_left_-- <= 0)
            return false;
        if (pos > furthest_) {
            furthest_ = pos;
            ++rereads_;
            return true;
        }
        return rereads_-- > 0;
    }

    // The atoms that begin in [start, start + length). A field is written
    // only when it ends by field_end, where this range and every atom
    // around it have all ended.
    void level(std::int64_t start, std::int64_t length, int depth, std::int64_t field_end)
    {
        std::int64_t pos = start;
        while (!over_ && pos - start < length) {
            if (!may_read_header_at(pos)) {
                over_ = true;
                return;
            }
            header h{pos, 0, 8, 0};
            cursor_ = static_cast<std::uint64_t>(pos);
            std::uint64_t size = read(4);
            h.type = static_cast<std::uint32_t>(read(4));
            if (size == 1) {
                size = read(8);
                h.length = 16;
            }
            if (ended_) {
                over_ = true;
                return;
            }
            ++headers_;
            std::int64_t range_end = start + length;
            if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - pos))
                h.end = range_end;
            else
                h.end = pos + static_cast<std::int64_t>(size);
            visit(h, depth, field_end);
            if (ended_)
                over_ = true;
            pos = h.end;
        }
    }

    void visit(const header& h, int depth, std::int64_t field_end)
    {
        std::int64_t payload = h.start + h.length;
        field_end = std::min(field_end, h.end);
        if (is_container(h.type) && depth < max_depth) {
            level(payload, h.end - payload, depth + 1, field_end);
        } else if (h.type == code("stsd") && depth < max_depth) {
            // version and flags (4 bytes), then the entry count
            read(4);
            auto count = static_cast<std::int32_t>(read(4));
            if (count > 0 && !ended_)
                level(payload + 8, h.end - payload - 8, depth + 1, field_end);
        } else if (h.type == code("tmcd")) {
            patch(payload, field_end);
        }
    }

    void patch(std::int64_t payload, std::int64_t end)
    {
        std::int64_t flags_pos = payload + 12;
        entries_.push_back(flags_pos);
        read(12); // reserved, data reference index, reserved
        auto flags = static_cast<std::uint32_t>(read(4));
        bool complete = !ended_;
        auto timescale = static_cast<std::uint32_t>(read(4));
        auto frame_duration = static_cast<std::uint32_t>(read(4));
        auto frames = static_cast<int>(read(1));
        if (ended_)
            frames = -1;
        read(1);

        auto pos = static_cast<unsigned long long>(flags_pos);
        line(" flags %" PRId32 " (@%8llx)\n", static_cast<std::int32_t>(flags), pos);
        line(" timescale %" PRId32 "\n", static_cast<std::int32_t>(timescale));
        line(" frameduration %" PRId32 "\n", static_cast<std::int32_t>(frame_duration));
        line(" numframes %d\n", frames);
        if (flags != 0) {
            if (!complete || flags_pos + 4 > end) {
                line("%8llx: too short, not changed\n", pos);
            } else if (!writable_ && flags != 1) {
                // Drop-frame alone is already what it would become, and
                // is not written.
                line("%8llx: write failed\n", pos);
            } else {
                std::uint32_t kept = flags & 1u;
                if (kept != flags)
                    rewritten_.push_back(flags_pos);
                for (int k = 0; k < 4; ++k)
                    file_.at(static_cast<std::size_t>(flags_pos + k)) =
                        static_cast<unsigned char>(kept >> (24 - 8 * k));
                line("%8llx:%x %x\n", pos, flags, 0u);
            }
        }
        report_ += "\n";
    }

    template <typename... Args>
    void line(const char* format, Args... args)
    {
        char buf[128];
        std::snprintf(buf, sizeof buf, format, args...);
        report_ += buf;
    }

    held_bytes file_;
    bool writable_;
    std::uint64_t length_;
    std::string report_;
    std::uint64_t cursor_ = 0;
    std::int64_t headers_left_ = 0;
    std::int64_t furthest_ = -1;
    std::int64_t rereads_ = 0;
    bool ended_ = false; // a read ran past the end of the file
    bool over_ = false;  // the data ended or the header budget ran out
    std::vector<field> fields_;
    std::int64_t headers_ = 0;
    std::vector<std::int64_t> entries_;
    std::vector<std::int64_t> rewritten_;
};

} // namespace reference

#endif
