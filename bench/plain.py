"""The record path in plain Python, as a physicist would write it: the contender brumel has to beat.

itertools for the combinations, dict comprehensions and {**h} copies, no defensive float() calls,
and new dicts out, as brumel gives them. Gives brumel's results (equal as dicts; filter_duphits
draws its own random order) on input such as the chain's: dicts with exactly brumel's keys, no
two tied square sums, no NaN times, no joined keys that collide.
"""
import random
from itertools import combinations, product


def copy_hit(h):
    return {**h, "as_": {k: {**a} for k, a in h["as_"].items()}}


def combine(hits, r):
    taking = [h for h in hits if h.get("as_")]
    out = []
    for group in combinations(taking, r):
        as_ = {}
        for tup in product(*[h["as_"].items() for h in group]):
            key = ",".join([k for k, _ in tup])
            if key not in as_:
                pz = px = py = ke = 0.0
                for _, a in tup:
                    pz += a["pz"]
                    px += a["px"]
                    py += a["py"]
                    ke += a["ke"]
                as_[key] = {"pz": pz, "px": px, "py": py, "ke": ke}
        record = {"comb": [copy_hit(h) for h in group], "as_": as_}
        flags = [h["flag"] for h in group if "flag" in h]
        if flags:
            record["flag"] = max(flags)
        out.append(record)
    return out


def square_sum(a):
    return a["pz"] * a["pz"] + a["px"] * a["px"] + a["py"] * a["py"]


def as_minsqsum(hits):
    out = []
    for c in hits:
        as_ = c["as_"]
        if as_:
            best = min(as_, key=lambda k: square_sum(as_[k]))
            out.append({**c, "comb": [copy_hit(h) for h in c["comb"]], "as_": {best: {**as_[best]}}})
    return out


def filter_duphits(hits):
    order = list(range(len(hits)))
    random.shuffle(order)
    used = set()
    kept = [False] * len(hits)
    for i in order:
        times = [h["t"] for h in hits[i]["comb"]]
        if used.isdisjoint(times):
            kept[i] = True
            used.update(times)
    return [{**c, "comb": [copy_hit(h) for h in c["comb"]],
             "as_": {k: {**a} for k, a in c["as_"].items()}}
            for c, keep in zip(hits, kept) if keep]
