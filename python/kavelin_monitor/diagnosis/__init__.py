"""Saying where: which variables a fault acts on.

- :mod:`.reconstruction`: reconstruction-based contributions through the
  network to Q, T² and the alarm's combined index (:class:`Reconstruction`,
  :class:`Index`, :class:`Contributions`), a lagged model's lag copies
  counted as one variable (:func:`lag_groups`);
- :mod:`.ranking`: the EWMA of contributions that explains a smoothed alarm
  (:class:`Smoother`, :func:`smoothed`) and a row's leading variables
  (:func:`leading`);
- :mod:`.stuck`: tags that stop moving for longer than their training
  record ever did (:func:`runs_of`, :func:`stuck_limits`,
  :class:`StuckTags`, :class:`Stuck`);
- :mod:`.movers`: the variables that left their normal band first
  (:func:`out_of_band`, :class:`Movers`, :func:`first_movers`);
- :mod:`.explaining`: all of it for one record as rows stream by
  (:class:`Diagnoser`, :class:`Explained`).

Arrays in, arrays out: nothing here reads or writes a file or says a word
to the user beyond the reasons a contribution is unavailable.
"""

from .explaining import Diagnoser, Explained, prediction_reconstruction
from .movers import Mover, Movers, first_movers, out_of_band
from .ranking import Leader, Leaders, Smoother, leading, smoothed
from .reconstruction import (ABSORBED, AVAILABLE, NOT_A_NUMBER, NOT_CONVERGED, UNAVAILABLE,
                             Contributions, Index, Reconstruction, lag_groups)
from .stuck import Runs, Stuck, StuckTags, chance_run, runs_of, stuck_limits

__all__ = ["ABSORBED", "AVAILABLE", "NOT_A_NUMBER", "NOT_CONVERGED", "UNAVAILABLE",
           "Contributions", "Diagnoser", "Explained", "Index", "Leader", "Leaders", "Mover",
           "Movers", "Reconstruction", "Runs", "Smoother", "Stuck", "StuckTags", "chance_run",
           "first_movers", "lag_groups", "leading", "out_of_band", "prediction_reconstruction",
           "runs_of", "smoothed", "stuck_limits"]
