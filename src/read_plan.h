// The plan of the reader's reads: how large each block is, from what the
// storage costs and what the walk did with the blocks before it. The
// reader (field_reader.cpp) carries it out: it keeps the bytes, asks the
// plan for each block, times its reads through it, and tells it what the
// walk did with them.
#ifndef TMCDFLAGS_READ_PLAN_H
#define TMCDFLAGS_READ_PLAN_H

#include "system.h"

#include <cstddef>
#include <cstdint>

// As large as a block gets, on slow storage: each of the reader's windows
// holds this much.
constexpr std::size_t max_slow_block = std::size_t{4} << 20;

// What the walk did with one block the reader holds.
struct block_use {
    std::int64_t start = 0;
    std::size_t length = 0;
    std::size_t reach = 0;  // how far into it the walk read
    std::size_t fields = 0; // the walk's reads that began in it
};

// A movie's walk begins at start, and its data ends at data_end. What the
// run learnt of the storage's costs is kept.
void plan_movie(std::int64_t start, std::int64_t data_end);
// The walk is in a top-level atom that ends at end.
void plan_top_level_atom_ends_at(std::int64_t end);

// The block to read at position: a run's, after the block of
// blocks[0..count) that position goes on from, whose fields it spends, or
// a jump's, which the reader follows (plan_jump_reach) as the walk reads
// into it.
struct planned_block {
    std::size_t size;
    bool jump;
};
planned_block plan_block(std::int64_t position, block_use* const* blocks, int count);

// How far the walk has read into the latest jump's block.
void plan_jump_reach(std::size_t reach);
// The walk went on skipped bytes into a block: past a gap longer than a
// run's, a jump the block saved where reads go on through such gaps.
void plan_skipped_in_block(std::size_t skipped);

// A read at an offset, timed to learn what the storage costs.
read_result read_timed(std::FILE* stream, std::int64_t pos, unsigned char* bytes, std::size_t length);

// The clock reads are timed by, for reads the plan does not learn from.
std::int64_t plan_clock();
// Whether the storage is a share, where a read that fails is most often a
// dropped request and a round trip costs far more than a page: by the
// round trip the run measured, what the last failed read took, and what
// the page read after it took.
bool plan_storage_is_share(std::int64_t page_read_ns);

#endif
