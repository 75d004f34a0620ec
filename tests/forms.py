"""Comparable forms of result records, shared by the tests."""


def canon(rec):
    """A record dict (or list of them) as nested pairs: key order and exact value types
    count; `as_` maps come back in hash order, so only their entries are sorted."""
    if isinstance(rec, list):
        return [canon(r) for r in rec]
    out = []
    for k, v in rec.items():
        if k == "as_":
            v = sorted((key, canon(a)) for key, a in v.items())
        elif k == "comb":
            v = [canon(h) for h in v]
        else:
            v = (type(v).__name__, repr(v))
        out.append((k, v))
    return out
