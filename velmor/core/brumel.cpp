#include "brumel.hpp"
#include "brumel_combinations.hpp"
#include "brumel_tuple.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace velmor {

AnalyzedHit &AnalyzedHit::operator+=(const AnalyzedHit &other) {
    pz += other.pz;
    px += other.px;
    py += other.py;
    ke += other.ke;
    return *this;
}

AnalyzedHit operator+(AnalyzedHit lhs, const AnalyzedHit &rhs) { return lhs += rhs; }

namespace {

std::string fixed(double value) {
    // "%f" writes the whole integer part, so 1e308 needs more than 300 characters.
    const int size = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

} // namespace

std::string to_string(const AnalyzedHit &hit) {
    return "<AnalyzedHit {'pz': " + fixed(hit.pz) + ", 'px': " + fixed(hit.px)
           + ", 'py': " + fixed(hit.py) + ", 'ke': " + fixed(hit.ke) + "}>";
}

std::string to_string(const Hit &hit) {
    return "<Hit {'t': " + fixed(hit.t) + ", 'x': " + fixed(hit.x) + ", 'y': " + fixed(hit.y)
           + "}>";
}

Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y) {
    const std::size_t n = std::min({t.size(), x.size(), y.size()});
    Hits hits;
    hits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        hits.push_back(Hit{t[i], x[i], y[i], {}, {}});
    }
    return hits;
}

Hits zip_to_hits(std::vector<double> t,
                 std::vector<double> x,
                 std::vector<double> y,
                 std::vector<std::int32_t> flag) {
    const std::size_t n = std::min({t.size(), x.size(), y.size(), flag.size()});
    Hits hits;
    hits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        hits.push_back(Hit{t[i], x[i], y[i], {}, std::make_shared<std::int32_t>(flag[i])});
    }
    return hits;
}

namespace {

constexpr std::uint64_t max_reserved_keys = 4096;

// The hypothesis entries of one hit in its map's iteration order: the digit
// table of its place in next_tuple's counter.
using KeyTable = std::vector<const Analyses::value_type *>;

KeyTable key_table(const Analyses &as_) {
    KeyTable table;
    table.reserve(as_.size());
    for (const auto &entry : as_) {
        table.push_back(&entry);
    }
    return table;
}

// Whether every tuple joins to a key of its own: no key holds a comma.
bool joined_keys_distinct(const std::vector<KeyTable> &tables,
                          const std::vector<std::size_t> &positions) {
    for (std::size_t p : positions) {
        for (const auto *entry : tables[p]) {
            if (entry->first.find(',') != std::string::npos) {
                return false;
            }
        }
    }
    return true;
}

CombinedHit combine_one(Hits &filtered,
                        const std::vector<KeyTable> &tables,
                        const std::vector<std::size_t> &positions,
                        StopCheck &stop) {
    const std::size_t r = positions.size();
    CombinedHit combined;
    std::uint64_t tuples = 1;
    for (std::size_t p : positions) {
        const Hit &hit = filtered[p];
        if (hit.flag && (!combined.flag || *hit.flag > *combined.flag)) {
            combined.flag = hit.flag;
        }
        tuples *= tables[p].size();
    }
    if (combined.flag) {
        // The group owns its flag; it never shares a hit's integer.
        combined.flag = std::make_shared<std::int32_t>(*combined.flag);
    }

    // Keys with commas can join many tuples to few keys: then reserve no more than
    // a small map's worth, and let a larger one grow as it fills.
    combined.as_.reserve(joined_keys_distinct(tables, positions)
                             ? tuples
                             : std::min(tuples, max_reserved_keys));
    std::vector<std::size_t> digits(r, 0);
    std::string joined;
    for (std::uint64_t i = 0; i < tuples; ++i) {
        joined.clear();
        AnalyzedHit summed{+0.0, +0.0, +0.0, +0.0};
        for (std::size_t j = 0; j < r; ++j) {
            const auto &entry = *tables[positions[j]][digits[j]];
            append_to_joined_key(joined, entry.first);
            add_analysis(summed, entry.second);
        }
        finish_joined_key(joined);
        combined.as_.try_emplace(joined, summed); // equal joined keys: the first tuple stays
        // A tuple costs more the longer its key: a step per byte, at least r - 1 commas.
        stop.done(1 + joined.size());

        next_tuple(digits, r, [&](std::size_t j) { return tables[positions[j]].size(); });
    }

    // Last, since the key tables point into the hits. A hit's last combination
    // takes it by move instead of a copy.
    const std::size_t n = filtered.size();
    const bool first_done = last_holder_of_first(positions, n);
    const bool all_done = first_done && positions[0] == n - r;
    combined.comb.reserve(r);
    for (std::size_t j = 0; j < r; ++j) {
        Hit &hit = filtered[positions[j]];
        if (j == 0 ? first_done : all_done) {
            combined.comb.push_back(std::move(hit));
        } else {
            combined.comb.push_back(hit);
        }
    }
    return combined;
}

CombinedHits combine_taking_part(Hits filtered, std::int32_t r, StopCheck &stop) {
    const std::size_t n = filtered.size();
    if (r < 0 || static_cast<std::uint64_t>(r) > n) {
        return {};
    }
    const auto k = static_cast<std::size_t>(r);
    std::vector<std::size_t> sizes;
    sizes.reserve(n);
    for (const Hit &hit : filtered) {
        sizes.push_back(hit.as_.size());
    }
    check_tuple_count(sizes, k, [] { return "combine"; });
    const std::uint64_t count = combination_count(n, k);
    CombinedHits result;
    if (count > result.max_size()) {
        throw std::bad_alloc();
    }
    result.reserve(count);

    std::vector<KeyTable> tables;
    tables.reserve(n);
    for (const Hit &hit : filtered) {
        tables.push_back(key_table(hit.as_));
    }

    std::vector<std::size_t> positions(k);
    first_combination(positions);
    do {
        result.push_back(combine_one(filtered, tables, positions, stop));
    } while (next_combination(positions, n) != k);
    return result;
}

void check_r(std::int32_t r) {
    // Callers rely on this exact type and text, whatever the standard library says.
    if (r == 0) {
        throw std::out_of_range("basic_string::erase");
    }
}

} // namespace

bool has_listed_key(const Hit &hit, const WhiteList &white_list) {
    return std::any_of(hit.as_.begin(), hit.as_.end(),
                       [&](const auto &entry) { return white_list.count(entry.first) != 0; });
}

CombinedHits combine(Hits hits, std::int32_t r, StopCheck &stop) {
    check_r(r);
    Hits filtered;
    filtered.reserve(hits.size());
    for (Hit &hit : hits) {
        if (!hit.as_.empty()) {
            filtered.push_back(std::move(hit));
        }
    }
    return combine_taking_part(std::move(filtered), r, stop);
}

CombinedHits combine(Hits hits, std::int32_t r, const WhiteList &white_list, StopCheck &stop) {
    check_r(r);
    Hits filtered;
    filtered.reserve(hits.size());
    for (Hit &hit : hits) {
        if (has_listed_key(hit, white_list)) {
            filtered.push_back(std::move(hit));
        }
    }
    return combine_taking_part(std::move(filtered), r, stop);
}

CombinedHits combine(Hits hits, std::int32_t r) {
    NeverStop never;
    return combine(std::move(hits), r, never);
}

CombinedHits combine(Hits hits, std::int32_t r, const WhiteList &white_list) {
    NeverStop never;
    return combine(std::move(hits), r, white_list, never);
}

} // namespace velmor
