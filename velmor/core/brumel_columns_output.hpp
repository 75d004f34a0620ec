// The columnar kernel's writing of result rows: a combination's best tuple onto the flat
// result columns, and their storage reserved when the row count is known before. Included
// by brumel_columns.cpp only, so that all of it inlines into the kernel; Python-free.
#pragma once

#include "brumel_columns.hpp"
#include "brumel_columns_rows.hpp"
#include "brumel_combinations.hpp"
#include "brumel_tuple.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmor::columns {

// Internal to the one file that includes it, as the kernel's own code is: the same
// inlining as if written there.
namespace {

constexpr std::size_t max_offset = std::numeric_limits<std::int32_t>::max();

// The most key bytes reserved before the keys are known: a guess from the first key.
constexpr std::size_t max_reserved_key_bytes = std::size_t{1} << 26;

// Without a white list every combination gives one row: the storage is sized once, unless
// the rows would pass the limit of the offsets (the batch then fails as it fills).
inline std::size_t reserve_rows(BestTuples &out, const HitsBatch &in, std::size_t r,
                                bool hit_values) {
    const std::uint64_t limit = max_offset / r;
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < in.rows; ++i) {
        if (in.row_valid != nullptr && in.row_valid[i] == 0) {
            continue;
        }
        std::uint64_t n = 0;
        for (std::int64_t h = in.row_offsets[i]; h < in.row_offsets[i + 1]; ++h) {
            n += takes_part(in, h) ? 1 : 0;
        }
        rows += std::min(combination_count(n, r), limit - rows + 1);
        if (rows > limit) {
            return 0;
        }
    }
    const auto count = static_cast<std::size_t>(rows);
    out.row.reserve(count);
    out.comb_offsets.reserve(count + 1);
    out.comb.reserve(count * r);
    out.t.reserve(count * r);
    if (hit_values) {
        for (auto *column : {&out.hit_pz, &out.hit_px, &out.hit_py, &out.hit_ke}) {
            column->reserve(count * r);
        }
    }
    out.key_offsets.reserve(count + 1);
    for (auto *column : {&out.pz, &out.px, &out.py, &out.ke}) {
        column->reserve(count);
    }
    out.flag.reserve(count);
    out.flag_bitmap.reserve((count + 7) / 8);
    return count;
}

// The rows are written in place: the columns are sized ahead a step of rows at a time (zeroed
// then, just before the step is written, while it is in cache), within what reserve_rows
// reserved when it did, and cut to the rows written at the end. A row then costs its stores
// and a check of the room left.
constexpr std::size_t most_rows_a_step = 1024;
constexpr std::size_t most_key_bytes_a_step = std::size_t{1} << 14;

// A row's keys at hand (r up to this; a larger r reads them again where they are).
constexpr std::size_t keys_at_hand = 4;

// Room past the key bytes written, for a short key's copy as one 16-byte word.
constexpr std::size_t key_copy_width = 16;

// `column` sized to `wanted` values (zero past those it held), but not past its capacity when
// that holds the `needed`: a reserved column is never moved.
template <typename Column>
inline void size_ahead(Column &column, std::size_t needed, std::size_t wanted) {
    if (column.capacity() >= needed) {
        wanted = std::min(wanted, column.capacity());
    }
    column.resize(wanted);
}

[[noreturn]] inline void throw_result_overflow() {
    throw std::length_error("combine_best: the result of one batch exceeds 2^31 - 1 "
                            "hits or key bytes; use smaller batches");
}

// The storage of the result columns of one combine_best call: the rows and key bytes
// written, the room the columns are sized for, grown a step ahead and cut at the end.
struct ResultRoom {
    ResultRoom(BestTuples &out, const HitsBatch &in, bool hit_values, std::size_t r,
               std::size_t rows)
        : out(out), hit_values(hit_values), r(r), most_rows(max_offset / r),
          rows_expected(rows), in(in) {}

