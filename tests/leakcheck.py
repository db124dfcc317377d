"""Repetition leak check for calls into the extension.

    assert_no_leak(fn, *args, expect=TypeError, kwargs={"epoch": 1})

calls ``fn(*args, **kwargs)`` a few times to warm up caches, then ``repeat``
times more, and fails if the number of live gc-tracked objects, the number
of allocated memory blocks, or the
reference count of any argument (positional values, keyword keys and values,
and anything in ``track``; ints, booleans and None excepted) is higher afterwards.  With ``expect`` every call
must raise that exception; it is caught and dropped.  ``kwargs`` is a plain
dict so that any key, strings or not, reaches the callee.  ``block_slack``
widens the allowance for allocator blocks alone, for calls into libraries
that grow caches of their own on every call.

With ``rounds`` above 1 the ``repeat`` calls are made that many times over,
and the object and block counts must stay within their allowance in at least
one round: a cache that settles slowly grows in bursts, now and then, while
a leak grows in every round.  Reference counts are compared across all rounds.

The objects alive when the check starts are frozen (``gc.freeze``) for its
length: the collections between rounds then walk only what the calls made,
not the hundreds of thousands of objects the libraries keep, and the object
count is of those alone.  A leak is of objects made by the calls, which stay
counted; the frozen ones go back to the collector when the check ends.
"""
import gc
import sys


STATIC_REFS = 1 << 28


def _call_once(fn, args, kwargs, expect):
    if expect is None:
        fn(*args, **kwargs)
        return
    try:
        fn(*args, **kwargs)
    except expect:
        return
    raise AssertionError(f"{fn!r} did not raise {expect!r}")


def _snapshot(objs):
    gc.collect()
    return (len(gc.get_objects()), sys.getallocatedblocks(),
            [sys.getrefcount(o) for o in objs])


def assert_no_leak(fn, *args, expect=None, kwargs=None, track=(),
                   repeat=200, warmup=10, slack=10, block_slack=None, rounds=1):
    kwargs = {} if kwargs is None else kwargs
    # Small ints, booleans and None are shared by the whole interpreter, so
    # their counts move for reasons of their own; so do the objects it
    # allocates statically or makes immortal (names such as "__init__"),
    # whose counts start near a billion.
    watched = [o for o in (*args, *kwargs.keys(), *kwargs.values(), *track)
               if type(o) not in (int, bool, type(None)) and sys.getrefcount(o) < STATIC_REFS]
    gc.freeze()
    try:
        for _ in range(warmup):
            _call_once(fn, args, kwargs, expect)
        snapshots = [_snapshot(watched)]
        for _ in range(rounds):
            for _ in range(repeat):
                _call_once(fn, args, kwargs, expect)
            snapshots.append(_snapshot(watched))
    finally:
        gc.unfreeze()
    # Growth of the object and block counts in the round that grew least
    # (with one round, the only one).
    objs_grown = min(after[0] - before[0] for before, after in zip(snapshots, snapshots[1:]))
    blocks_grown = min(after[1] - before[1] for before, after in zip(snapshots, snapshots[1:]))
    refs_before, refs_after = snapshots[0][2], snapshots[-1][2]
    least = f" (the least of {rounds} rounds)" if rounds > 1 else ""

    grown = [(o, b, a) for o, b, a in zip(watched, refs_before, refs_after)
             if a != b]
    assert not grown, "reference counts changed over %d calls: %s" % (
        repeat * rounds, ", ".join(f"{o!r}: {b} -> {a}" for o, b, a in grown))
    # A handful of objects may come and go with the interpreter's own caches;
    # a leak of one object per call shows up as `repeat` or more.  Objects that
    # the collector does not track only show in the allocator's block count.
    assert objs_grown <= slack, f"{objs_grown} more live objects after {repeat} calls{least}"
    # The allocator's count also moves with the libraries' and the test
    # runner's own caches; a per-call leak grows it by at least `repeat`.
    allowed = max(slack, repeat // 4) if block_slack is None else block_slack
    assert blocks_grown <= allowed, f"{blocks_grown} more memory blocks after {repeat} calls{least}"


# Allocator-block allowance for calls that train with the real libraries:
# torch's own caches grow for a long while whoever drives them (see
# test_a_library_fault_mid_training).
REAL_BLOCKS = 1000

