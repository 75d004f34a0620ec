"""Memory figures of this process (glibc, Linux), shared by the leak tests and the
memory-limit child."""

import ctypes


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)  # glibc 2.33 and later
if _mallinfo2 is not None:
    _mallinfo2.restype = Mallinfo2
HAS_MALLINFO2 = _mallinfo2 is not None


def heap_in_use():
    """Bytes malloc has handed out and not had back (native allocations included)."""
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def _statm(field):
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[field]) * 4096


def address_space():
    """Bytes of address space mapped."""
    return _statm(0)


def resident():
    """Bytes of resident pages."""
    return _statm(1)


def anonymous():
    """Bytes of the pages the process's own allocations hold: resident ones that no file backs,
    and those swapped out. Unlike resident(), this stays put when memory pressure evicts file
    pages (code, mapped files) that the process then faults back in, or swaps its pages out."""
    total = 0
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssShmem", "VmSwap"):
                total += int(value.split()[0]) * 1024  # in kB
    return total
