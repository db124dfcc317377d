"""A small plant on an OPC UA server of its own, to try the live source
against: four tags (temp, pressure, flow, level under ns=2) that move
together, a new value every --period seconds; with --fault-after, the level
leaves its relation to the others after that many seconds.

    pip install ".[opcua]"
    python examples/opcua_plant.py --history history.csv --tags tags.csv
    kavelin-train history.csv --index-column time --out plant.json
    kavelin-score plant.json opc.tcp://127.0.0.1:4840 --tags tags.csv --follow

--history writes normal rows of the same plant to train on first, --tags
the tag map of its four tags. Ctrl-C stops the server.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import datetime
import logging
import sys

import numpy as np
from asyncua import Server, ua

TAGS = ("temp", "pressure", "flow", "level")


def plant_rows(count: int, rng: np.random.Generator, drift: float = 0.0) -> np.ndarray:
    """count rows of the four tags; drift moves the level off its relation."""
    a, b = rng.normal(size=(2, count))
    noise = rng.normal(scale=0.1, size=(4, count))
    return np.column_stack([300.0 + 5.0 * (a + noise[0]),
                            1.0e5 + 2.0e3 * (a - b + noise[1]),
                            2.0 + 0.3 * (b + noise[2]),
                            0.5 + 0.1 * (a + b + noise[3]) + drift])


def write_history(path: str, rows: int, rng: np.random.Generator) -> None:
    start = datetime.datetime(2026, 1, 1)
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(("time", *TAGS))
        for i, row in enumerate(plant_rows(rows, rng)):
            stamp = start + datetime.timedelta(seconds=i)
            writer.writerow((stamp.isoformat(sep=" "), *(f"{v:.6g}" for v in row)))


def write_tags(path: str) -> None:
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(("column", "node"))
        writer.writerows((tag, f"ns=2;s={tag}") for tag in TAGS)


async def serve(host: str, port: int, period: float, fault_after: float | None,
                rng: np.random.Generator) -> None:
    server = Server()
    await server.init()
    server.set_endpoint(f"opc.tcp://{host}:{port}/")
    server.set_server_name("kavelin example plant")
    index = await server.register_namespace("urn:kavelin:example-plant")
    plant = await server.nodes.objects.add_object(ua.NodeId("plant", index), "plant")
    first = plant_rows(1, rng)[0]
    variables = [await plant.add_variable(ua.NodeId(tag, index), tag, float(value))
                 for tag, value in zip(TAGS, first)]
    async with server:
        print(f"serving opc.tcp://{host}:{port} (Ctrl-C stops it)", file=sys.stderr, flush=True)
        loop = asyncio.get_running_loop()
        started = loop.time()
        while True:
            await asyncio.sleep(period)
            late = fault_after is not None and loop.time() - started > fault_after
            for variable, value in zip(variables, plant_rows(1, rng, 0.5 if late else 0.0)[0]):
                await variable.write_value(float(value))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4840)
    parser.add_argument("--period", type=float, default=0.5,
                        help="seconds between two new values (default 0.5)")
    parser.add_argument("--fault-after", type=float, metavar="SECONDS",
                        help="the level drifts off after this many seconds")
    parser.add_argument("--history", metavar="CSV", help="write 600 normal rows to train on")
    parser.add_argument("--tags", metavar="CSV", help="write the tag map")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    if args.history:
        write_history(args.history, 600, rng)
    if args.tags:
        write_tags(args.tags)
    logging.getLogger("asyncua").setLevel(logging.ERROR)
    try:
        asyncio.run(serve(args.host, args.port, args.period, args.fault_after, rng))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
