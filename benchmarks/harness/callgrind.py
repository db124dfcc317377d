"""Callgrind from both ends: the client requests a worker issues to count only
around a call, and the reading of the dumps it leaves."""

import contextlib
import ctypes
import mmap
import os
import platform
import re


class Callgrind:
    """Callgrind's client requests, issued from Python.

    A client request is a fixed instruction sequence that valgrind recognises
    and the processor treats as a no-op. The eleven instructions below are that
    sequence for amd64 wrapped into a function `long request(long *args)`:
    rax = args, rdx = 0 (the result outside valgrind), the four rotations of rdi
    that add up to 128 bits (rdi is unchanged), `xchg rbx, rbx`, return rdx.
    """
    CODE = bytes.fromhex("4889f8" "31d2" "48c1c703" "48c1c70d" "48c1c73d" "48c1c733"
                         "4887db" "4889d0" "c3")
    BASE = (ord("C") << 24) | (ord("T") << 16)
    DUMP_STATS_AT, ZERO_STATS, START, STOP = BASE + 3, BASE + 1, BASE + 4, BASE + 5
    RUNNING_ON_VALGRIND = 0x1001

    def __init__(self):
        if platform.machine() not in ("x86_64", "AMD64"):
            raise RuntimeError("client requests are written for x86_64 only")
        self._page = mmap.mmap(-1, mmap.PAGESIZE,
                               prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
        self._page.write(self.CODE)
        address = ctypes.addressof(ctypes.c_char.from_buffer(self._page))
        self._request = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.POINTER(ctypes.c_long))(address)

    def __call__(self, code, arg=0):
        args = (ctypes.c_long * 6)(code, arg, 0, 0, 0, 0)
        return self._request(args)

    def on_valgrind(self):
        return self(self.RUNNING_ON_VALGRIND) != 0

    @contextlib.contextmanager
    def counting(self, label):
        text = ctypes.create_string_buffer(label.encode())
        self(self.START)
        self(self.ZERO_STATS)
        try:
            yield
        finally:
            self(self.DUMP_STATS_AT, ctypes.addressof(text))
            self(self.STOP)


def command(valgrind, out_file):
    """The command-line prefix that runs a program under callgrind, counting
    nothing until a client request switches counting on."""
    return [valgrind, "--tool=callgrind", "--instr-atstart=no",
            f"--callgrind-out-file={out_file}"]


def parse(path):
    """Self cost (Ir) per object file and per (object, function) of one dump."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
               "cfl": "fl", "fn": "fn", "cfn": "fn"}
    label = None
    per_object, per_function = {}, {}
    ob = fn = None
    skip_next_cost = False
    name_re = re.compile(r"\((\d+)\)(?: (.*))?")
    with open(path, errors="replace") as f:
        for line in f:
            if not line or line[0] in "\n#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip_next_cost:  # inclusive cost of a call: not self cost
                    skip_next_cost = False
                    continue
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                per_object[ob] = per_object.get(ob, 0) + cost
                per_function[ob, fn] = per_function.get((ob, fn), 0) + cost
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key == "calls":
                skip_next_cost = True
                continue
            if key in kind_of:
                m = name_re.match(value)
                table = names[kind_of[key]]
                if m:
                    if m.group(2) is not None:
                        table[m.group(1)] = m.group(2)
                    value = table.get(m.group(1), value)
                if key == "ob":
                    ob = value
                elif key == "fn":
                    fn = value
                continue
            if line.startswith("desc: Trigger: Client Request: "):
                label = line.split("Client Request: ", 1)[1].strip()
    return label, per_object, per_function


def dump_entry(per_object, per_function, library_path):
    """The figures of one dump: total instructions, the share and the top
    functions of the library at `library_path` (if given), the top objects,
    and under "_functions" the self cost per object:function."""
    total = sum(per_object.values())
    entry = {"instructions": total}
    if library_path is not None:
        own = sum(v for k, v in per_object.items() if k and os.path.realpath(k) == library_path)
        entry["library_instructions"] = own
        entry["library_share"] = own / total if total else None
        funcs = {}
        for (ob, fn), v in per_function.items():
            if ob and os.path.realpath(ob) == library_path:
                fn = re.sub(r"'\d+$", "", fn or "?")  # recursion levels together
                funcs[fn] = funcs.get(fn, 0) + v
        entry["library_top_functions"] = sorted(([fn, v] for fn, v in funcs.items()),
                                                key=lambda fv: -fv[1])[:12]
    top = sorted(per_object.items(), key=lambda kv: -kv[1])[:8]
    entry["top_objects"] = [[os.path.basename(k or "?"), v] for k, v in top]
    functions = {}
    for (ob, fn), v in per_function.items():
        key = os.path.basename(ob or "?") + ":" + re.sub(r"'\d+$", "", fn or "?")
        functions[key] = functions.get(key, 0) + v
    entry["_functions"] = functions  # for the differences; not written out
    return entry