    // The columns cut to the rows written; comb's offsets (shared by t and the hit_ columns),
    // which rise by r a row, made in one go.
    void finish() {
        const std::size_t written = rows;
        const std::size_t hits = written * r;
        out.row.resize(written);
        out.comb.resize(hits);
        out.t.resize(hits);
        for (auto *column : {&out.pz, &out.px, &out.py, &out.ke}) {
            column->resize(written);
        }
        if (hit_values) {
            for (auto *column : {&out.hit_pz, &out.hit_px, &out.hit_py, &out.hit_ke}) {
                column->resize(hits);
            }
        }
        out.flag.resize(written);
        out.flag_bitmap.resize((written + 7) / 8);
        out.flag_nulls = flag_nulls;
        out.key_offsets.resize(written + 1);
        out.key_bytes.resize(key_bytes);
        out.comb_offsets.resize(written + 1);
        std::int32_t *offsets = out.comb_offsets.data();
        const auto step = static_cast<std::int32_t>(r);
        for (std::size_t i = 0; i <= written; ++i) {
            offsets[i] = static_cast<std::int32_t>(i) * step; // at most max_offset
        }
    }

    // Where the keys the batch reaches end: the bytes before are the batch's to read. Asked
    // once a row is made, when the batch has hits and keys (their offsets may be absent
    // otherwise).
    static const char *reached_keys_end(const HitsBatch &in) {
        const std::int64_t entries = in.map_offsets[in.row_offsets[in.rows]];
        return in.key_bytes + in.key_offsets[entries];
    }

    // Room for a step of rows past those written, doubling from a few, so that a small result
    // stays small; never past the rows whose hits comb's offsets can count.
    void grow_rows() {
        if (rows >= most_rows) {
            throw_result_overflow();
        }
        const std::size_t needed = rows + 1;
        const std::size_t wanted =
            std::min(most_rows, rows + std::clamp<std::size_t>(rows, 8, most_rows_a_step));
        size_ahead(out.row, needed, wanted);
        room = std::min(out.row.size(), most_rows);
        const std::size_t hits = room * r;
        size_ahead(out.comb, hits, hits);
        size_ahead(out.t, hits, hits);
        for (auto *column : {&out.pz, &out.px, &out.py, &out.ke}) {
            size_ahead(*column, room, room);
        }
        if (hit_values) {
            for (auto *column : {&out.hit_pz, &out.hit_px, &out.hit_py, &out.hit_ke}) {
                size_ahead(*column, hits, hits);
            }
        }
        size_ahead(out.flag, room, room);
        size_ahead(out.flag_bitmap, (room + 7) / 8, (room + 7) / 8);
        size_ahead(out.key_offsets, room + 1, room + 1);
    }

    // Room for a key of `length` bytes, its word's copy and a step more; never for key bytes
    // past what the key offsets can count. At the first key: as many bytes a row reserved for
    // every row expected, up to max_reserved_key_bytes (the key bytes grow by doubling beyond,
    // as a string does).
    void grow_key_bytes(std::size_t length) {
        if (key_bytes + length > max_offset) {
            throw_result_overflow();
        }
        if (!key_bytes_reserved) {
            key_bytes_reserved = true;
            keys_end = reached_keys_end(in);
            out.key_bytes.reserve(std::min(max_reserved_key_bytes, rows_expected * (length + 1))
                                  + key_copy_width);
        }
        const std::size_t needed = key_bytes + length + key_copy_width;
        size_ahead(out.key_bytes, needed,
                   needed + std::clamp<std::size_t>(key_bytes, 64, most_key_bytes_a_step));
        key_room = std::min(out.key_bytes.size(), max_offset + key_copy_width);
    }

    BestTuples &out;
    const bool hit_values;
    const std::size_t r;
    const std::size_t most_rows;     // whose hits comb's offsets count
    const std::size_t rows_expected; // 0 when not known
    const HitsBatch &in;
    const char *keys_end = nullptr; // known at the first row
    std::size_t rows = 0;           // written
    std::size_t room = 0;           // rows the columns are sized for
    std::size_t key_bytes = 0;      // written
    std::size_t key_room = 0;
    std::size_t flag_nulls = 0;
    bool key_bytes_reserved = false;
};

