"""python -m kavelin_monitor train|score ...: the two commands by name."""

from __future__ import annotations

import sys

USAGE = "usage: python -m kavelin_monitor {train,score} ...  (the same as kavelin-train, kavelin-score)"


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    if not args or args[0] not in ("train", "score"):
        if args and args[0] in ("-h", "--help"):
            print(USAGE)
            return 0
        print(USAGE, file=sys.stderr)
        return 2
    if args[0] == "train":
        from .cli.train import main as command
    else:
        from .cli.score import main as command
    return command(args[1:])


if __name__ == "__main__":
    sys.exit(main())
