"""The closest of the names a user could have meant, for the messages that
refuse a name: an option, a column, an index column.

A name that differs only in case (``Date`` for ``date``) is the first
suggestion; otherwise difflib's closest match, if any is close enough.
"""

from __future__ import annotations

import difflib
from collections.abc import Iterable

# difflib's ratio a suggestion needs at the least (its own default).
CUTOFF = 0.6


def closest(name: str, choices: Iterable[object]) -> str | None:
    """The choice the user most likely meant by name, or None."""
    names = [str(c) for c in choices]
    if name in names:
        return None
    folded = name.casefold()
    for candidate in names:
        if candidate.casefold() == folded:
            return candidate
    by_folded: dict[str, str] = {}
    for candidate in names:
        by_folded.setdefault(candidate.casefold(), candidate)
    match = difflib.get_close_matches(folded, list(by_folded), n=1, cutoff=CUTOFF)
    return by_folded[match[0]] if match else None


def did_you_mean(name: str, choices: Iterable[object]) -> str:
    """' (did you mean 'x'?)' for the closest choice, or '' without one."""
    match = closest(name, choices)
    return f" (did you mean '{match}'?)" if match is not None else ""


def quoted(names: Iterable[str], choices: Iterable[object]) -> str:
    """Each name quoted, followed by its suggestion: "'cpii' (did you mean
    'cpi'?), 'x'"."""
    pool = list(choices)
    return ", ".join(f"'{n}'{did_you_mean(n, pool)}" for n in names)
