"""The parts of benchmarks/bench.py: one module per measurement, beside the
shared pieces they use.

    common.py         workloads, settings and targets; loading the two sides;
                      starting a worker process and reading its result
    standins.py       trivial stand-ins for every library that ae_train touches
    callgrind.py      callgrind's client requests and the reading of its dumps
    source.py         the source tree: its commit, and kavelin built from it
    report.py         the header of the figures, the table, the JSON file

    wall.py           wall time of one call with the real libraries
    own_cost.py       own cost per training step, with the stand-ins
    instructions.py   instructions under callgrind, real libraries and stand-ins
    import_time.py    the time of `import kavelin` beyond its libraries
    memory.py         peak memory of one call

A measurement module holds its worker (run in a fresh interpreter), the
summary of what its workers return, and its rows of the table.
"""

from . import import_time, instructions, memory, own_cost, wall

# In the order of --only; the table lists them per workload in this order too.
MEASUREMENTS = (wall, own_cost, instructions, import_time, memory)
