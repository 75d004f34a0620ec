// Combined hits in a compact form, for the two functions that only read, check
// and pick: as_minsqsum and filter_duphits.
//
// A list of combined hits lives in one Storage: every as_ entry of every record
// and hit in one array, every hit in another, each record naming its runs of
// them. No entry has a node or a key of its own: a key is a view of text that
// the binding keeps alive for the call (a Python str, say), or of a string in
// the storage's own texts. Results are the argument with fewer records or
// entries named; nothing is copied.
#pragma once

#include "brumel.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::compact {

// One as_ entry. `origin` is the binding's own handle on the object that holds
// the key text, or null; the core never looks at it.
struct Entry {
    std::string_view key;
    const void *origin;
    AnalyzedHit analysis;
};

// Consecutive elements of one of the storage arrays.
struct Span {
    std::size_t first;
    std::size_t count;
};

struct Hit {
    double t;
    double x;
    double y;
    Span as_;
    std::optional<std::int32_t> flag;
};

struct CombinedHit {
    Span comb; // into Storage::hits
    Span as_;  // into Storage::entries
    std::optional<std::int32_t> flag;
};

struct Storage {
    std::vector<Entry> entries;
    std::vector<Hit> hits;
    std::deque<std::string> texts; // key texts that no other object holds; a deque never moves them
};

// The argument of the list forms.
struct CombinedHits {
    Storage storage;
    std::vector<CombinedHit> records;
};

// The argument of the one-record forms.
struct OneCombinedHit {
    Storage storage;
    CombinedHit record;
};

// as_minsqsum names a record's entry of the least square sum (among the listed
// keys, given a white list); ties go to the entry met first in the record's own
// entry order. The list forms drop a record left with none.
//
// filter_duphits keeps the records, in input order, that in a random visiting
// order meet no time a record kept before them used.
OneCombinedHit as_minsqsum(OneCombinedHit hit);
OneCombinedHit as_minsqsum(OneCombinedHit hit, const WhiteList &white_list);
CombinedHits as_minsqsum(CombinedHits hits);
CombinedHits as_minsqsum(CombinedHits hits, const WhiteList &white_list);

CombinedHits filter_duphits(CombinedHits hits);

} // namespace velmor::compact
