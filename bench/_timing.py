"""What every benchmark shares: the interleaved best-of timer, and the loader of a compiled
module of another build, beside this one's.

The machine is noisy: a repeat takes every contender once, starting one further along the
list than the repeat before, so that a slow spell falls on all of them alike; the figure is
a contender's best repeat.
"""
from __future__ import annotations

import gc
import importlib.machinery
import importlib.util
import math
import pathlib
import time


def rotated(names, repeats):
    """The names in timing order: every repeat takes each once, rotated by one."""
    names = list(names)
    for repeat in range(repeats):
        start = repeat % len(names)
        yield from names[start:] + names[:start]


def best_of(measure, names, repeats):
    """name -> the least of measure(name) over the repeats, taken in rotated order."""
    best = dict.fromkeys(names, math.inf)
    for name in rotated(best, repeats):
        best[name] = min(best[name], measure(name))
    return best


def once(fn):
    """Seconds of one call."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best_times(jobs, repeats):
    """name -> best seconds of one run of jobs[name], each run once untimed first."""
    for job in jobs.values():
        job()
    return best_of(lambda name: once(jobs[name]), jobs, repeats)


def time_block(fn, calls):
    """Seconds per call over `calls` calls; each result frees the previous one inside the timing."""
    gc.collect()
    out = fn()
    start = time.perf_counter()
    for _ in range(calls):
        out = fn()
    elapsed = time.perf_counter() - start
    del out
    return elapsed / calls


def calls_for(fn, target):
    """The calls of fn that last about `target` seconds."""
    fn()
    return max(1, math.ceil(target / max(once(fn), 1e-9)))


def best_blocks(contenders, repeats, target):
    """name -> best seconds per call of contenders[name], in blocks of about `target` seconds."""
    calls = {name: calls_for(fn, target) for name, fn in contenders.items()}
    return best_of(lambda name: time_block(contenders[name], calls[name]), contenders, repeats)


def load_extension(name, path):
    """A compiled module from a file, under its own name but outside sys.modules."""
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location(name, str(path), loader=loader))
    loader.exec_module(module)
    return module


def load_build(path, module):
    """The compiled `module` (dotted, e.g. brumel_arrow._kernel) of another build: `path` is
    its file, or the build dir (or a site-packages) that holds it."""
    path = pathlib.Path(path)
    *package, name = module.split(".")
    if path.is_dir():
        where = path.joinpath(*package)
        found = sorted(f for suffix in importlib.machinery.EXTENSION_SUFFIXES
                       for f in where.glob(name + suffix))
        if not found:
            suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
            raise SystemExit(f"no {module} in {path} (no {where / name}{suffix})")
        path = found[0]
    return load_extension(name, path)
