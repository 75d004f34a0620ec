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
#include <limits>
#include <stdexcept>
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

// The result rows of one combine_best call.
struct BestRowWriter {
    BestRowWriter(BestTuples &out, bool hit_values, std::size_t rows)
        : out_(out), hit_values_(hit_values), rows_(rows) {}

    // The row of the tuple whose hit j is the row's hit positions[j] at its entry digits[j]
    // (j < count), of these sums.
    template <typename Entry>
    void emit(std::int64_t row_number, const Entry &sum, const RowHits<Entry> &row,
              const std::vector<std::size_t> &positions,
              const std::vector<std::size_t> &digits, std::size_t count) {
        bool has_flag = false;
        std::int32_t flag = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const Participant &hit = row.hits_[positions[j]];
            out_.comb.push_back(hit.position);
            out_.t.push_back(hit.t);
            if (hit.has_flag && (!has_flag || hit.flag > flag)) {
                has_flag = true;
                flag = hit.flag;
            }
            if (hit_values_) {
                const Entry &part = row.parts_[hit.first + digits[j]];
                out_.hit_pz.push_back(part.pz);
                out_.hit_px.push_back(part.px);
                out_.hit_py.push_back(part.py);
                out_.hit_ke.push_back(part.ke);
            }
        }
        append_key(row, positions, digits, count);
        if (out_.comb.size() > max_offset || out_.key_bytes.size() > max_offset) {
            throw std::length_error("combine_best: the result of one batch exceeds 2^31 - 1 "
                                    "hits or key bytes; use smaller batches");
        }
        out_.comb_offsets.push_back(static_cast<std::int32_t>(out_.comb.size()));
        out_.key_offsets.push_back(static_cast<std::int32_t>(out_.key_bytes.size()));
        out_.row.push_back(row_number);
        out_.pz.push_back(sum.pz);
        out_.px.push_back(sum.px);
        out_.py.push_back(sum.py);
        out_.ke.push_back(sum.ke);

        const std::size_t slot = out_.flag.size();
        out_.flag.push_back(flag);
        if (slot % 8 == 0) {
            out_.flag_bitmap.push_back(0);
        }
        if (has_flag) {
            out_.flag_bitmap.back() |= static_cast<std::uint8_t>(1u << (slot % 8));
        } else {
            ++out_.flag_nulls;
        }
    }

    // The joined key of the tuple, onto key_bytes.
    template <typename Entry>
    void append_key(const RowHits<Entry> &row, const std::vector<std::size_t> &positions,
                    const std::vector<std::size_t> &digits, std::size_t count) {
        append_joined_key(out_.key_bytes, count, [&](std::size_t j) {
            return row.keys_[row.hits_[positions[j]].first + digits[j]];
        });
        reserve_key_bytes();
    }

    // Once the first key is in: room for as many bytes a row for every row, up to
    // max_reserved_key_bytes (the key bytes grow by doubling beyond, as a string does).
    void reserve_key_bytes() {
        if (!key_bytes_reserved_) {
            key_bytes_reserved_ = true;
            const std::size_t per_row = out_.key_bytes.size() + 1;
            out_.key_bytes.reserve(std::min(max_reserved_key_bytes, rows_ * per_row));
        }
    }

    BestTuples &out_;
    const bool hit_values_;
    const std::size_t rows_; // expected in the result, 0 when not known
    bool key_bytes_reserved_ = false;
};

} // namespace

} // namespace velmor::columns
