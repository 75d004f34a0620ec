// Hit records and the analysis functions of brumel.
//
// Records are plain values. The one thing copies share is the flag integer,
// which no function ever writes after making it.
#pragma once

#include "brumel_stop.hpp"
#include "brumel_white_list.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor {

// The analysis result of one hit under one hypothesis, or a sum of them.
struct AnalyzedHit {
    double pz;
    double px;
    double py;
    double ke;

    AnalyzedHit &operator+=(const AnalyzedHit &other);
};

AnalyzedHit operator+(AnalyzedHit lhs, const AnalyzedHit &rhs);

// An empty pointer means "no flag".
using Flag = std::shared_ptr<std::int32_t>;

// Hypothesis key (UTF-8 bytes) to analysis result.
using Analyses = std::unordered_map<std::string, AnalyzedHit>;

struct Hit {
    double t;
    double x;
    double y;
    Analyses as_;
    Flag flag;
};

using Hits = std::vector<Hit>;

struct CombinedHit {
    Hits comb;
    Analyses as_;
    Flag flag;
};

using CombinedHits = std::vector<CombinedHit>;

// Diagnostic text forms, numbers written as printf's "%f" writes them.
std::string to_string(const AnalyzedHit &hit);
std::string to_string(const Hit &hit);

Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y);
Hits zip_to_hits(std::vector<double> t,
                 std::vector<double> x,
                 std::vector<double> y,
                 std::vector<std::int32_t> flag);

// Whether a hit takes part in combine's white-list form: one of its keys is listed.
bool has_listed_key(const Hit &hit, const WhiteList &white_list);

CombinedHits combine(Hits hits, std::int32_t r);
CombinedHits combine(Hits hits, std::int32_t r, const WhiteList &white_list);
// The same, reporting every tuple built to `stop`, which may end the call by throwing.
CombinedHits combine(Hits hits, std::int32_t r, StopCheck &stop);
CombinedHits combine(Hits hits, std::int32_t r, const WhiteList &white_list, StopCheck &stop);

} // namespace velmor
