"""Missing values: what a training does with them (drop or hold), how a
row with some of them is scored (the missing variables estimated through
the model), and when a variable has been missing for too long."""

from .estimate import Completed, Completion
from .rows import Incomplete, Prepared, widened
from .spans import Span, Spans
from .policy import (DEFAULT_HOLD_LIMIT, DEFAULT_POLICY, MOSTLY_MISSING, POLICIES, Gaps, Policy,
                     apply, lagged_runs, mostly_missing, reference_rows)

__all__ = ["Completed", "Completion", "DEFAULT_HOLD_LIMIT", "DEFAULT_POLICY", "Gaps",
           "Incomplete", "MOSTLY_MISSING", "POLICIES", "Policy", "Prepared", "Span", "Spans",
           "apply", "lagged_runs", "mostly_missing", "reference_rows", "widened"]
