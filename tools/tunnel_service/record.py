"""A thread-safe log of what the service received and sent, for assertions."""

import collections
import threading
import time

# Oldest events are forgotten beyond this, so a long demo or benchmark run
# cannot grow the record without end.
MAX_EVENTS = 100_000


def _matches(ev, match):
    for k, want in match.items():
        if k not in ev:
            return False
        got = ev[k]
        if callable(want):
            if not want(got):
                return False
        elif got != want:
            return False
    return True


class Record:
    """Events are dicts with at least "kind" and "t" (seconds since the epoch)."""

    def __init__(self):
        self._events = collections.deque(maxlen=MAX_EVENTS)
        self._cond = threading.Condition()
        self._seq = 0

    def add(self, kind, **fields):
        ev = {"kind": kind, "t": time.time(), **fields}
        with self._cond:
            self._seq += 1
            ev["seq"] = self._seq
            self._events.append(ev)
            self._cond.notify_all()
        return ev

    def events(self, kind=None, **match):
        """Events of a kind (all kinds when None) whose fields equal, or satisfy
        the predicates given in, match."""
        with self._cond:
            evs = list(self._events)
        return [e for e in evs if (kind is None or e["kind"] == kind) and _matches(e, match)]

    def wait_for(self, kind, timeout=10.0, count=1, **match):
        """Waits until count events match and returns the count-th one."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self._events if e["kind"] == kind and _matches(e, match)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    kinds = collections.Counter(e["kind"] for e in self._events)
                    raise TimeoutError(
                        f"no {count} {kind!r} event(s) matching {sorted(match)} within "
                        f"{timeout}s; recorded: {dict(kinds)}")
                self._cond.wait(left)

    def clear(self):
        with self._cond:
            self._events.clear()
