"""Missing values: what a training does with them (drop or hold), how a
row with some of them is scored (the missing variables estimated through
the model), and when a variable has been missing for too long."""

from .estimate import Completed, Completion
from .policy import (DEFAULT_HOLD_LIMIT, DEFAULT_POLICY, MOSTLY_MISSING, POLICIES, Gaps, Policy,
                     apply, lagged_runs, mostly_missing, reference_rows)

__all__ = ["Completed", "Completion", "DEFAULT_HOLD_LIMIT", "DEFAULT_POLICY", "MOSTLY_MISSING",
           "POLICIES", "Gaps", "Policy", "apply", "lagged_runs", "mostly_missing",
           "reference_rows"]
