"""Builders of the records brumel reads: one set of defaults for every test."""


def analysis(pz=0.0, px=0.0, py=0.0, ke=0.0):
    """One analysis result, as a hit's `as_` maps it."""
    return {"pz": pz, "px": px, "py": py, "ke": ke}


def random_analysis(rng):
    """An analysis of random values: no two square sums tie, so each minimum is unique."""
    return analysis(rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(0, 5))


def hit(t=1.0, x=2.0, y=3.0, **fields):
    """A hit dict; `fields` (as_, flag or any other key) follow t, x and y in order. The
    defaults differ, so a field read from the wrong place shows."""
    return {"t": t, "x": x, "y": y, **fields}


def combined(comb=(), **fields):
    """A combined-hit dict; `fields` (as_, flag or any other key) follow comb in order."""
    return {"comb": list(comb), **fields}