// The result rows of one combine_best call: a row's stores, into the room of `result_`.
struct BestRowWriter {
    BestRowWriter(BestTuples &out, const HitsBatch &in, bool hit_values, std::size_t r,
                  std::size_t rows)
        : result_(out, in, hit_values, r, rows) {}

    // The row of the tuple whose hit j is the row's hit positions[j] at its entry digits[j]
    // (j < count, count = r), of these sums.
    template <typename Entry>
    void emit(std::int64_t row_number, const Entry &sum, const RowHits<Entry> &row,
              const std::vector<std::size_t> &positions,
              const std::vector<std::size_t> &digits, std::size_t count) {
        const std::size_t at = result_.rows;
        if (at == result_.room) {
            result_.grow_rows(); // or throws past the offsets' limit
        }
        BestTuples &out = result_.out;
        std::int32_t *comb = out.comb.data() + at * count;
        double *t = out.t.data() + at * count;
        constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
        std::int32_t flag = lowest; // the largest of the hits that have one
        bool has_flag = false;
        std::string_view held[keys_at_hand];
        std::size_t key_length = count - 1; // the commas
        for (std::size_t j = 0; j < count; ++j) {
            const Participant &hit = row.hits_[positions[j]];
            comb[j] = hit.position;
            t[j] = hit.t;
            flag = std::max(flag, hit.has_flag ? hit.flag : lowest);
            has_flag = has_flag || hit.has_flag;
            const std::string_view key = row.keys_[hit.first + digits[j]];
            if (j < keys_at_hand) {
                held[j] = key;
            }
            key_length += key.size();
        }
        const std::size_t key_at = result_.key_bytes;
        if (key_at + key_length + key_copy_width > result_.key_room) {
            result_.grow_key_bytes(key_length); // or throws past the offsets' limit
        }
        if (result_.hit_values) {
            for (std::size_t j = 0; j < count; ++j) {
                const Entry &part = row.parts_[row.hits_[positions[j]].first + digits[j]];
                out.hit_pz[at * count + j] = part.pz;
                out.hit_px[at * count + j] = part.px;
                out.hit_py[at * count + j] = part.py;
                out.hit_ke[at * count + j] = part.ke;
            }
        }
        out.row[at] = row_number;
        out.pz[at] = sum.pz;
        out.px[at] = sum.px;
        out.py[at] = sum.py;
        out.ke[at] = sum.ke;
        out.flag[at] = has_flag ? flag : 0;
        out.flag_bitmap[at / 8] |= static_cast<std::uint8_t>(std::uint8_t{has_flag} << (at % 8));
        result_.flag_nulls += has_flag ? 0 : 1;
        out.key_offsets[at + 1] = static_cast<std::int32_t>(key_at + key_length);
        // The key last: its byte stores may alias anything, the columns' pointers too.
        char *text = &out.key_bytes[key_at];
        for (std::size_t j = 0; j < count; ++j) {
            if (j != 0) {
                *text++ = ',';
            }
            const std::string_view key =
                j < keys_at_hand ? held[j] : row.keys_[row.hits_[positions[j]].first + digits[j]];
            copy_key(text, key);
            text += key.size();
        }
        result_.key_bytes = key_at + key_length;
        result_.rows = at + 1;
    }

    void finish() { result_.finish(); }

private:
    // A key of a few bytes copied as one word where the batch's bytes run on past it (the
    // room past the bytes written takes the rest of the word, written over by what follows).
    void copy_key(char *to, std::string_view key) const {
        if (key.size() <= key_copy_width
            && result_.keys_end - key.data() >= static_cast<std::ptrdiff_t>(key_copy_width)) {
            std::memcpy(to, key.data(), key_copy_width);
        } else {
            copy_key_bytes(to, key.data(), key.size());
        }
    }

    ResultRoom result_;
};

} // namespace

} // namespace velmor::columns
