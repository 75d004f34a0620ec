"""Plain-Python model of brumel's four functions, on plain dicts.

Tests check brumel against it, and benchmarks use it as the pure-Python baseline.
"""

# Maps iterate in dict order here, in hash order in brumel: the two can differ only in
# which of tied square sums as_minsqsum picks, and which tuple a colliding joined key keeps.

import random
from itertools import combinations, product

_FIELDS = ("pz", "px", "py", "ke")


def _result(a):
    return {"pz": float(a["pz"]), "px": float(a["px"]), "py": float(a["py"]), "ke": float(a["ke"])}


def _as(as_):
    return {k: _result(a) for k, a in as_.items()}


def hit_dict(h):
    """A hit in the form brumel returns it: a new dict, "flag" only when there is one."""
    out = {"t": float(h["t"]), "x": float(h["x"]), "y": float(h["y"]), "as_": _as(h.get("as_", {}))}
    if "flag" in h:
        out["flag"] = h["flag"]
    return out


def combined_dict(c, as_=None):
    """A combined hit in the form brumel returns it, optionally with another as_."""
    out = {"comb": [hit_dict(h) for h in c["comb"]],
           "as_": _as(c.get("as_", {})) if as_ is None else as_}
    if "flag" in c:
        out["flag"] = c["flag"]
    return out


def _copy(h):
    return {**h, "as_": {k: a.copy() for k, a in h["as_"].items()}}


def zip_to_hits(t, x, y, flag=None):
    if flag is None:
        return [{"t": float(a), "x": float(b), "y": float(c), "as_": {}}
                for a, b, c in zip(t, x, y)]
    return [{"t": float(a), "x": float(b), "y": float(c), "as_": {}, "flag": f}
            for a, b, c, f in zip(t, x, y, flag)]


def combine(hits, r, white_list=None):
    if r == 0:
        raise IndexError("basic_string::erase")
    if white_list is None:
        taking = [hit_dict(h) for h in hits if h.get("as_")]
    else:
        taking = [hit_dict(h) for h in hits if any(k in white_list for k in h.get("as_", ()))]
    if r < 0 or r > len(taking):
        return []
    # Per hit, once: its keys with their values as tuples.
    tables = [[(k, tuple(a[f] for f in _FIELDS)) for k, a in h["as_"].items()] for h in taking]
    out = []
    for positions in combinations(range(len(taking)), r):
        as_ = {}
        # product() varies its last factor fastest; reversed, the first hit's key does.
        for tup in product(*(tables[p] for p in reversed(positions))):
            tup = tup[::-1]
            key = ",".join(k for k, _ in tup)
            if key in as_:
                continue  # first tuple wins
            # From +0.0, one addition per hit in comb order: -0.0 components become +0.0.
            pz = px = py = ke = 0.0
            for _, (a, b, c, d) in tup:
                pz += a
                px += b
                py += c
                ke += d
            as_[key] = {"pz": pz, "px": px, "py": py, "ke": ke}
        comb = [_copy(taking[p]) for p in positions]
        record = {"comb": comb, "as_": as_}
        flags = [h["flag"] for h in comb if "flag" in h]
        if flags:
            record["flag"] = max(flags)
        out.append(record)
    return out


def _minsqsum(c, white_list):
    best_key = best = None
    for k, a in c.get("as_", {}).items():
        if white_list is not None and k not in white_list:
            continue
        pz, px, py = float(a["pz"]), float(a["px"]), float(a["py"])
        s = (pz * pz + px * px) + py * py
        # Strict <: the first of equal sums wins, and a NaN met first is never replaced.
        if best is None or s < best:
            best_key, best = k, s
    return combined_dict(c, {} if best is None else {best_key: _result(c["as_"][best_key])})


def as_minsqsum(hit_or_hits, white_list=None):
    if isinstance(hit_or_hits, dict):
        return _minsqsum(hit_or_hits, white_list)
    return [m for m in (_minsqsum(c, white_list) for c in hit_or_hits) if m["as_"]]


def filter_duphits(hits, rng=None):
    if rng is None:
        rng = random.Random(random.SystemRandom().getrandbits(32))
    n = len(hits)
    index = list(range(n))
    for k in range(1, n):
        j = rng.randint(0, k)
        index[k], index[j] = index[j], index[k]
    used = set()  # never holds NaN: a set would match the very same NaN object
    kept = [False] * n
    for i in index:
        times = [float(h["t"]) for h in hits[i]["comb"]]
        if any(t in used for t in times):
            continue
        kept[i] = True
        used.update(t for t in times if t == t)
    return [combined_dict(c) for c, keep in zip(hits, kept) if keep]
