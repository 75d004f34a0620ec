/*
 * Narrows what records name instead of touching stored data: entries and hits are only read here,
 * so a span left in a record still points at the same elements. The as_minsqsum overloads all end
 * in keep_least_square_sum, which shrinks one record's as_ span, and they differ in the key
 * predicate passed down and in whether emptied records are dropped. filter_duphits leaves the
 * spans alone and shortens the record list, using a random visiting order and the shared walk.
 */
#include "brumel_compact.hpp"

#include "brumel_filter_walk.hpp"
#include "brumel_random.hpp"
#include "brumel_stop.hpp"
#include "brumel_tuple.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace velmor::compact {

namespace {

// Names only the entry with the least square sum among the considered ones, or
// none. Strict <: ties and a leading NaN stay.
template <typename Considered>
void keep_least_square_sum(const Storage &storage, CombinedHit &record, Considered considered) {
    const std::size_t end = record.as_.first + record.as_.count;
    // The index `end` stands for "none chosen yet", so the first considered entry is taken
    // whatever its sum.
    std::size_t chosen = end;
    double least = 0.0;
    for (std::size_t i = record.as_.first; i < end; ++i) {
        const Entry &entry = storage.entries[i];
        if (!considered(entry.key)) {
            continue;
        }
        const double sqsum = square_sum(entry.analysis);
        if (chosen == end || sqsum < least) {
            chosen = i;
            least = sqsum;
        }
    }
    // With sums 3.0, 1.0, 1.0 at entries 4 to 6, the span becomes {5, 1}.
    record.as_ = chosen == end ? Span{record.as_.first, 0} : Span{chosen, 1};
}

template <typename Considered>
CombinedHits keep_least_square_sums(CombinedHits hits, Considered considered) {
    for (CombinedHit &record : hits.records) {
        keep_least_square_sum(hits.storage, record, considered);
    }
    // A record that arrived with no entries goes too, even when every key is considered.
    auto emptied = [](const CombinedHit &record) { return record.as_.count == 0; };
    hits.records.erase(std::remove_if(hits.records.begin(), hits.records.end(), emptied),
                       hits.records.end());
    return hits;
}

bool any_key(std::string_view) { return true; }

// Views of the white list's strings, which outlive the call.
using ListedKeys = std::unordered_set<std::string_view>;

ListedKeys listed_keys(const WhiteList &white_list) {
    return ListedKeys(white_list.begin(), white_list.end());
}

// The predicate holds a reference to the set, so callers keep the set in a named local until the
// walk is done.
auto listed_in(const ListedKeys &listed) {
    return [&listed](std::string_view key) { return listed.count(key) != 0; };
}

} // namespace

OneCombinedHit as_minsqsum(OneCombinedHit hit) {
    keep_least_square_sum(hit.storage, hit.record, any_key);
    return hit;
}

// With no listed key the record still comes back, its as_ count 0.
OneCombinedHit as_minsqsum(OneCombinedHit hit, const WhiteList &white_list) {
    const ListedKeys listed = listed_keys(white_list);
    keep_least_square_sum(hit.storage, hit.record, listed_in(listed));
    return hit;
}

CombinedHits as_minsqsum(CombinedHits hits) {
    return keep_least_square_sums(std::move(hits), any_key);
}

CombinedHits as_minsqsum(CombinedHits hits, const WhiteList &white_list) {
    const ListedKeys listed = listed_keys(white_list);
    return keep_least_square_sums(std::move(hits), listed_in(listed));
}

CombinedHits filter_duphits(CombinedHits hits) {
    const std::vector<CombinedHit> &records = hits.records;
    const std::size_t n = records.size();
    const std::vector<std::size_t> index = random_visiting_order(n);

    // A record's times are its hits'.
    struct RecordTimes {
        const CombinedHits &hits;
        std::pair<std::size_t, std::size_t> range(std::size_t i) const {
            const Span comb = hits.records[i].comb;
            return {comb.first, comb.first + comb.count};
        }
        double at(std::size_t k) const { return hits.storage.hits[k].t; }
    };
    // Flags by record index let the pass below restore input order after the random visit.
    std::vector<bool> kept(n, false);
    std::size_t kept_count = 0;
    UsedTimes used;
    NeverStop never;
    // Times {1, 2}, {2, 3}, {3, 4}: visiting the middle record first keeps it alone; otherwise the
    // two outer ones stay.
    keep_unless_time_used(index.data(), n, RecordTimes{hits}, used,
                          [&](std::size_t i) {
                              kept[i] = true;
                              ++kept_count;
                          },
                          never);

    std::vector<CombinedHit> result;
    result.reserve(kept_count);
    for (std::size_t i = 0; i < n; ++i) {
        if (kept[i]) {
            result.push_back(records[i]);
        }
    }
    hits.records = std::move(result);
    return hits;
}

} // namespace velmor::compact
