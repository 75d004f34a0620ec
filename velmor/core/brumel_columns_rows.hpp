// The columnar kernel's reading of a row: its hits that take part, their entries and keys,
// a map's repeated keys read as the record path reads them. Included by brumel_columns.cpp
// only, so that all of it inlines into the kernel; Python-free.
#pragma once

#include "brumel_columns.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::columns {

// Internal to the one file that includes it, as the kernel's own code is: the same
// inlining as if written there.
namespace {

// A hit that takes part, with its entries at [first, first + size) of the row's tables.
struct Participant {
    std::int32_t position; // in the row's hits
    double t;
    bool has_flag;
    std::int32_t flag;
    std::size_t first;
    std::size_t size;
    bool comma; // a key holds a comma: joined keys of a combination may collide
};

// Beyond this many entries a map's duplicate keys are found by hashing.
constexpr std::size_t linear_key_search = 16;

// memcmp(a, b, n) == 0 for the few bytes of a hit's keys, without a call: fixed-size
// loads that overlap, reading only [0, n).
inline bool same_bytes(const char *a, const char *b, std::size_t n) {
    const auto equal = [&](std::size_t at, auto word) {
        std::memcpy(&word, a + at, sizeof word);
        decltype(word) other;
        std::memcpy(&other, b + at, sizeof other);
        return word == other;
    };
    if (n > 16) {
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        return equal(0, std::uint64_t{}) && equal(n - 8, std::uint64_t{});
    }
    if (n >= 4) {
        return equal(0, std::uint32_t{}) && equal(n - 4, std::uint32_t{});
    }
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// A hit takes part when it is valid and its map holds an entry.
inline bool takes_part(const HitsBatch &in, std::int64_t h) {
    return (in.hit_valid == nullptr || in.hit_valid[h] != 0)
           && in.map_offsets[h] < in.map_offsets[h + 1];
}

// Entries [e0, e0 + count) and their keys into parts and keys, which are apart from the
// batch's columns (no checks of overlap: a map holds a few entries).
template <typename Entry>
inline void copy_entries(const HitsBatch &in, std::int64_t e0, std::size_t count,
                         Entry *__restrict parts, std::string_view *__restrict keys) {
    for (std::size_t j = 0; j < count; ++j) {
        const std::int64_t e = e0 + static_cast<std::int64_t>(j);
        keys[j] = std::string_view(in.key_bytes + in.key_offsets[e],
                                   static_cast<std::size_t>(in.key_offsets[e + 1]
                                                            - in.key_offsets[e]));
        parts[j] = Entry{in.pz[e], in.px[e], in.py[e], in.ke[e]};
    }
}

// The row at hand of one combine_best call, reused row by row: its hits that take part,
// their entries (Entry: pz, px, py, ke) and keys, and the batch's reference keys.
template <typename Entry>
struct RowHits {
    RowHits(const HitsBatch &batch, StopCheck &stop) : in_(batch), stop_(stop) {}

    void gather(std::size_t i) {
        hits_.clear();
        entries_ = 0;
        largest_map_ = 0;
        any_comma_ = false;
        if (in_.row_valid != nullptr && in_.row_valid[i] == 0) {
            return;
        }
        const std::int64_t begin = in_.row_offsets[i];
        const std::int64_t end = in_.row_offsets[i + 1];
        if (end - begin > std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("combine_best: a row holds more than 2147483647 hits");
        }
        for (std::int64_t h = begin; h < end; ++h) {
            stop_.done(1);
            if (!takes_part(in_, h)) {
                continue;
            }
            const std::int64_t e0 = in_.map_offsets[h];
            const std::int64_t e1 = in_.map_offsets[h + 1];
            // Written in place, field by field: a hit built aside and copied in is stored
            // in narrow pieces and read back wide, which stalls the loads.
            Participant &hit = hits_.emplace_back();
            hit.position = static_cast<std::int32_t>(h - begin);
            hit.t = in_.t[h];
            hit.first = entries_;
            make_room(static_cast<std::size_t>(e1 - e0));
            if (in_.flag != nullptr && (in_.flag_valid == nullptr || in_.flag_valid[h] != 0)) {
                hit.has_flag = true;
                hit.flag = in_.flag[h];
            }
            if (reference_keys(e0, e1)) {
                add_reference_entries(hit, e0, e1);
            } else {
                add_entries(hit, e0, e1);
                // A row's first hit of other keys, none repeated, is the reference for
                // the next ones (and rows).
                if (hits_.size() == 1 && hit.size == static_cast<std::size_t>(e1 - e0)) {
                    set_reference(e0, e1, hit.comma);
                }
            }
            largest_map_ = std::max(largest_map_, hit.size);
            any_comma_ = any_comma_ || hit.comma;
        }
    }

    // Whether the keys of entries [e0, e1) are the reference keys, in their order.
    bool reference_keys(std::int64_t e0, std::int64_t e1) const {
        const std::size_t count = reference_ends_.size();
        if (count == 0 || static_cast<std::size_t>(e1 - e0) != count) {
            return false;
        }
        const std::int64_t from = in_.key_offsets[e0];
        for (std::size_t j = 0; j < count; ++j) {
            if (in_.key_offsets[e0 + static_cast<std::int64_t>(j) + 1] - from
                != reference_ends_[j]) {
                return false;
            }
        }
        return same_bytes(in_.key_bytes + from, reference_bytes_,
                          static_cast<std::size_t>(reference_ends_.back()));
    }

    void set_reference(std::int64_t e0, std::int64_t e1, bool comma) {
        const std::int64_t from = in_.key_offsets[e0];
        reference_bytes_ = in_.key_bytes + from;
        reference_ends_.clear();
        for (std::int64_t e = e0; e < e1; ++e) {
            reference_ends_.push_back(in_.key_offsets[e + 1] - from);
        }
        reference_comma_ = comma;
    }

    // Room for `count` more entries past those of the row so far: the tables only grow, so
    // that a row's entries are stored without a check each.
    void make_room(std::size_t count) {
        if (parts_.size() - entries_ < count) {
            parts_.resize(entries_ + count);
            keys_.resize(entries_ + count);
        }
    }

    // The reference keys hold no repeated key: every entry stays.
    void add_reference_entries(Participant &hit, std::int64_t e0, std::int64_t e1) {
        const auto count = static_cast<std::size_t>(e1 - e0);
        copy_entries(in_, e0, count, parts_.data() + entries_, keys_.data() + entries_);
        entries_ += count;
        hit.size = count;
        hit.comma = reference_comma_;
        stop_.done(hit.size);
    }

    // A map with a repeated key reads as a dict built from its pairs would: the
    // first place, the last value.
    void add_entries(Participant &hit, std::int64_t e0, std::int64_t e1) {
        const bool hashed = static_cast<std::size_t>(e1 - e0) > linear_key_search;
        if (hashed) {
            key_index_.clear();
        }
        for (std::int64_t e = e0; e < e1; ++e) {
            const std::string_view key(in_.key_bytes + in_.key_offsets[e],
                                       static_cast<std::size_t>(in_.key_offsets[e + 1]
                                                                - in_.key_offsets[e]));
            const Entry part{in_.pz[e], in_.px[e], in_.py[e], in_.ke[e]};
            std::size_t at = entries_;
            if (hashed) {
                at = key_index_.try_emplace(key, entries_).first->second;
            } else {
                for (std::size_t k = hit.first; k < entries_; ++k) {
                    if (keys_[k] == key) {
                        at = k;
                        break;
                    }
                }
            }
            if (at == entries_) {
                keys_[entries_] = key;
                parts_[entries_] = part;
                ++entries_;
                hit.comma = hit.comma || key.find(',') != std::string_view::npos;
            } else {
                parts_[at] = part;
            }
            stop_.done(1);
        }
        hit.size = entries_ - hit.first;
    }

    const HitsBatch &in_;
    StopCheck &stop_;

    std::vector<Participant> hits_;
    // The row's entries and keys are the first entries_ of these (they keep their size from
    // row to row).
    std::vector<Entry> parts_;
    std::vector<std::string_view> keys_;
    std::size_t entries_ = 0;
    bool any_comma_ = false; // a hit of the row has a key holding a comma
    std::unordered_map<std::string_view, std::size_t> key_index_;
    std::size_t largest_map_ = 0; // of the row's hits

    // The batch's reference keys: those of the first hit of a row whose keys differ from
    // the last reference, none repeated. A hit of the same keys needs no search for repeats.
    const char *reference_bytes_ = nullptr;
    std::vector<std::int64_t> reference_ends_; // of each key, from the first's start
    bool reference_comma_ = false;
};

} // namespace

} // namespace velmor::columns
