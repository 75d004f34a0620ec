"""Find the fragments of three-body break-ups among detector hits.

A molecule breaks up into three charged fragments whose momenta sum to zero.
A time-of-flight spectrometer with a uniform extraction field of strength E
over a length L pushes every fragment (mass m, charge q) onto a
position-sensitive detector that records the time t and the position x, y of
each hit. For a hypothesis (m, q) the measurement gives back the momentum:

    a  = q E / m                      (acceleration along the field)
    pz = m L / t - m a t / 2          (from L = vz t + a t^2 / 2)
    px = m x / t,   py = m y / t
    ke = (pz^2 + px^2 + py^2) / (2 m)

Every hit is analysed under every fragment hypothesis; `combine` forms all
triples, `as_minsqsum` keeps the hypothesis triple whose momenta sum closest
to zero, triples whose momentum sum exceeds a cut are dropped (momentum
conservation), and `filter_duphits` keeps triples that share no hit.

Units: mass in u, charge in e, time in ns, length in mm, field in V/mm,
momentum in u mm/ns, energy in eV.
"""
from __future__ import annotations

import argparse
import math
import random
import time

import brumel

ACCELERATION_UNIT = 9.6485e-5  # mm/ns^2 for 1 e V/mm acting on 1 u
ENERGY_UNIT = 10364.27  # eV in 1 u (mm/ns)^2
FRAGMENTS = {"O+": (16.0, 1.0), "C+": (12.0, 1.0), "S+": (32.0, 1.0)}
FIELD = 20.0  # V/mm
LENGTH = 100.0  # mm


def time_of_flight(m: float, q: float, pz: float) -> float:
    a = q * FIELD * ACCELERATION_UNIT / m
    v = pz / m
    return (-v + math.sqrt(v * v + 2 * a * LENGTH)) / a


def analyse(t: float, x: float, y: float, m: float, q: float) -> dict:
    a = q * FIELD * ACCELERATION_UNIT / m
    pz = m * LENGTH / t - m * a * t / 2
    px, py = m * x / t, m * y / t
    return {"pz": pz, "px": px, "py": py, "ke": (pz * pz + px * px + py * py) / (2 * m) * ENERGY_UNIT}


def simulate_event(rng: random.Random, background: int) -> tuple[list, list, list, list]:
    """One break-up plus background hits; returns the columns and the true species per hit."""
    p1 = [rng.gauss(0, 0.15) for _ in range(3)]
    p2 = [rng.gauss(0, 0.15) for _ in range(3)]
    momenta = [p1, p2, [-a - b for a, b in zip(p1, p2)]]
    t, x, y, truth = [], [], [], []
    for name, p in zip(FRAGMENTS, momenta):
        m, q = FRAGMENTS[name]
        tof = time_of_flight(m, q, p[0])
        t.append(tof + rng.gauss(0, 0.2))
        x.append(p[1] / m * tof + rng.gauss(0, 0.1))
        y.append(p[2] / m * tof + rng.gauss(0, 0.1))
        truth.append(name)
    for _ in range(background):
        t.append(rng.uniform(500, 2500))
        x.append(rng.uniform(-40, 40))
        y.append(rng.uniform(-40, 40))
        truth.append(None)
    return t, x, y, truth


def momentum_sum_squared(combined: dict) -> float:
    (p,) = combined["as_"].values()
    return p["pz"] ** 2 + p["px"] ** 2 + p["py"] ** 2


def analyse_event(t, x, y, cut: float) -> list:
    hits = brumel.zip_to_hits(t, x, y)
    for hit in hits:
        hit["as_"] = {name: analyse(hit["t"], hit["x"], hit["y"], m, q) for name, (m, q) in FRAGMENTS.items()}
    best = brumel.as_minsqsum(brumel.combine(hits, 3))
    conserving = [c for c in best if momentum_sum_squared(c) < cut * cut]
    return brumel.filter_duphits(conserving)


def found_truth(kept: list, t: list, truth: list) -> bool:
    species = {ti: name for ti, name in zip(t, truth) if name}
    for combined in kept:
        (key,) = combined["as_"]
        names = key.split(",")
        times = [hit["t"] for hit in combined["comb"]]
        if all(species.get(ti) == name for ti, name in zip(times, names)) and len(set(names)) == 3:
            return True
    return False


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=200, help="number of simulated events")
    parser.add_argument("--background", type=int, default=2, help="random hits per event")
    parser.add_argument("--seed", type=int, default=1, help="seed of the simulation")
    parser.add_argument("--cut", type=float, default=0.02, help="largest momentum sum kept, u mm/ns")
    args = parser.parse_args(argv)

    rng = random.Random(args.seed)
    events = [simulate_event(rng, args.background) for _ in range(args.events)]
    start = time.perf_counter()
    found = 0
    for t, x, y, truth in events:
        found += found_truth(analyse_event(t, x, y, args.cut), t, truth)
    elapsed = time.perf_counter() - start
    print(f"{args.events} events, {args.background} background hits each")
    print(f"throughput: {args.events / elapsed:,.0f} events/s")
    print(f"true fragment triple found with the right species: {found / args.events:.1%}")


if __name__ == "__main__":
    main()
