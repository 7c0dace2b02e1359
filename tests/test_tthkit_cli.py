#!/usr/bin/env python3
"""End-to-end tests of the tthkit command, one group per CTest test.

Usage: test_tthkit_cli.py --exe PATH --version V [--emulator=WORD]... GROUP

A command built for another machine runs under the emulator, one word per
--emulator (qemu-user, "qemu-s390x;-L;/usr/s390x-linux-gnu" as a ;-list or
repeated), put in front of it wherever it is started.

Every group builds its fixtures in a scratch directory of its own. Roots of
the fixture contents are the known ones of the tree hash tests; everything
else is checked against rhash, against the command's own one-thread run, or
against the text it must print.
"""
import argparse
import base64
import json
import os
import pty
import random
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

EMPTY = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"    # ""
ZERO = "VK54ZIEEVTWNAUI5D5RDFIL37LX2IQNSTAXFKSA"     # one zero byte
A1024 = "L66Q4YVNAFWVS23X2HJIRA5ZJ7WXR3F26RSASFA"    # 1024 x "A"
A1025 = "PZMRYHGY6LTBEH63ZWAHDORHSYTLO4LEFUIKHWY"    # 1025 x "A"

TRY_HELP = b"Try 'tthkit --help' for more information.\n"
# What a walk of fixture_tree's t says once at its end: its link is not followed.
LINK_NOTE = b"tthkit: 1 symbolic link not followed (-L follows them)\n"

EXE = ""
CMD = []    # the emulator's words, then EXE
VERSION = ""
failures = []


def traced_env():
    """The environment of a run under strace: LeakSanitizer cannot work under ptrace."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return env


def run(args, stdin=None, cwd=None, **kw):
    """stdin: bytes to pipe in, or an open file to read from."""
    feed = {"input": stdin} if stdin is None or isinstance(stdin, bytes) else {"stdin": stdin}
    return subprocess.run(CMD + args, cwd=cwd, capture_output=True, **feed, **kw)


def expect(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print(f"FAIL {what}\n{detail}", file=sys.stderr)


def expect_run(what, p, code, out=None, err=None):
    """The exit status, and stdout / stderr when given (bytes, exact)."""
    ok = p.returncode == code and (out is None or p.stdout == out) and (err is None or p.stderr == err)
    expect(what, ok, f"  exit {p.returncode} (want {code})\n  stdout {(p.stdout or b'')[:400]!r}\n"
                     f"  stderr {(p.stderr or b'')[:400]!r}\n  want out {out!r}\n  want err {err!r}")


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fixture_tree(root):
    """Names with a space, LF, CR, a backslash and UTF-8; a symlink and an empty
    directory that a walk passes over."""
    t = os.path.join(root, "t")
    write(os.path.join(t, "a b"), b"")
    write(os.path.join(t, "nl\nx"), b"\0")
    write(os.path.join(t, "cr\rx"), b"A" * 1024)
    write(os.path.join(t, "back\\slash"), b"A" * 1025)
    write(os.path.join(t, "\u00fc.txt"), b"")
    write(os.path.join(t, "sub", "z"), b"\0")
    os.makedirs(os.path.join(t, "sub", "empty"))
    os.symlink("a b", os.path.join(t, "link"))
    return t


# The walk's order: bytes of each name, depth first.
TREE = [("t/a b", EMPTY, 0), ("t/back\\slash", A1025, 1025), ("t/cr\rx", A1024, 1024),
        ("t/nl\nx", ZERO, 1), ("t/sub/z", ZERO, 1), ("t/\u00fc.txt", EMPTY, 0)]


def escaped(name):
    e = name.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    return ("\\", e) if e != name else ("", e)


def pct(name):
    keep = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in name.encode())


def group_formats(tmp):
    fixture_tree(tmp)
    golden = {
        "plain": "".join("%s%s  %s\n" % (escaped(n)[0], r, escaped(n)[1]) for n, r, _ in TREE),
        "tag": "".join("%sTTH (%s) = %s\n" % (escaped(n)[0], escaped(n)[1], r) for n, r, _ in TREE),
        "magnet": "".join("magnet:?xt=urn:tree:tiger:%s&xl=%d&dn=%s\n" % (r, s, pct(n)) for n, r, s in TREE),
        "lowercase": "".join("%s%s  %s\n" % (escaped(n)[0], r.lower(), escaped(n)[1]) for n, r, _ in TREE),
        "zero": "".join("%s  %s\0" % (r, n) for n, r, _ in TREE),
    }
    flags = {"plain": [], "tag": ["--tag"], "magnet": ["--magnet"], "lowercase": ["--lowercase"],
             "zero": ["-z"]}
    for form, want in golden.items():
        for j in ("1", "8"):
            p = run(flags[form] + ["-r", "-j", j, "t"], cwd=tmp)
            expect_run(f"format {form} -j {j}", p, 0, want.encode(), LINK_NOTE)
        # Every form we write checks under our own -c (zero lists are not read back).
        if form != "zero":
            write(os.path.join(tmp, "list"), want.encode())
            p = run(["-c", "list"], cwd=tmp)
            report = "".join("%s%s: OK\n" % (escaped(n)[0], escaped(n)[1]) for n, _, _ in TREE)
            expect_run(f"format {form} checks", p, 0, report.encode(), b"")

    # Standard input: name "-", no dn in a magnet; "-" and no FILE agree.
    for args in ([], ["-"]):
        expect_run(f"stdin {args}", run(args, stdin=b"A" * 1025), 0, f"{A1025}  -\n".encode(), b"")
    expect_run("stdin magnet", run(["--magnet"], stdin=b"\0"), 0,
               f"magnet:?xt=urn:tree:tiger:{ZERO}&xl=1\n".encode(), b"")
    # A pipe through one reader, bigger than a worker's share.
    big = os.urandom(9 << 20)
    write(os.path.join(tmp, "big"), big)
    want = run(["-j", "1", "big"], cwd=tmp).stdout.split()[0]
    expect_run("stdin pipe", run(["-"], stdin=big), 0, want + b"  -\n", b"")

    # Operands keep their order; a leading dash after --; a name that is not UTF-8.
    write(os.path.join(tmp, "-x"), b"")
    write(os.path.join(tmp.encode(), b"\xff\xfe"), b"\0")
    p = run(["--", "-x", "t/sub/z", b"\xff\xfe".decode("utf-8", "surrogateescape")], cwd=tmp)
    expect_run("operands, -- and not UTF-8", p, 0,
               f"{EMPTY}  -x\n{ZERO}  t/sub/z\n{ZERO}  ".encode() + b"\xff\xfe\n", b"")
    # As with GNU tools, the first -- that is not an option's argument ends the
    # options wherever it stands; behind it even -- is a name.
    for what, args, out in [
        ("-- behind an operand", ["t/sub/z", "--", "-x"], f"{ZERO}  t/sub/z\n{EMPTY}  -x\n"),
        ("options before a late --", ["t/sub/z", "--hex", "--", "-x"], None),
        ("-o takes -- as its file", ["-o", "--", "t/sub/z"], ""),
        ("--output takes -- too", ["--output", "--", "t/sub/z", "--", "-x"], ""),
    ]:
        p = run(args, cwd=tmp)
        if out is None:
            expect(what, p.returncode == 0 and p.stdout.endswith(b"  -x\n") and b"  t/sub/z\n" in p.stdout
                   and len(p.stdout.split(b"  ")[0]) == 48, repr(p))
        else:
            expect_run(what, p, 0, out.encode(), b"")
    with open(os.path.join(tmp, "--"), "rb") as f:
        expect("--output -- wrote --", f.read() == f"{ZERO}  t/sub/z\n{EMPTY}  -x\n".encode())
    os.remove(os.path.join(tmp, "--"))
    p = run(["-x", "--", "--"], cwd=tmp)
    expect("-x is still an option, the second -- a name", p.returncode == 2 and b"invalid option" in p.stderr, repr(p))
    p = run(["t/sub/z", "--", "--"], cwd=tmp)
    expect("a -- behind -- is a name", p.returncode == 1 and b"--: No such file" in p.stderr, repr(p))
    # An empty directory walked prints nothing.
    expect_run("empty directory", run(["-r", "t/sub/empty"], cwd=tmp), 0, b"", b"")


def leaves_of(data, block):
    """The level at block bytes, from the roots of the pieces."""
    out = []
    for off in range(0, max(len(data), 1), block):
        p = subprocess.run([*CMD, "-j", "1"], input=data[off:off + block], capture_output=True)
        out.append(p.stdout.split()[0])
    return out


def leaves_line(root, size, leaves, name):
    return root + b" %d " % size + b",".join(leaves) + b"  " + name + b"\n"


def group_leaves(tmp):
    data = os.urandom(300 * 1024 + 7)
    write(os.path.join(tmp, "f"), data)
    root = run(["f"], cwd=tmp).stdout.split()[0]
    for block, arg in ((65536, "--leaves"), (1024 << 2, "--leaves=4K"), (1 << 20, "--leaves=1048576"),
                       (65536, "--leaves=dc")):
        want = leaves_line(root, len(data), leaves_of(data, block), b"f")
        for j in ("1", "8"):
            expect_run(f"leaves {arg} -j {j}", run([arg, "-j", j, "f"], cwd=tmp), 0, want, b"")
        expect_run(f"leaves {arg} from stdin", run([arg, "-"], stdin=data), 0, want.replace(b"  f\n", b"  -\n"), b"")
    raw = b"".join(base64.b32decode(h + b"=") for h in leaves_of(data, 65536))
    expect_run("leaves raw", run(["--leaves=raw", "f"], cwd=tmp), 0, raw, b"")
    expect_run("leaves raw from stdin", run(["--leaves=raw"], stdin=data), 0, raw, b"")
    for args in (["--leaves=dc", "--leaves=raw"], ["--leaves=raw", "--leaves=dc"]):
        expect_run(f"leaves {args}", run(args + ["f"], cwd=tmp), 0, raw, b"")
    expect_run("leaves of empty", run(["--leaves=1024", "-"], stdin=b""), 0,
               f"{EMPTY} 0 {EMPTY}  -\n".encode(), b"")
    for bad in ("--leaves=1000", "--leaves=3072", "--leaves=512", "--leaves=x", "--leaves=DC"):
        p = run([bad, "f"], cwd=tmp)
        expect(f"leaves refuses {bad}", p.returncode == 2 and p.stdout == b"" and b"leaf block" in p.stderr,
               repr(p))
    p = run(["--leaves=raw", "f", "f"], cwd=tmp)
    expect("leaves raw takes one file", p.returncode == 2 and p.stdout == b"", repr(p))


def flipped(data, *offsets):
    d = bytearray(data)
    for o in offsets:
        d[o] ^= 0x10
    return bytes(d)


def group_tree(tmp):
    """Leaf lists that check back, and the blocks of a damaged file located."""
    # Every form with leaves checks back under --strict, names of every kind too.
    fixture_tree(tmp)
    write(os.path.join(tmp, "t", "big"), os.urandom(200 * 1024 + 3))
    names = [n for n, _, _ in TREE]
    names.insert(2, "t/big")
    report = "".join("%s%s: OK\n" % escaped(n) for n in names).encode()
    for form in ([], ["--tag"], ["--magnet"], ["--lowercase"], ["--tag", "--lowercase"]):
        for leaves in ("--leaves", "--leaves=1K", "--leaves=dc"):
            p = run(form + [leaves, "-r", "t"], cwd=tmp)
            expect_run(f"tree: hash {form} {leaves}", p, 0)
            write(os.path.join(tmp, "list"), p.stdout)
            expect_run(f"tree: {form} {leaves} checks back, strict", run(["-c", "--strict", "list"], cwd=tmp), 0,
                       report, b"")
    if shutil.which("rhash"):
        # Names rhash of every version keeps as they are; lines short enough for its line buffer.
        write(os.path.join(tmp, "r", "plain"), os.urandom(3000))
        write(os.path.join(tmp, "r", "big"), os.urandom(300 * 1024))
        p = run(["--magnet", "--leaves", "plain", "big"], cwd=os.path.join(tmp, "r"))
        write(os.path.join(tmp, "r", "list"), p.stdout)
        r = subprocess.run(["rhash", "-c", "list"], cwd=os.path.join(tmp, "r"), capture_output=True)
        expect("tree: rhash reads magnets with leaves", r.returncode == 0 and b"Everything OK" in r.stdout, repr(r))

    # Damage located: 16 blocks of 64 KiB, of 1 KiB, and Direct Connect's for a file of 40 MiB (320
    # blocks of 128 KiB).
    cases = [("64K", 65536, 16 * 65536, "--leaves"), ("1K", 1024, 16 * 1024, "--leaves=1K"),
             ("dc", 128 << 10, 40 << 20, "--leaves=dc")]
    for what, block, size, arg in cases:
        data = os.urandom(size)
        write(os.path.join(tmp, "d"), data)
        listed = run([arg, "d"], cwd=tmp).stdout
        count = size // block
        expect(f"tree {what}: {count} leaves", listed.count(b",") == count - 1, listed[:200])
        write(os.path.join(tmp, "dl"), listed)

        def check(damaged, verbose=False):
            write(os.path.join(tmp, "d"), damaged)
            return run(["-c"] + (["-v"] if verbose else []) + ["dl"], cwd=tmp)

        def report_of(runs, note=""):
            n = sum(b - a + 1 for a, b in runs)
            text = "d: FAILED" + note
            if runs:
                text += ", %d of %d blocks differ: bytes %s" % (n, count, ", ".join(
                    "%d-%d" % (a * block, min((b + 1) * block, size) - 1) for a, b in runs))
            return text.encode() + b"\n"

        fails = b"tthkit: WARNING: 1 computed root did NOT match\n"
        for j in (range(count) if count <= 16 else (0, 1, 100, count - 1)):
            expect_run(f"tree {what}: bit flipped in block {j}", check(flipped(data, j * block + block // 2)), 1,
                       report_of([(j, j)]), fails)
        expect_run(f"tree {what}: two runs", check(flipped(data, 3 * block, 7 * block + 5, 9 * block - 1)), 1,
                   report_of([(3, 3), (7, 8)]), fails)
        expect_run(f"tree {what}: first and last", check(flipped(data, 0, size - 1)), 1,
                   report_of([(0, 0), (count - 1, count - 1)]), fails)
        p = check(flipped(data, 2 * block), verbose=True)
        expect(f"tree {what}: -v tells each block", p.returncode == 1 and
               (f"  block 2, bytes {2 * block}-{3 * block - 1}: expected ").encode() in p.stdout, repr(p.stdout[:600]))
        cut = size - block - block // 3
        expect_run(f"tree {what}: truncated", check(flipped(data, 1)[:cut]), 1,
                   report_of([(0, 0), (cut // block, count - 1)],
                             f", shorter than listed ({cut} of {size} bytes)"), fails)
        expect_run(f"tree {what}: appended", check(data + b"x"), 1,
                   f"d: FAILED, longer than listed ({size + 1} of {size} bytes), no listed block differs\n".encode(),
                   fails)
        expect_run(f"tree {what}: intact", check(data), 0, b"d: OK\n", b"")

    # A short last block, and bytes appended to it: the block no longer is what was listed.
    data = os.urandom(15 * 65536 + 1000)
    write(os.path.join(tmp, "d"), data)
    write(os.path.join(tmp, "dl"), run(["--leaves", "d"], cwd=tmp).stdout)
    write(os.path.join(tmp, "d"), flipped(data, len(data) - 1))
    fails = b"tthkit: WARNING: 1 computed root did NOT match\n"
    expect_run("tree: short last block", run(["-c", "dl"], cwd=tmp), 1,
               b"d: FAILED, 1 of 16 blocks differ: bytes 983040-984039\n", fails)
    write(os.path.join(tmp, "d"), data + b"yz")
    expect_run("tree: appended to a short block", run(["-c", "dl"], cwd=tmp), 1,
               b"d: FAILED, longer than listed (984042 of 984040 bytes), 1 of 16 blocks differ: bytes 983040-984039\n",
               fails)

    # A tree that does not fold to its root fails its line, file unread (even one that is not there).
    write(os.path.join(tmp, "d"), data)
    line = run(["--leaves", "d"], cwd=tmp).stdout
    root, size, leaves = line.split(b"  ")[0].split(b" ")
    other = leaves.split(b",")
    other[3] = other[4]
    broken = b" ".join([root, size, b",".join(other)])
    write(os.path.join(tmp, "bt"), broken + b"  gone\n" + broken + b"  d\n" + line)
    expect_run("tree: leaves that do not fold", run(["-c", "bt"], cwd=tmp), 1,
               b"gone: FAILED, listed tree does not match its root\n"
               b"d: FAILED, listed tree does not match its root\nd: OK\n",
               b"tthkit: WARNING: 2 listed trees did NOT match their roots\n")
    # Leaves too many or too few for the listed size (the size edited, a leaf added or dropped) fail
    # their line in its own words, in every form, the file unread (even one that is not there).
    extra = leaves + b"," + other[0]
    misfits = [b" ".join([root, size, extra]) + b"  d",
               b" ".join([root, size, b",".join(leaves.split(b",")[:-1])]) + b"  d",
               b" ".join([root, b"10", leaves]) + b"  d",
               b" ".join([root, size + b"000", leaves]) + b"  d",
               b"TTH (d) = " + b" ".join([root, size, extra]),
               f"magnet:?xt=urn:tree:tiger:{root.decode()}&xl=10&x.tthl={leaves.decode()}&dn=d".encode(),
               b" ".join([root, size, extra]) + b"  gone"]
    misfit = b"FAILED, listed leaves do not fit the listed size\n"
    write(os.path.join(tmp, "ml"), b"\n".join(misfits) + b"\n" + line)
    expect_run("tree: leaves that do not fit the size", run(["-c", "ml"], cwd=tmp), 1,
               b"".join(b"d: " + misfit for _ in misfits[:-1]) + b"gone: " + misfit + b"d: OK\n",
               b"tthkit: WARNING: %d listed leaf lists did NOT fit their listed sizes\n" % len(misfits))
    # A file of 1048577 bytes listed with its 17 leaves, the size edited to 1048576000.
    write(os.path.join(tmp, "m"), os.urandom(1048577))
    edited = run(["--leaves", "m"], cwd=tmp).stdout.replace(b" 1048577 ", b" 1048576000 ")
    write(os.path.join(tmp, "me"), edited + line)
    for args in ([], ["--strict"]):
        expect_run(f"tree: a leaf list's size edited {args}", run(["-c"] + args + ["me"], cwd=tmp), 1,
                   b"m: " + misfit + b"d: OK\n", b"tthkit: WARNING: 1 listed leaf list did NOT fit its listed size\n")
    p = run(["-c", "-v", "me"], cwd=tmp)
    expect("tree: -v on a leaf list that does not fit", p.returncode == 1 and p.stdout.startswith(
        b"m: " + misfit + b"  expected " + edited.split(b" ")[0] + b" size 1048576000\nd: OK\n"), repr(p))
    # A broken leaf, or no name, is no line, whatever the count.
    broken_leaf = extra[:5] + b"1" + extra[6:]
    bad = [b" ".join([root, size, leaves[:-1]]) + b"  d",
           b" ".join([root, size, leaves.replace(b",", b";", 1)]) + b"  d",
           b" ".join([root, size, leaves + b","]) + b"  d",
           b" ".join([root, size, broken_leaf]) + b"  d",
           b" ".join([root, size, extra]) + b"  ",
           b"TTH () = " + b" ".join([root, size, extra]),
           b"TTH (d) = " + b" ".join([root, size]),
           f"magnet:?xt=urn:tree:tiger:{root.decode()}&x.tthl={leaves.decode()}&dn=d".encode(),
           f"magnet:?xt=urn:tree:tiger:{root.decode()}&xl=10&x.tthl={extra.decode()}".encode()]
    write(os.path.join(tmp, "bl"), b"\n".join(bad) + b"\n" + line)
    for args, code in (([], 0), (["--strict"], 1)):
        expect_run(f"tree: malformed leaves are bad lines {args}", run(["-c"] + args + ["bl"], cwd=tmp), code,
                   b"d: OK\n", b"tthkit: WARNING: %d lines are improperly formatted\n" % len(bad))

    # Direct Connect's level for 100 MiB: 400 leaves of 256 KiB, raw as a client takes a tthl, that
    # fold to the root (our -c folds them with the library) that rhash computes.
    big = os.urandom(100 << 20)
    write(os.path.join(tmp, "big"), big)
    raw = run(["--leaves=dc", "--leaves=raw", "big"], cwd=tmp).stdout
    expect("tree: dc raw has 400 leaves", len(raw) == 400 * 24, len(raw))
    b32 = [base64.b32encode(raw[i:i + 24]).rstrip(b"=") for i in range(0, len(raw), 24)]
    expect("tree: dc leaves are the blocks' roots",
           all(b32[k] == leaves_of(big[k << 18:(k + 1) << 18], 1 << 18)[0] for k in (0, 199, 399)))
    root = run(["big"], cwd=tmp).stdout.split()[0]
    write(os.path.join(tmp, "bigl"), leaves_line(root, len(big), b32, b"big"))
    expect_run("tree: dc raw leaves fold to the root", run(["-c", "bigl"], cwd=tmp), 0, b"big: OK\n", b"")
    if shutil.which("rhash"):
        r = subprocess.run(["rhash", "--tth", "big"], cwd=tmp, capture_output=True)
        expect("tree: the root is rhash's", r.stdout.split()[0].upper() == root, repr(r.stdout))
    expect_run("tree: dc from a stream", run(["--leaves=dc", "--leaves=raw"], stdin=big), 0, raw, b"")


def group_check(tmp):
    fixture_tree(tmp)
    write(os.path.join(tmp, "good"), b"A" * 1024)
    write(os.path.join(tmp, "bad"), b"A" * 1025)
    write(os.path.join(tmp, "list"),
          b"\xef\xbb\xbf# a comment\r\n; another\n\n" +
          f"{A1024}  good\r\n{A1024.lower()} *bad\nTTH   (t/a b) = {EMPTY}\n".encode() +
          b"garbage\x00\xff\x01 line\n" + f"{A1024[:-1]}  good\n".encode() +
          f"magnet:?xt=urn:tree:tiger:{ZERO}&xl=2&dn=t%2Fsub%2Fz\n".encode() +
          f"{A1024}  missing\n".encode())
    # t/sub/z has the listed root but not the listed size: that is what it says.
    report = b"good: OK\nbad: FAILED\nt/a b: OK\nt/sub/z: FAILED, size differs\nmissing: FAILED open or read\n"
    summary = (b"tthkit: WARNING: 2 lines are improperly formatted\n"
               b"tthkit: WARNING: 1 listed file could not be read\n"
               b"tthkit: WARNING: 1 computed root did NOT match\n"
               b"tthkit: WARNING: 1 computed size did NOT match\n")
    missing = b"tthkit: missing: No such file or directory\n"
    expect_run("check report", run(["-c", "list"], cwd=tmp), 1, report, missing + summary)
    # The last line counts without its end, from a file and through a pipe, a CR before
    # where its LF would be or not.
    for last in (f"{A1024}  good", f"{A1024}  good\r"):
        write(os.path.join(tmp, "cut"), f"{A1024} *good\n{last}".encode())
        expect_run(f"check a last line without its end {last[-2:]!r}", run(["-c", "cut"], cwd=tmp), 0,
                   b"good: OK\ngood: OK\n", b"")
        expect_run(f"check a piped last line without its end {last[-2:]!r}",
                   run(["-c", "-"], cwd=tmp, stdin=f"{last}".encode()), 0, b"good: OK\n", b"")
    expect_run("check --quiet", run(["-c", "--quiet", "list"], cwd=tmp), 1,
               b"bad: FAILED\nt/sub/z: FAILED, size differs\nmissing: FAILED open or read\n", missing + summary)
    expect_run("check --status", run(["-c", "--status", "list"], cwd=tmp), 1, b"", missing)
    expect_run("check --warn", run(["-c", "--warn", "list"], cwd=tmp), 1, report,
               b"tthkit: list:7: improperly formatted TTH line\n"
               b"tthkit: list:8: improperly formatted TTH line\n" + missing + summary)
    p = run(["-c", "-v", "list"], cwd=tmp)
    expect("check -v", p.returncode == 1 and
           f"t/sub/z: FAILED, size differs\n  expected {ZERO} size 2\n  computed {ZERO} size 1\n".encode() in p.stdout and
           f"bad: FAILED\n  expected {A1024}\n  computed {A1025}\n".encode() in p.stdout, repr(p))

    # Exit status rows of check mode.
    write(os.path.join(tmp, "ok"), f"{A1024}  good\n{EMPTY}  t/a b\n".encode())
    write(os.path.join(tmp, "okbad"), f"{A1024}  good\nnot a line\n".encode())
    write(os.path.join(tmp, "gone"), f"{A1024}  missing\n".encode())
    write(os.path.join(tmp, "goneok"), f"{A1024}  missing\n{A1024}  good\n".encode())
    write(os.path.join(tmp, "empty"), b"")
    write(os.path.join(tmp, "comments"), b"# only\n\n")
    good = f"{A1024}  good\n".encode()
    write(os.path.join(tmp, "garbage"),
          os.urandom(4096).replace(b"\n", b"") + b"\n" + bytes(range(256)) + b"\n" + good)
    write(os.path.join(tmp, "longline"), A1024.encode() + b"  " + b"x" * (100 << 20) + b"\n" + good)
    write(os.path.join(tmp, "wronglen"),
          f"{A1024}A  good\n{A1024[:-2]}  good\n{'0' * 47}  good\n{'0' * 49}  good\n".encode() + good)
    write(os.path.join(tmp, "nogood"), b"\x00\x01\x02\n" + A1024.encode() + b"\n")
    write(os.path.join(tmp.encode(), b"\xff\xfe"), b"\0")
    write(os.path.join(tmp, "raw"), f"{ZERO}  ".encode() + b"\xff\xfe\n" + f"{ZERO}  -x\n".encode())
    write(os.path.join(tmp, "-x"), b"\0")
    write(os.path.join(tmp, "dirlisted"), f"{EMPTY}  t\n".encode())
    # The listed root, the file's, with another size, in each form that lists a size.
    write(os.path.join(tmp, "size-magnet"), f"magnet:?xt=urn:tree:tiger:{ZERO}&xl=2&dn=t%2Fsub%2Fz\n".encode())
    write(os.path.join(tmp, "size-leaf"), f"{ZERO} 2 {ZERO}  t/sub/z\n".encode())
    write(os.path.join(tmp, "size-tag"), f"TTH (t/sub/z) = {ZERO} 2 {ZERO}\n".encode())
    write(os.path.join(tmp, "size-leaves"), run(["--leaves=1K", "bad"], cwd=tmp).stdout.replace(b" 1025 ", b" 1100 "))
    size_differs = b"tthkit: WARNING: 1 computed size did NOT match\n"
    hexroot = base64.b32decode(A1024 + "=").hex()
    write(os.path.join(tmp, "hex"), f"{hexroot}  good\n{hexroot.upper()}  good\n".encode())
    rows = [
        ("all match", ["ok"], 0, b"good: OK\nt/a b: OK\n", b""),
        ("bad line, not strict", ["okbad"], 0, b"good: OK\n",
         b"tthkit: WARNING: 1 line is improperly formatted\n"),
        ("bad line, strict", ["--strict", "okbad"], 1, b"good: OK\n",
         b"tthkit: WARNING: 1 line is improperly formatted\n"),
        ("missing", ["gone"], 1, b"missing: FAILED open or read\n",
         missing + b"tthkit: WARNING: 1 listed file could not be read\n"),
        ("missing ignored: nothing verified", ["--ignore-missing", "gone"], 1, b"",
         b"tthkit: gone: no file was verified\n"),
        # coreutils: --status silences "no file was verified", not "no properly formatted lines".
        ("missing ignored, --status: silent", ["--ignore-missing", "--status", "gone"], 1, b"", b""),
        ("empty list, --status", ["--status", "empty"], 1, b"",
         b"tthkit: empty: no properly formatted TTH lines found\n"),
        # Only a missing file is ignored: a directory listed is still a failure.
        ("ignore-missing keeps other failures", ["--ignore-missing", "dirlisted"], 1,
         b"t: FAILED open or read\n",
         b"tthkit: t: Is a directory\ntthkit: WARNING: 1 listed file could not be read\n"),
        ("missing ignored, others verified", ["--ignore-missing", "goneok"], 0, b"good: OK\n", b""),
        ("empty list", ["empty"], 1, b"", b"tthkit: empty: no properly formatted TTH lines found\n"),
        ("comments only", ["comments"], 1, b"", b"tthkit: comments: no properly formatted TTH lines found\n"),
        ("binary garbage", ["garbage"], 0, b"good: OK\n",
         b"tthkit: WARNING: 3 lines are improperly formatted\n"),
        ("a 100 MB line", ["longline"], 0, b"good: OK\n",
         b"tthkit: WARNING: 1 line is improperly formatted\n"),
        ("roots of the wrong length", ["wronglen"], 0, b"good: OK\n",
         b"tthkit: WARNING: 4 lines are improperly formatted\n"),
        # Bad lines and not one good one: only this message, as coreutils.
        ("no good line", ["nogood"], 1, b"", b"tthkit: nogood: no properly formatted TTH lines found\n"),
        ("hex roots", ["hex"], 0, b"good: OK\ngood: OK\n", b""),
        ("only the size differs: magnet", ["size-magnet"], 1, b"t/sub/z: FAILED, size differs\n", size_differs),
        ("only the size differs: a leaf", ["size-leaf"], 1, b"t/sub/z: FAILED, size differs\n", size_differs),
        ("only the size differs: a tag's leaf", ["size-tag"], 1, b"t/sub/z: FAILED, size differs\n", size_differs),
        ("only the size differs: two leaves", ["size-leaves"], 1, b"bad: FAILED, size differs\n", size_differs),
        ("names not UTF-8 or with a leading dash", ["--", "raw"], 0, b"\xff\xfe: OK\n-x: OK\n", b""),
        ("unreadable list", ["nolist", "ok"], 1, b"good: OK\nt/a b: OK\n",
         b"tthkit: nolist: No such file or directory\n"),
        ("a directory as list", ["t"], 1, b"", b"tthkit: t: Is a directory\n"),
        ("a directory listed", [], 1, b"t: FAILED open or read\n",
         b"tthkit: t: Is a directory\ntthkit: WARNING: 1 listed file could not be read\n"),
    ]
    for what, args, code, out, err in rows:
        stdin = f"{EMPTY}  t\n".encode() if not args else None
        expect_run(f"check: {what}", run(["-c"] + args, cwd=tmp, stdin=stdin), code, out, err)

    # Nothing in check mode writes a file.
    before = sorted(os.listdir(tmp))
    run(["-c", "list", "ok"], cwd=tmp)
    expect("check writes nothing", sorted(os.listdir(tmp)) == before)


def group_rhash(tmp):
    if shutil.which("rhash") is None:
        print("rhash not installed: interop skipped (.ci/run installs it)")
        return
    # rhash before 1.4.4 turns '\' into '/' and cuts names at LF: plain names here.
    names = ["plain", "with space", "\u00fcml\u00e4ut", "x" * 200]
    for i, n in enumerate(names):
        write(os.path.join(tmp, n), os.urandom(i * 5000 + 1))
    ours = run(names, cwd=tmp)
    expect_run("hash for rhash", ours, 0)
    write(os.path.join(tmp, "ours.tth"), ours.stdout)
    p = subprocess.run(["rhash", "--tth", "-c", "ours.tth"], cwd=tmp, capture_output=True)
    expect("rhash checks our list", p.returncode == 0 and b"Everything OK" in p.stdout, repr(p))
    want = "".join(f"{n}: OK\n" for n in names).encode()
    for form in ([], ["--bsd"], ["--magnet"], ["--uppercase"], ["--bsd", "--uppercase"]):
        r = subprocess.run(["rhash", "--tth"] + form + names, cwd=tmp, capture_output=True)
        write(os.path.join(tmp, "theirs.tth"), r.stdout)
        expect_run(f"we check rhash --tth {form}", run(["-c", "theirs.tth"], cwd=tmp), 0, want, b"")
        # and our roots equal theirs, whatever case
        if not form:
            expect("roots equal rhash's", r.stdout.upper() == ours.stdout.upper(),
                   f"{r.stdout!r}\n{ours.stdout!r}")


def readers_advice(tmp):
    """What the system is told of a file read: no willneed ever; with --keep-cache nothing
    dropped; on tmpfs (no disk) no advice at all; a file advised as read in sequence
    (it went to the disk) is dropped up to its end. A file just written may be all in
    memory, read without a turn of the disk and so advised nothing: each holds either way."""
    if len(CMD) > 1 or shutil.which("strace") is None:
        print("strace missing, or the command runs under an emulator: the advice is not looked at")
        return
    shm = None
    if os.path.isdir("/dev/shm") and subprocess.run(["stat", "-f", "-c", "%T", "/dev/shm"], capture_output=True,
                                                    text=True).stdout.strip() == "tmpfs":
        shm = tempfile.mkdtemp(prefix="tthkit-cli-", dir="/dev/shm")
    else:
        print("/dev/shm is no tmpfs: a file system in memory is not looked at")
    size = (20 << 20) + 5
    data = os.urandom(size)
    try:
        runs = [("disk", tmp, []), ("disk, kept", tmp, ["--keep-cache"]), ("disk, -j 1", tmp, ["-j", "1"])]
        if shm:
            runs += [("tmpfs", shm, []), ("tmpfs, one reader", shm, ["--readers=1", "-j", "4"])]
        for what, where, args in runs:
            name = os.path.join(where, "advised")
            write(name, data)
            # Asked out of memory, where the system lets it go: then the run reads the disk.
            with open(name, "rb") as f:
                os.fsync(f.fileno())
                os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
            want = run(["-j", "1", "advised"], cwd=where)
            trace = os.path.join(tmp, "trace")
            p = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=/fadvise", EXE, *args, "advised"],
                               cwd=where, capture_output=True, env=traced_env())
            expect_run(f"advice {what}: the root", p, 0, want.stdout, b"")
            with open(trace, errors="replace") as f:
                calls = [l for l in f.read().splitlines() if "fadvise" in l and "POSIX_FADV_" in l]
            # Our own advice, not the loader's or the libraries'.
            mine = [l for l in calls if re.search(r"fadvise\w*\(\d+, \d+, \d+, POSIX_FADV_", l)]
            says = lambda word: [l for l in mine if "POSIX_FADV_" + word in l]
            detail = "\n".join(mine[:20])
            expect(f"advice {what}: no willneed", not says("WILLNEED"), detail)
            if where == shm:
                expect(f"advice {what}: none on tmpfs", not calls, "\n".join(calls[:20]))
            elif "--keep-cache" in args:
                expect(f"advice {what}: nothing dropped", not says("DONTNEED"), detail)
            elif says("SEQUENTIAL"):
                ends = [int(m.group(1)) + int(m.group(2)) for l in says("DONTNEED")
                        for m in [re.search(r"\(\d+, (\d+), (\d+), ", l)]]
                expect(f"advice {what}: read in sequence once, dropped to its end",
                       len(says("SEQUENTIAL")) == 1 and size in ends, detail)
            else:
                print(f"advice {what}: read from memory, nothing advised")
            os.remove(name)
    finally:
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


def group_threads(tmp):
    # Leaf, block, chunk and worker-share boundaries.
    sizes = [0, 1, 1023, 1024, 1025, 8191, 8192, 8193, 65535, 65536, 65537, (1 << 20) - 1, 1 << 20,
             (1 << 20) + 1, (4 << 20) - 1, 4 << 20, (4 << 20) + 1, (16 << 20) + 1025]
    names = []
    for n in sizes:
        names.append(f"f{n}")
        write(os.path.join(tmp, names[-1]), os.urandom(n))
    one = run(["-j", "1"] + names, cwd=tmp)
    expect_run("-j 1", one, 0)
    for j in ("2", "3", "8", "64"):
        expect_run(f"-j {j} equals -j 1", run(["-j", j] + names, cwd=tmp), 0, one.stdout, b"")
    if shutil.which("rhash"):
        r = subprocess.run(["rhash", "--tth"] + names, cwd=tmp, capture_output=True)
        expect("-j 1 equals rhash", r.stdout.upper() == one.stdout.upper(), "")
    # How many read a disk at once and what stays in memory change no root.
    for args in (["--readers=1"], ["--readers=2", "-j", "8"], ["--readers", "4096"], ["--readers=auto"],
                 ["--keep-cache"], ["--keep-cache", "--readers=3", "-j", "3"]):
        expect_run(f"{' '.join(args)} equals -j 1", run(args + names, cwd=tmp), 0, one.stdout, b"")
    readers_advice(tmp)
    # A sparse file past 4 GiB.
    sparse = os.path.join(tmp, "sparse")
    with open(sparse, "wb") as f:
        f.truncate((4 << 30) + 1025)
        f.seek((4 << 30) - 3)
        f.write(b"tail")
    if CMD != [EXE] and shutil.which("rhash"):
        # One thread over 4 GiB takes the emulator most of a minute; rhash on the host some seconds.
        print("under an emulator the sparse file's one-thread line is rhash's root, not a -j 1 run")
        r = subprocess.run(["rhash", "--tth", "sparse"], cwd=tmp, capture_output=True)
        root = r.stdout.split()[0].upper() if r.returncode == 0 and r.stdout else b"?"
        line = b"magnet:?xt=urn:tree:tiger:%s&xl=%d&dn=sparse\n" % (root, (4 << 30) + 1025)
        one = subprocess.CompletedProcess(r.args, r.returncode, line, r.stderr)
    else:
        one = run(["-j", "1", "--magnet", "sparse"], cwd=tmp)
    expect_run("sparse -j 1", one, 0)
    expect(f"sparse size", f"&xl={(4 << 30) + 1025}&".encode() in one.stdout, repr(one.stdout))
    expect_run("sparse -j 8 equals -j 1", run(["-j", "8", "--magnet", "sparse"], cwd=tmp), 0, one.stdout, b"")
    stdin_line = one.stdout.split(b"&dn=")[0] + b"\n"
    with open(sparse, "rb") as f:
        expect_run("sparse as standard input", run(["--magnet"], stdin=f), 0, stdin_line, b"")
    p = subprocess.run(["sh", "-c", 'cat sparse | "$@" --magnet', "sh", *CMD], cwd=tmp, capture_output=True)
    expect_run("sparse through a pipe", p, 0, stdin_line, b"")


def group_faults(tmp):
    fixture_tree(tmp)
    write(os.path.join(tmp, "big"), os.urandom(32 << 20))
    # Write errors: a full disk, a closed pipe.
    with open("/dev/full", "wb") as full:
        p = subprocess.run([*CMD, "big", "t/sub/z"], cwd=tmp, stdout=full, stderr=subprocess.PIPE)
    expect_run("/dev/full", p, 2, None, b"tthkit: write error: No space left on device\n")
    with open("/dev/full", "wb") as full:
        p = subprocess.run([*CMD, "-c", "-"], cwd=tmp, stdout=full, stderr=subprocess.PIPE,
                           input=f"{ZERO}  t/sub/z\n".encode())
    expect_run("/dev/full in check mode", p, 2, None, b"tthkit: write error: No space left on device\n")
    for sig in (signal.SIG_DFL, signal.SIG_IGN):  # as the shell leaves SIGPIPE, and ignored
        many = ["t/sub/z"] * 20000 + ["big"]
        reader = subprocess.Popen(["head", "-c1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        p = subprocess.run(CMD + many, cwd=tmp, stdout=reader.stdin, stderr=subprocess.PIPE,
                           preexec_fn=lambda: signal.signal(signal.SIGPIPE, sig))
        reader.stdin.close()
        reader.wait()
        expect(f"closed pipe ({sig})", p.returncode in (2, -signal.SIGPIPE) and p.stderr == b"",
               f"exit {p.returncode} stderr {p.stderr!r}")

    # Hash mode exit status rows: the others are still hashed.
    os.mkfifo(os.path.join(tmp, "t", "fifo"))
    rows = [
        ("all hashed", ["t/sub/z"], 0, f"{ZERO}  t/sub/z\n".encode(), b""),
        ("missing", ["nofile", "t/sub/z"], 1, f"{ZERO}  t/sub/z\n".encode(),
         b"tthkit: nofile: No such file or directory\n"),
        ("directory without -r", ["t/sub", "t/sub/z"], 1, f"{ZERO}  t/sub/z\n".encode(),
         b"tthkit: t/sub: Is a directory\n"),
        ("fifo in a walk", ["-r", "t"], 0,
         "".join("%s%s  %s\n" % (escaped(n)[0], r, escaped(n)[1]) for n, r, _ in TREE).encode(),
         b"tthkit: t/fifo: not a regular file, not hashed\n" + LINK_NOTE),
        ("unknown option", ["--nosuch", "t/sub/z"], 2, b"",
         b"tthkit: unrecognized option '--nosuch'\n" + TRY_HELP),
        ("unknown short option", ["-Q", "t/sub/z"], 2, b"", b"tthkit: invalid option -- Q\n" + TRY_HELP),
        ("bad thread count", ["-j", "x", "t/sub/z"], 2, b"", None),
        ("check option in hash mode", ["--strict", "t/sub/z"], 2, b"", None),
        ("hash option in check mode", ["-c", "--tag", "list"], 2, b"", None),
        ("tag and magnet", ["--tag", "--magnet", "t/sub/z"], 2, b"", None),
        ("magnet and tag", ["--magnet", "--tag", "t/sub/z"], 2, b"",
         b"tthkit: --tag and --magnet exclude each other\n" + TRY_HELP),
        ("leaf blocks of 1G", ["--leaves=1G", "t/sub/z"], 0, f"{ZERO} 1 {ZERO}  t/sub/z\n".encode(), b""),
        ("leaf blocks past 1G", ["--leaves=2G", "t/sub/z"], 2, b"",
         b"tthkit: invalid leaf block size '2G': a power-of-two multiple of 1024 up to 1G, dc or raw\n" + TRY_HELP),
        ("a control in a bad value", ["-j", "\x1b[2J", "t/sub/z"], 2, b"",
         b"tthkit: invalid thread count '\\x1b[2J': 0 (every processor) to 4096\n" + TRY_HELP),
    ]
    readers = b"tthkit: invalid reader count '%s': auto, or 1 to 4096\n" + TRY_HELP
    for bad in ("0", "-1", "x", "", "4097", "99999999999999999999999", "2K", " 2"):
        rows.append((f"readers {bad!r}", [f"--readers={bad}", "t/sub/z"], 2, b"", readers % bad.encode()))
    rows.append(("readers without a value", ["t/sub/z", "--readers"], 2, b"",
                 b"tthkit: option '--readers' requires an argument\n" + TRY_HELP))
    for what, args, code, out, err in rows:
        expect_run(f"hash: {what}", run(args, cwd=tmp), code, out, err)
        if code == 2:
            expect(f"{what}: says so", run(args, cwd=tmp).stderr.endswith(TRY_HELP))
    # A FIFO named on the command line is read like a pipe.
    fifo = os.path.join(tmp, "t", "fifo")
    writer = subprocess.Popen(["sh", "-c", 'printf "\\000" > "$1"', "sh", fifo])
    expect_run("fifo operand", run(["t/fifo"], cwd=tmp, timeout=60), 0, f"{ZERO}  t/fifo\n".encode(), b"")
    writer.wait()

    # A file that grows or shrinks while it is hashed: a root of what was
    # read or an error, never a crash.
    moving = os.path.join(tmp, "moving")
    for j, change in (("1", "grow"), ("8", "grow"), ("1", "shrink"), ("8", "shrink")):
        write(moving, b"\1" * (64 << 20))
        stop = threading.Event()

        def mover():
            with open(moving, "r+b") as f:
                size = 64 << 20
                while not stop.is_set() and 0 < size < (256 << 20):
                    size = size + (1 << 20) if change == "grow" else size - (1 << 20)
                    f.truncate(size)
                    time.sleep(0.002)

        t = threading.Thread(target=mover)
        t.start()
        p = run(["-j", j, "--magnet", "moving", "t/sub/z"], cwd=tmp)
        stop.set()
        t.join()
        err = p.stderr.decode(errors="replace")
        expect(f"{change} while hashed, -j {j}", p.returncode in (0, 1) and p.stdout.endswith(
               f"dn=t%2Fsub%2Fz\n".encode()) and (p.returncode == 0) == (err == "") and
               err in ("", "tthkit: moving: file changed while it was read\n"),
               f"exit {p.returncode} {p.stderr!r}")

    # A file rewritten in place with bytes of the same size, again and again
    # while it is hashed: each run gives the root of one content or says that
    # the file changed, never the root of bytes that were never together. No
    # run is made to meet a rewrite: the writer is never idle while they go.
    same = os.path.join(tmp, "same")
    contents = [os.urandom(4 << 20), os.urandom(4 << 20)]
    roots = set()
    for i, c in enumerate(contents):
        write(os.path.join(tmp, f"content{i}"), c)
        roots.add(run([f"content{i}"], cwd=tmp).stdout.split()[0])
    write(same, contents[0])
    stop = threading.Event()

    def rewriter():
        with open(same, "r+b", buffering=0) as f:
            n = 0
            while not stop.is_set():
                n += 1
                f.seek(0)
                f.write(contents[n % 2])

    t = threading.Thread(target=rewriter)
    t.start()
    try:
        bad = []
        for j in ("1", "8") * 20:
            p = run(["-j", j, "same"], cwd=tmp)
            told = p.returncode == 1 and p.stdout == b"" and \
                p.stderr == b"tthkit: same: file changed while it was read\n"
            hashed = p.returncode == 0 and p.stderr == b"" and p.stdout.split()[0] in roots
            if not (told or hashed):
                bad.append((j, p.returncode, p.stdout[:60], p.stderr[:100]))
    finally:
        stop.set()
        t.join()
    expect("a file rewritten in place while hashed: one content's root, or told", not bad, repr(bad[:5]))

    # A file of /sys says a page and holds a few bytes: its root is that of
    # what a read to its end gives, as cat's copy of it has.
    pseudo = "/sys/class/net/lo/address"
    if os.path.exists(pseudo) and os.stat(pseudo).st_size != len(open(pseudo, "rb").read()):
        write(os.path.join(tmp, "address"), open(pseudo, "rb").read())
        want = run(["address"], cwd=tmp).stdout.split()[0] + b"  " + pseudo.encode() + b"\n"
        for j in ("1", "8"):
            expect_run(f"{pseudo}, -j {j}", run(["-j", j, pseudo]), 0, want, b"")
        if shutil.which("rhash"):
            p = subprocess.run(["rhash", "--tth", "--base32", "-"], input=open(pseudo, "rb").read(),
                               capture_output=True)
            expect(f"{pseudo}: rhash's root of what it holds", p.stdout.split()[0].upper() == want.split()[0],
                   repr(p.stdout))
    else:
        print(f"{pseudo} is not there or holds what its size says: not tested")

    # Permission denied: root may read anything, so there is nothing to show.
    locked = os.path.join(tmp, "locked")
    write(locked, b"x")
    os.chmod(locked, 0)
    # Root reads it anyway: the command then runs as nobody, if nobody can reach it.
    as_nobody = {}
    if os.geteuid() == 0:
        os.chmod(tmp, 0o755)
        as_nobody = {"preexec_fn": lambda: (os.setgid(65534), os.setuid(65534))}
    try:
        p = run(["locked", "t/sub/z"], cwd=tmp, **as_nobody)
        expect_run("permission denied", p, 1, f"{ZERO}  t/sub/z\n".encode(),
                   b"tthkit: locked: Permission denied\n")
    except (PermissionError, subprocess.SubprocessError) as e:
        print(f"permission denied not testable here ({e}), skipped")
    os.chmod(locked, 0o600)


def group_console(tmp):
    write(os.path.join(tmp, "f"), os.urandom(6 << 20))
    write(os.path.join(tmp, "esc\x1b[31mred"), b"")
    one = run(["f"], cwd=tmp).stdout
    # Off a terminal -P and --speed add nothing to stdout; -P nothing at all.
    expect_run("-P off a terminal", run(["-P", "f"], cwd=tmp), 0, one, b"")
    # --speed in the progress line's units, each file's line after its root.
    speed = r"f: 6\.0 MiB in [0-9.]+ s(, [0-9.]+ MiB/s)?"
    with open(os.path.join(tmp, "log"), "wb") as log:
        p = subprocess.run([*CMD, "--speed", "f", "f"], cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
    with open(os.path.join(tmp, "log"), "rb") as log:
        lines = log.read().decode().splitlines()
    root_line = one.decode().rstrip("\n")
    expect("--speed", p.returncode == 0 and len(lines) == 5 and lines[0] == lines[2] == root_line and
           re.fullmatch(speed, lines[1]) and re.fullmatch(speed, lines[3]) and
           re.fullmatch(r"total: 2 files, 12\.0 MiB in [0-9.]+ s(, [0-9.]+ MiB/s)?", lines[4]), repr(lines))
    p = run(["--speed", "f"], cwd=tmp)
    expect("--speed of one file", p.returncode == 0 and p.stdout == one and
           p.stderr.decode().splitlines()[-1].startswith("total: 1 file, 6.0 MiB in "), repr(p))
    # On a terminal: the progress line, and names with control characters escaped.
    def on_terminal():
        master, slave = pty.openpty()
        p = subprocess.run([*CMD, "-P", "f", "nofile\x1b[2J", b"c1\xc2\x9b2J\x9b\x7f\xe2\x82\xac"], cwd=tmp,
                           stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        try:
            while True:
                chunk = os.read(master, 65536)
                if not chunk:
                    break
                shown += chunk
        except OSError:
            pass
        os.close(master)
        return p, shown

    # The line is drawn while the output waits: a host that hashes all of f before
    # the output first looks draws none, so a few runs are given to show it.
    drawn = re.compile(rb"\r\x1b\[K\[0/3\+? files, [0-9.]+ of 6\.0\+? MiB(, [0-9.]+%)?\] f\r\x1b\[K")
    for attempt in range(5):
        p, shown = on_terminal()
        if p.stdout != one or drawn.search(shown):
            break
    expect("progress on a terminal", p.stdout == one and
           # Drawn before the plan has the whole command line (an emulated run), the
           # counts say so with a '+' and there is no share yet.
           drawn.search(shown) and
           b"tthkit: nofile\\x1b[2J: No such file or directory" in shown and
           b"\x1b[2J" not in shown and b"nan" not in shown, repr(shown[-300:]))
    # C1 controls too, as UTF-8 (U+009B is a CSI) or raw, and DEL; a character
    # with such a byte inside its sequence (U+20AC, E2 82 AC) stays as it is.
    expect("C1 and DEL escaped on a terminal",
           b"tthkit: c1\\xc2\\x9b2J\\x9b\\x7f\xe2\x82\xac: No such file or directory" in shown and
           b"\xc2\x9b" not in shown, repr(shown[-300:]))

    # Off a terminal too, diagnostics escape every control, and quote a name
    # whose blanks would hide at its edges as coreutils does; report lines on
    # stdout keep the list line's form, which is read back.
    names = [("nofile\x1b[2J", b"nofile\\x1b[2J"), (b"c1\xc2\x9b\x9b\x7f\xe2\x82\xac", b"c1\\xc2\\x9b\\x9b\\x7f\xe2\x82\xac"),
             ("", b"''"), (" lead", b"' lead'"), ("trail\t", b"'trail\\t'"), ("in side", b"in side"),
             ("it's ", b"\"it's \""), ("it's $ ", b"'it'\\''s $ '")]
    expect_run("diagnostics off a terminal", run([n for n, _ in names], cwd=tmp), 1, b"",
               b"".join(b"tthkit: " + shown + b": No such file or directory\n" for _, shown in names))
    write(os.path.join(tmp, "list"), f"{EMPTY}  nofile\x1b[2J\n".encode())
    expect_run("a report line keeps the name its diagnostic escapes", run(["-c", "list"], cwd=tmp), 1,
               b"nofile\x1b[2J: FAILED open or read\n",
               b"tthkit: nofile\\x1b[2J: No such file or directory\n"
               b"tthkit: WARNING: 1 listed file could not be read\n")
    write(os.path.join(tmp, " l"), b"not a line\n")
    expect_run("a list's name quoted", run(["-c", " l"], cwd=tmp), 1, b"",
               b"tthkit: ' l': no properly formatted TTH lines found\n")

    import bisect
    import select

    def on_terminal(args, stdin=None, until=None, sig=None):
        """Runs the command with stderr a terminal, sending sig once the
        terminal shows the pattern until: what it showed, the time since the
        start at which each byte had come, and the exit status."""
        master, slave = pty.openpty()
        p = subprocess.Popen(CMD + args, cwd=tmp, stdin=stdin, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        start = time.monotonic()
        shown, ends, times = b"", [], []
        while time.monotonic() < start + 60:
            if until is not None and re.search(until, shown):
                p.send_signal(sig)
                until = None
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            shown += chunk
            ends.append(len(shown))
            times.append(time.monotonic() - start)
        os.close(master)
        if p.poll() is None:
            p.kill()
        code = p.wait()
        return shown, lambda offset: times[bisect.bisect_right(ends, offset)], code

    # Over a run: files and MiB of the run, the percentage of those same
    # bytes, the time left once a second of rate is known; at most ten
    # redraws a second.
    with open(os.path.join(tmp, "sparse"), "wb") as f:
        f.truncate(1 << 30)
    line_form = re.compile(rb"\[(\d+)/(\d+)(\+?) files, (\d+\.\d) of (\d+\.\d)(\+?) MiB"
                           rb"(?:, (\d+\.\d)%)?(?:, (\d+(?::\d\d)+) left)?\] ([^\r\n]*)")
    started = time.monotonic()
    shown, came, code = on_terminal(["-j", "1", "-P", "f", "sparse"])
    seconds = time.monotonic() - started
    drawn, at, bad = [], 0, []
    for piece in shown.split(b"\r\x1b[K"):
        end, at = at + len(piece), at + len(piece) + 4
        if piece:
            m = line_form.fullmatch(piece)
            drawn.append(m)
            if not m or (not m[6] and float(m[5]) > 0) != bool(m[7]):
                bad.append(piece)
            elif m[7] and abs(float(m[7]) - 100 * float(m[4]) / float(m[5])) > 10 / float(m[5]) + 0.1:
                bad.append(piece)
            elif m[8] and came(end - 1) < 1:
                bad.append(piece)
    expect("the progress line over a run", code == 0 and not bad and any(m[7] for m in drawn if m) and
           len(drawn) <= 10 * seconds + 2, f"{len(drawn)} in {seconds:.2f} s, bad {bad[:3]!r}")
    # Across lists and the writes in between, too.
    write(os.path.join(tmp, "z"), b"\0")
    for i in range(300):
        write(os.path.join(tmp, "lists", f"l{i:03}"), f"{ZERO}  z\n".encode())
    started = time.monotonic()
    shown, _, code = on_terminal(["-c", "-P"] + [f"lists/l{i:03}" for i in range(300)])
    seconds = time.monotonic() - started
    drawn = shown.count(b"\r\x1b[K[")
    expect("at most ten redraws a second over many lists", code == 0 and drawn <= 10 * seconds + 2,
           f"{drawn} in {seconds:.2f} s")

    # A stream has no total yet: its bytes count as they are read, with no
    # percentage. Ctrl-C or SIGTERM clears the line; the command still ends
    # by the signal, for the shell's 130 and 143.
    for sig in (signal.SIGINT, signal.SIGTERM):
        r, w = os.pipe()
        writer = threading.Thread(target=os.write, args=(w, b"\0" * (1 << 20)))
        writer.start()
        shown, _, code = on_terminal(["-P", "f", "-"], stdin=r, sig=sig,
                                     until=rb"\r\x1b\[K\[1/2 files, 7\.0 of 7\.0\+ MiB\] -")
        writer.join()
        os.close(r)
        os.close(w)
        expect(f"{sig.name} clears the progress line", code == -sig and shown.endswith(b"\r\x1b[K") and
               b"[1/2 files, 7.0 of 7.0+ MiB] -\r\x1b[K" in shown and b"nan" not in shown, repr(shown[-200:]))

    # --help names every option; --version the project's.
    h = run(["--help"]).stdout.decode()
    for opt in ("--check", "--tag", "--magnet", "--lowercase", "--zero", "--leaves", "--recursive",
                "--quiet", "--status", "--warn", "--strict", "--ignore-missing", "--verbose",
                "--threads", "--progress", "--speed", "--help", "--version", "-c,", "-z,", "-r,",
                "-w,", "-v,", "-j,", "-P,"):
        expect(f"--help lists {opt}", opt in h)
    words = " ".join(h.split())
    expect("--help: -j's default", "(default: every processor the process may run on)" in words)
    expect("--help: results as they are known", "written as soon as it is known" in words)
    with open("/dev/full", "wb") as full:
        for args in (["--help"], ["--version"]):
            p = subprocess.run(CMD + args, stdout=full, stderr=subprocess.PIPE)
            expect_run(f"{args[0]} on a full disk", p, 2, None, b"tthkit: write error: No space left on device\n")
    expect_run("--version", run(["--version"]), 0, f"tthkit {VERSION}\n".encode(), b"")
    expect_run("--vers prefix", run(["--vers"]), 0, f"tthkit {VERSION}\n".encode(), b"")


def first_line_while_open(args, cwd, feed):
    """Starts the command with a pipe for stdin and one for stdout, writes feed
    and keeps stdin open: the first line of output, or None after 10 s."""
    import select
    p = subprocess.Popen(CMD + args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(feed)
    p.stdin.flush()
    line = b""
    deadline = time.monotonic() + 10
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        byte = os.read(p.stdout.fileno(), 1)
        if not byte:
            break
        line += byte
    p.stdin.close()
    p.stdout.read()
    p.stderr.read()
    p.wait(timeout=60)
    return line if line.endswith(b"\n") else None


def group_stream(tmp):
    write(os.path.join(tmp, "good"), b"A" * 1024)
    write(os.path.join(tmp, "a"), b"\0")
    # A list read from standard input cannot name standard input: that input
    # is the list itself, already used up.
    expect_run("stdin list naming -", run(["-c"], stdin=f"{EMPTY}  -\n".encode()), 1, b"",
               b"tthkit: -: no properly formatted TTH lines found\n")
    expect_run("stdin list naming - among others", run(["-c", "-"], cwd=tmp,
               stdin=f"{EMPTY}  -\n{A1024}  good\n".encode()), 0, b"good: OK\n",
               b"tthkit: WARNING: 1 line is improperly formatted\n")
    # A list in a file may name standard input.
    write(os.path.join(tmp, "names-stdin"), f"{ZERO}  -\n".encode())
    expect_run("file list naming -", run(["-c", "names-stdin"], cwd=tmp, stdin=b"\0"), 0, b"-: OK\n", b"")

    # Each check is shown once it is known, on a pipe too, while the list is still coming.
    line = first_line_while_open(["-c"], tmp, f"{A1024}  good\n".encode())
    expect("a check result comes before the list ends", line == b"good: OK\n", repr(line))
    # And in hash mode, while a later input is still being read.
    line = first_line_while_open(["a", "-"], tmp, b"more")
    expect("a root comes before a later input ends", line == f"{ZERO}  a\n".encode(), repr(line))

    # A list on stdin that stays open while stdout fails: the run ends with the write error,
    # without waiting for the list's end, its reader left in a read. A big file first holds the
    # output back until the plan has read the whole list and waits for more; the long names
    # then fill the output's buffer.
    long = "n" * 200
    write(os.path.join(tmp, long), b"\0")
    write(os.path.join(tmp, "big"), os.urandom(32 << 20))
    with open("/dev/full", "wb") as full:
        p = subprocess.Popen(CMD + ["-c", "-"], cwd=tmp, stdin=subprocess.PIPE, stdout=full,
                             stderr=subprocess.PIPE)
    try:
        p.stdin.write(f"{ZERO}  big\n".encode() + f"{ZERO}  {long}\n".encode() * 1000)
        p.stdin.flush()
    except BrokenPipeError:
        pass
    try:
        code = p.wait(timeout=60)
        err = p.stderr.read()
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        err, code = b"(still running after 60 s)", None
    p.stdin.close()
    expect("a list that stays open, stdout full", code == 2 and err == b"tthkit: write error: No space left on device\n",
           f"exit {code} stderr {err!r}")

    # One log for both streams reads in order.
    rows = [
        ("results and a diagnostic", ["a", "nosuch", "a"],
         f"{ZERO}  a\ntthkit: nosuch: No such file or directory\n{ZERO}  a\n"),
    ]
    write(os.path.join(tmp, "l1"), f"{A1024}  good\nnot a line\n{A1024}  good\n".encode())
    write(os.path.join(tmp, "l2"), f"{ZERO}  a\n{ZERO}  good\n".encode())
    rows += [
        ("warnings where their lines are", ["-c", "-w", "l1"],
         "good: OK\ntthkit: l1:2: improperly formatted TTH line\ngood: OK\n"
         "tthkit: WARNING: 1 line is improperly formatted\n"),
        ("each list's summary before the next list", ["-c", "l1", "l2"],
         "good: OK\ngood: OK\ntthkit: WARNING: 1 line is improperly formatted\n"
         "a: OK\ngood: FAILED\ntthkit: WARNING: 1 computed root did NOT match\n"),
    ]
    for what, args, want in rows:
        with open(os.path.join(tmp, "log"), "wb") as log:
            p = subprocess.run(CMD + args, cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
        with open(os.path.join(tmp, "log"), "rb") as log:
            got = log.read()
        expect(f"one log: {what}", got == want.encode(), f"{got!r}\n want {want.encode()!r}")

    # Threads that cannot be started leave their work to the others.
    os.makedirs(os.path.join(tmp, "many"))
    for i in range(300):
        write(os.path.join(tmp, "many", f"f{i:03}"), os.urandom(i * 37))
    one = run(["-j", "1", "-r", "many"], cwd=tmp)
    import resource
    # Less than the stacks of the threads asked for: some cannot start.
    cap = lambda: resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))
    if len(CMD) > 1:
        # qemu-user keeps no cap for its guest: the cap falls on the emulator's own memory,
        # and it is qemu that dies of it (SIGSEGV, SIGTRAP or an abort, at random).
        print("under an emulator the address space cap is the emulator's: skipped")
    elif subprocess.run([*CMD, "--version"], capture_output=True, preexec_fn=cap).returncode != 0:
        print("the address space cap stops the command itself (sanitizers): skipped")
    else:
        p = subprocess.run([*CMD, "-j", "4096", "-r", "many"], cwd=tmp, capture_output=True, preexec_fn=cap)
        expect_run("-j 4096 in 400 MiB of address space", p, 0, one.stdout, b"")
        address_space_caps(tmp, one.stdout)


def address_space_caps(tmp, want):
    """Caps from where the command just starts to past the stacks of 64 threads and their
    heaps: threads that all start may leave no room for the work. Each run gives every root
    right, or ends with the one line that says memory ran out; never a signal or an abort."""
    import resource

    def capped(limit, args):
        cap = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return subprocess.run([*CMD, *args], cwd=tmp, capture_output=True, preexec_fn=cap)

    # The least room that the command starts in, to 1 MiB.
    lo, hi = 1 << 20, 1 << 30
    while hi - lo > 1 << 20:
        mid = (lo + hi) // 2
        if capped(mid, ["--version"]).returncode == 0:
            hi = mid
        else:
            lo = mid
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    if stack == resource.RLIM_INFINITY or stack > 64 << 20:
        stack = 8 << 20
    lines = set(want.splitlines())
    outcomes = {}
    for extra in range(0, 64 * stack + (320 << 20), 8 << 20):
        p = capped(hi + extra, ["-j", "64", "-r", "many"])
        whole = p.returncode == 0 and p.stdout == want and p.stderr == b""
        ran_out = (p.returncode == 2 and p.stderr.endswith(b"tthkit: Cannot allocate memory\n")
                   and set(p.stdout.splitlines()) <= lines)
        outcomes[extra >> 20] = "whole" if whole else "ran out" if ran_out else (p.returncode, p.stderr[:200])
    odd = {k: v for k, v in outcomes.items() if v not in ("whole", "ran out")}
    expect("-j 64 in address spaces of every size", not odd, f"  MiB of room past the start: {odd}")
    # With room for the threads and far more, the run is whole.
    expect("-j 64 with room to spare", outcomes[max(outcomes)] == "whole", f"  {outcomes}")


def group_lists(tmp):
    """Lists that keep up with a collection: --update, -o, --hex, --missing, --unlisted."""
    d = os.path.join(tmp, "d")
    for name, data in (("a", b"\0"), ("s/b", b"A" * 1024), ("s/n\nl", b"")):
        write(os.path.join(d, name), data)
    L = os.path.join(tmp, "L")

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    # --update adds what is new, in walk order, and keeps every old byte (a hand-written
    # comment, CRLF, a binary-mode star, a last line without its end); new lines end as the
    # list's do, in CR LF, and the last old line gains that end.
    old = f"# mine\r\n{ZERO}  d/a\r\n{A1024} *d/s/b".encode()
    write(L, old)
    write(os.path.join(d, "c"), b"A" * 1025)
    expect_run("update adds", run(["--update", "L", "-r", "d"], cwd=tmp), 0, b"", b"")
    expect("update keeps old bytes, adds the new",
           read(L) == old + b"\r\n" + f"{A1025}  d/c\r\n\\{EMPTY}  d/s/n\\nl\r\n".encode(), repr(read(L)))
    before = os.stat(L)
    expect_run("update with nothing new", run(["--update", "L", "-r", "d"], cwd=tmp), 0, b"", b"")
    expect("nothing new leaves the list untouched", os.stat(L).st_mtime_ns == before.st_mtime_ns
           and os.stat(L).st_ino == before.st_ino)
    # Removed files keep their lines; a renamed one is a move: its line takes the new name.
    os.remove(os.path.join(d, "a"))
    os.rename(os.path.join(d, "c"), os.path.join(d, "c2"))
    text = read(L)
    expect_run("update after a rename", run(["--update", "L", "-r", "d"], cwd=tmp), 0, b"",
               b"tthkit: L: 1 moved\n")
    expect("renamed is moved in place, removed stays",
           read(L) == text.replace(b"  d/c\r\n", b"  d/c2\r\n"), repr(read(L)))
    text = read(L)
    expect_run("the updated list checks", run(["-c", "--ignore-missing", "L"], cwd=tmp), 0)

    # The list's own form is kept: tag, magnet, lower case, hex, leaves at its block; a form asked
    # for that differs is refused and the list is left alone.
    for form, extra in ((["--tag"], []), (["--magnet"], []), (["--lowercase"], []), (["--hex"], []),
                        (["--tag", "--leaves=1K"], []), (["--leaves=dc"], []), (["-z"], ["-z"])):
        os.makedirs(os.path.join(tmp, "f"), exist_ok=True)
        for n in ("f/x", "f/y"):
            if os.path.exists(os.path.join(tmp, n)):
                os.remove(os.path.join(tmp, n))
        write(os.path.join(tmp, "f/x"), os.urandom(3000))
        first = run(form + ["-r", "f"], cwd=tmp).stdout
        write(os.path.join(tmp, "F"), first)
        write(os.path.join(tmp, "f/y"), os.urandom(70000))
        want = run(form + ["-r", "f"], cwd=tmp).stdout
        expect_run(f"update keeps {form}", run(["--update", "F", "-r", "f"] + extra, cwd=tmp), 0, b"", b"")
        expect(f"update {form} writes the list's form", read(os.path.join(tmp, "F")) == want,
               f"{read(os.path.join(tmp, 'F'))!r}\n{want!r}")
    first = run(["--tag", "f/x"], cwd=tmp).stdout
    write(os.path.join(tmp, "F"), first)
    p = run(["--update", "F", "--magnet", "-r", "f"], cwd=tmp)
    expect("update refuses another form", p.returncode == 2 and b"F: its lines are" in p.stderr and
           read(os.path.join(tmp, "F")) == first, repr(p))
    write(os.path.join(tmp, "mixed"), f"{ZERO}  a\nTTH (b) = {ZERO}\n".encode())
    p = run(["--update", "mixed", "-r", "f"], cwd=tmp)
    expect("update refuses a mixed list", p.returncode == 2 and b"not all of one form" in p.stderr, repr(p))
    expect_run("update makes a new list", run(["--update", "new", "f/x"], cwd=tmp), 0, b"", b"")
    expect("the new list", read(os.path.join(tmp, "new")) == run(["f/x"], cwd=tmp).stdout)
    p = run(["--update", "L"], cwd=tmp)
    expect("update needs files", p.returncode == 2, repr(p))

    # Lists rhash writes, as they are and with CR LF, a BOM, no last end: new lines only
    # for new files, in the list's own form (rhash's spacing, case, order), old bytes kept.
    if shutil.which("rhash"):
        rh = os.path.join(tmp, "rh")
        write(os.path.join(rh, "one"), b"abc")
        write(os.path.join(rh, "two words"), os.urandom(5000))
        for form in (["--bsd"], ["--magnet"], [], ["--bsd", "--uppercase"], ["--bsd", "--hex"]):
            one = subprocess.run(["rhash", "--tth", *form, "one"], cwd=rh, capture_output=True).stdout
            both = subprocess.run(["rhash", "--tth", *form, "one", "two words"], cwd=rh,
                                  capture_output=True).stdout
            added = both[len(one):]
            for how, start, end in (("", b"", b"\n"), ("CRLF", b"", b"\r\n"), ("BOM", b"\xef\xbb\xbf", b"\n")):
                for cut in (False, True):
                    line = one.rstrip(b"\n")
                    # Cut: the LF of the last line is missing (its CR stays, telling the ends).
                    old = start + line + (end[:-1] if cut else end)
                    write(os.path.join(rh, "R"), old)
                    what = f"update of rhash {form} {how}{' cut' if cut else ''}"
                    expect_run(what, run(["--update", "R", "one", "two words"], cwd=rh), 0, b"", b"")
                    want = start + line + end + added.rstrip(b"\n") + end
                    expect(what + " adds in its form", read(os.path.join(rh, "R")) == want,
                           f"{read(os.path.join(rh, 'R'))!r}\n{want!r}")

    # A file that is no list is refused and left as it is: binary, or text of no list line.
    for name, data in (("jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\n\x00\x00" + os.urandom(64)),
                       ("notes", b"shopping:\nmilk\n"),
                       ("nul", f"{ZERO}  d/a\n".encode() + b"\x00\x00\n")):
        write(os.path.join(tmp, name), data)
        p = run(["--update", name, "d/s/b"], cwd=tmp)
        expect_run(f"update refuses {name}", p, 2, b"",
                   f"tthkit: {name}: not a TTH list; --update leaves it as it is\n".encode())
        expect(f"update leaves {name} as it was", read(os.path.join(tmp, name)) == data)
    write(os.path.join(tmp, "empty"), b"")
    expect_run("update fills an empty list", run(["--update", "empty", "d/s/b"], cwd=tmp), 0, b"", b"")
    expect("the filled list", read(os.path.join(tmp, "empty")) == f"{A1024}  d/s/b\n".encode())

    # --mtime: each file's time to the nanosecond, in every form; the lines check; --update
    # of a timed list adds times, and --mtime against a list without them is refused.
    tm = os.path.join(tmp, "tm")
    write(os.path.join(tm, "x"), b"A" * 1024)
    os.utime(os.path.join(tm, "x"), ns=(0, 1700000000123456789))
    write(os.path.join(tm, "y"), b"A" * 1025)
    stamp = "2023-11-14T22:13:20.123456789Z"
    for form, want in (([], f"{A1024} 1024 {stamp}  tm/x\n"),
                       (["--tag"], f"TTH (tm/x) = {A1024} 1024 {stamp}\n"),
                       (["--magnet"], f"magnet:?xt=urn:tree:tiger:{A1024}&xl=1024&x.mtime={stamp}&dn=tm%2Fx\n"),
                       (["--leaves=1K"], f"{A1024} 1024 {A1024} {stamp}  tm/x\n"),
                       (["--tag", "--leaves=1K"], f"TTH (tm/x) = {A1024} 1024 {A1024} {stamp}\n"),
                       (["--magnet", "--leaves=1K"],
                        f"magnet:?xt=urn:tree:tiger:{A1024}&xl=1024&x.tthl={A1024}&x.mtime={stamp}&dn=tm%2Fx\n")):
        p = run(["--mtime", *form, "tm/x"], cwd=tmp)
        expect_run(f"--mtime {form}", p, 0, want.encode(), b"")
        write(os.path.join(tmp, "T"), p.stdout)
        expect_run(f"--mtime {form} checks", run(["-c", "T"], cwd=tmp), 0, b"tm/x: OK\n", b"")
        expect_run(f"--mtime {form} update", run(["--update", "T", "--mtime", *form, "tm/y"], cwd=tmp), 0, b"", b"")
        expect(f"--mtime {form} update adds a time", read(os.path.join(tmp, "T")) ==
               p.stdout + run(["--mtime", *form, "tm/y"], cwd=tmp).stdout, repr(read(os.path.join(tmp, "T"))))
    ns = os.stat(os.path.join(tm, "y")).st_mtime_ns
    line = run(["--mtime", "tm/y"], cwd=tmp).stdout.decode()
    got = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 10**9)) + ".%09dZ" % (ns % 10**9)
    expect("--mtime writes st_mtime_ns", line.split(" ")[2] == got, f"{line!r} {got!r}")
    expect_run("--mtime of standard input has none", run(["--mtime", "-"], stdin=b"A" * 1024), 0,
               f"{A1024}  -\n".encode(), b"")
    write(os.path.join(tmp, "U"), f"{A1024}  tm/x\n".encode())
    p = run(["--update", "U", "--mtime", "tm/y"], cwd=tmp)
    expect("--mtime against a list without times", p.returncode == 2 and b"not as asked" in p.stderr and
           read(os.path.join(tmp, "U")) == f"{A1024}  tm/x\n".encode(), repr(p))
    write(os.path.join(tmp, "B"), f"{A1024} 1024 2023-13-14T22:13:20.123456789Z  tm/x\n".encode())
    expect("a bad time is a bad line", run(["-c", "B"], cwd=tmp).returncode == 1)

    # A list that cannot be replaced (its directory read-only) is left as it was.
    if os.geteuid() != 0:
        ro = os.path.join(tmp, "ro")
        write(os.path.join(ro, "L"), text)
        os.chmod(ro, 0o500)
        p = run(["--update", "ro/L", "-r", "d"], cwd=tmp)
        os.chmod(ro, 0o700)
        expect("update into a read-only directory", p.returncode == 2 and b"ro/L: Permission denied" in p.stderr
               and read(os.path.join(ro, "L")) == text and os.listdir(ro) == ["L"], repr(p))

    # A list another hand changes while --update runs is left as that hand made it.
    write(os.path.join(tmp, "slow", "x"), b"")
    fifo = os.path.join(tmp, "slow", "pipe")
    os.mkfifo(fifo)
    write(os.path.join(tmp, "C"), b"")
    proc = subprocess.Popen([*CMD, "--update", "C", "slow/x", "slow/pipe"], cwd=tmp, stderr=subprocess.PIPE)
    time.sleep(0.2)
    write(os.path.join(tmp, "C"), b"# theirs\n")
    with open(fifo, "wb") as w:
        w.write(b"abc")
    err = proc.communicate()[1]
    expect("update: a list changed meanwhile is kept", proc.returncode == 2 and b"changed while --update ran" in err
           and open(os.path.join(tmp, "C"), "rb").read() == b"# theirs\n", repr((proc.returncode, err)))

    # Killed at any moment, the list is the old one or the whole new one, never cut; Ctrl-C
    # (SIGINT) also leaves nothing beside it.
    big = os.path.join(tmp, "big")
    for i in range(400):
        write(os.path.join(big, "%03d" % i), os.urandom(20000 + i))
    whole = run(["-r", "big"], cwd=tmp).stdout
    seed = b"".join(whole.splitlines(keepends=True)[:7])
    for attempt in range(16):
        write(os.path.join(tmp, "K"), seed)
        proc = subprocess.Popen([*CMD, "-j", "2", "--update", "K", "-r", "big"], cwd=tmp)
        time.sleep(0.002 * (attempt * 7 % 40))
        sig = signal.SIGKILL if attempt % 2 == 0 else signal.SIGINT
        proc.send_signal(sig)
        proc.wait()
        got = read(os.path.join(tmp, "K"))
        expect(f"killed update {attempt}: old or whole", got in (seed, whole), f"{len(got)} bytes")
        if sig == signal.SIGINT:
            left = [n for n in os.listdir(tmp) if n.startswith(".K.")]
            expect(f"interrupted update {attempt} leaves nothing beside", not left, repr(left))
        for n in os.listdir(tmp):
            if n.startswith(".K."):
                os.remove(os.path.join(tmp, n))

    # -o writes whole, and a run that cannot write leaves the old file.
    write(os.path.join(tmp, "out"), b"old\n")
    expect_run("-o", run(["-o", "out", "-r", "d"], cwd=tmp), 0, b"", b"")
    expect("-o holds the output", read(os.path.join(tmp, "out")) == run(["-r", "d"], cwd=tmp).stdout)
    expect_run("-o of a check", run(["-c", "-o", "rep", "L", "--ignore-missing"], cwd=tmp), 0, b"", b"")
    expect("-o of a check holds the report", b"\nd/c2: OK\n" in read(os.path.join(tmp, "rep")))
    p = run(["-o", "nodir/out", "d/s/b"], cwd=tmp)
    expect("-o into nothing", p.returncode == 2 and b"nodir/out: No such file or directory" in p.stderr, repr(p))

    # --hex: the same root, 48 digits; lists of it check.
    p = run(["--hex", "d/s/b"], cwd=tmp)
    expect_run("--hex", p, 0, base64.b32decode(A1024 + "=").hex().upper().encode() + b"  d/s/b\n", b"")
    write(os.path.join(tmp, "H"), p.stdout)
    expect_run("--hex checks", run(["-c", "H"], cwd=tmp), 0, b"d/s/b: OK\n", b"")
    expect("--hex refuses --magnet", run(["--hex", "--magnet", "d/s/b"], cwd=tmp).returncode == 2)

    # --missing reads nothing and tells only what is gone; --unlisted names as -r names.
    listed = run(["-r", "d"], cwd=tmp).stdout
    write(os.path.join(tmp, "M"), listed)
    os.remove(os.path.join(d, "c2"))
    write(os.path.join(d, "s", "new"), b"x")
    os.chmod(os.path.join(d, "s", "b"), 0)
    expect_run("--missing", run(["-c", "--missing", "M"], cwd=tmp), 1, b"d/c2: missing\n",
               b"tthkit: WARNING: 1 listed file is missing\n")
    os.chmod(os.path.join(d, "s", "b"), 0o644)
    expect_run("--unlisted", run(["-c", "--missing", "--unlisted=d", "M"], cwd=tmp), 1,
               b"d/c2: missing\nd/s/new: not in list\n",
               b"tthkit: WARNING: 1 listed file is missing\ntthkit: WARNING: 1 file is not in any list\n")
    expect_run("--unlisted, all listed", run(["-c", "--unlisted=d", "--quiet", "-"], cwd=tmp,
                                             stdin=run(["-r", "d"], cwd=tmp).stdout), 0, b"", b"")
    expect_run("--unlisted --status", run(["-c", "--status", "--missing", "--unlisted=d", "M"], cwd=tmp), 1, b"", b"")


def group_self(tmp):
    """A list never names itself, nor what the run writes, by identity; -o never replaces an input."""
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def left_out(*names):
        return b"".join(b"tthkit: %s: left out: it is the file this run is writing\n" % n.encode() for n in names)

    def fresh(name):
        d = os.path.join(tmp, name)
        write(os.path.join(d, "a"), b"A" * 1024)
        write(os.path.join(d, "s", "b"), b"\0")
        return d

    def temp_note(err, target):
        """The new file's note (its name is the system's to choose), then what follows it."""
        m = re.match(rb"tthkit: \./\.%s\.[^\n/]*: left out: it is the file this run is writing\n" % target, err)
        return m is not None, err[m.end():] if m else err

    # -o inside the tree: its new file is left out (told once), and so is the old file it replaces;
    # the list checks, and names neither.
    d = fresh("o")
    for attempt, old in (("first", []), ("again", ["./roots.tth"])):
        p = run(["-r", ".", "-o", "roots.tth"], cwd=d)
        told, rest = temp_note(p.stderr, b"roots.tth")
        expect(f"-o {attempt}: the new file is left out once", p.returncode == 0 and p.stdout == b"" and told and
               rest == left_out(*old), repr(p))
        expect_run(f"-o {attempt}: the list checks", run(["-c", "roots.tth"], cwd=d), 0, b"./a: OK\n./s/b: OK\n", b"")

    # --update: the list and its new file are left out.
    d = fresh("u")
    write(os.path.join(d, "L"), b"")
    p = run(["--update=L", "-r", "."], cwd=d)
    told, rest = temp_note(p.stderr, b"L")
    expect("--update leaves the list out", p.returncode == 0 and told and rest == left_out("./L"), repr(p))
    expect_run("--update: the list checks", run(["-c", "L"], cwd=d), 0, b"./a: OK\n./s/b: OK\n", b"")

    # Standard output onto a file of the tree, and a hard link to it under another name: the same
    # file, so both are left out.
    d = fresh("stdout")
    write(os.path.join(d, "self.lst"), b"")
    os.link(os.path.join(d, "self.lst"), os.path.join(d, "s", "alias"))
    with open(os.path.join(d, "self.lst"), "wb") as out:
        p = subprocess.run([*CMD, "-r", "."], cwd=d, stdout=out, stderr=subprocess.PIPE)
    expect_run("stdout onto the tree: both names left out", p, 0, None, left_out("./s/alias", "./self.lst"))
    expect_run("stdout onto the tree: the list checks", run(["-c", "self.lst"], cwd=d), 0,
               b"./a: OK\n./s/b: OK\n", b"")

    # --unlisted: the list being checked is the list, not the collection; the report being written
    # (-o or standard output) is left out and told.
    d = fresh("unlisted")
    write(os.path.join(d, "L"), run(["-r", "."], cwd=d).stdout)
    expect_run("--unlisted: the list is not unlisted", run(["-c", "--quiet", "--unlisted=.", "L"], cwd=d), 0, b"", b"")
    with open(os.path.join(d, "L"), "rb") as lst:
        expect_run("--unlisted: the list on stdin is not unlisted",
                   run(["-c", "--quiet", "--unlisted=."], cwd=d, stdin=lst), 0, b"", b"")
    p = run(["-c", "--quiet", "--unlisted=.", "-o", "rep", "L"], cwd=d)
    told, rest = temp_note(p.stderr, b"rep")
    expect("--unlisted -o: the report is left out", p.returncode == 0 and told and rest == b"" and
           read(os.path.join(d, "rep")) == b"", repr(p))
    os.remove(os.path.join(d, "rep"))
    with open(os.path.join(d, "rep2"), "wb") as out:
        p = subprocess.run([*CMD, "-c", "--quiet", "--unlisted=.", "L"], cwd=d, stdout=out, stderr=subprocess.PIPE)
    expect_run("--unlisted > file: the report is left out", p, 0, None, left_out("./rep2"))
    expect_run("--unlisted of nothing", run(["-c", "--quiet", "--unlisted=typo-dir", "L"], cwd=d), 1, b"",
               b"tthkit: typo-dir: No such file or directory\n")

    # -o onto an input is refused before anything is read, the input untouched: a FILE (also by
    # another name), a LIST, standard input, --files0-from's file, the cache.
    d = os.path.join(tmp, "in")
    write(os.path.join(d, "p1"), b"one\n")
    os.link(os.path.join(d, "p1"), os.path.join(d, "p1.link"))
    write(os.path.join(d, "p3"), f"{A1024}  p1\n".encode())
    write(os.path.join(d, "F"), b"p1\0")
    write(os.path.join(d, "X"), b"not a cache, not to be touched\n")
    for what, args, target, stdin in (
            ("a FILE", ["-o", "p1", "p1"], "p1", None),
            ("a FILE by a hard link", ["-o", "p1.link", "p1"], "p1", None),
            ("a LIST", ["-c", "-o", "p3", "p3"], "p3", None),
            ("standard input", ["-o", "p1"], "p1", "p1"),
            ("standard input as -", ["-o", "p1", "-"], "p1", "p1"),
            ("--files0-from", ["--files0-from=F", "-o", "F"], "F", None),
            ("the cache", ["--cache=X", "-o", "X", "p1"], "X", None)):
        before = read(os.path.join(d, target))
        with open(os.path.join(d, stdin) if stdin else os.devnull, "rb") as f:
            p = run(args, cwd=d, stdin=f)
        refused = p.returncode == 2 and p.stdout == b"" and p.stderr.endswith(TRY_HELP)
        if "--cache=X" not in args or b"without SQLite" not in p.stderr:
            refused = refused and b"is both an input and the output" in p.stderr
        expect(f"-o onto {what} is refused", refused, repr(p))
        expect(f"-o onto {what} leaves it as it was", read(os.path.join(d, target)) == before and
               sorted(os.listdir(d)) == ["F", "X", "p1", "p1.link", "p3"], repr(sorted(os.listdir(d))))

    # Once stdout has failed (a reader that is gone), nothing more on stderr: the link's note neither.
    d = fresh("gone")
    os.symlink("a", os.path.join(d, "link"))
    r, w = os.pipe()
    os.close(r)
    p = subprocess.run([*CMD, "-r", "."], cwd=d, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    expect_run("a gone reader: quiet", p, 2, None, b"")
    expect_run("the link's note while stdout is there", run(["-r", "."], cwd=d), 0, None, LINK_NOTE)
def group_temp(tmp):
    """The new file a list or -o output is written into: a name no other run holds, removed on a
    signal, removed by the next run once its writer is gone, handed to the disk before its rename."""
    import fcntl
    write(os.path.join(tmp, "a"), b"\0")
    want = f"{ZERO}  a\n".encode()
    temp_re = re.compile(r"\.out\.tthkit-[a-z2-7]{12}~$")

    def temps(prefix=".out.tthkit-"):
        return sorted(n for n in os.listdir(tmp) if n.startswith(prefix))

    def read(name):
        """The file's bytes, None when it is gone."""
        try:
            with open(os.path.join(tmp, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def held_on_fifo(fifo):
        """tthkit -o out a FIFO, waiting on the FIFO's writer: the process and the name of its
        new file once that is there (None when it did not come within 30 s)."""
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        before = set(temps())
        proc = subprocess.Popen([*CMD, "-o", "out", "a", os.path.basename(fifo)], cwd=tmp, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            made = set(temps()) - before
            if made:
                return proc, made.pop()
            time.sleep(0.01)
        return proc, None

    def clear():
        for n in temps():
            os.remove(os.path.join(tmp, n))

    def feed(fifo, data):
        with open(fifo, "wb") as w:
            w.write(data)

    fifo = os.path.join(tmp, "fifo")
    # A signal ends the run with no new file left beside: a closed terminal (SIGHUP) as Ctrl-C.
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        proc, made = held_on_fifo(fifo)
        proc.send_signal(sig)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        expect(f"{sig.name}: the new file was there", made and temp_re.search(made), repr(made))
        expect(f"{sig.name} ends the run by the signal", proc.returncode == -sig, repr(proc.returncode))
        expect(f"{sig.name} leaves no new file beside", temps() == [], repr(temps()))
        clear()

    # kill -9 leaves its new file; the next run takes it for stale (nobody holds its lock),
    # removes it and writes.
    proc, left = held_on_fifo(fifo)
    proc.kill()
    proc.wait()
    expect("kill -9 leaves its new file", left and temps() == [left], repr((left, temps())))
    expect_run("a run after kill -9", run(["-o", "out", "a"], cwd=tmp), 0, b"", b"")
    expect("a run after kill -9 removes what it left", temps() == [] and read("out") == want, repr(temps()))
    clear()
    # One left by hand in the same form, empty or not, goes the same way.
    for data in (b"", b"half a li"):
        write(os.path.join(tmp, ".out.tthkit-abcdefgh2345~"), data)
        expect_run(f"a run beside a stale new file of {len(data)} bytes", run(["-o", "out", "a"], cwd=tmp), 0,
                   b"", b"")
        expect(f"the stale new file of {len(data)} bytes is removed", temps() == [], repr(temps()))
        clear()

    # A file named as the old form named it, with the process id, takes no name from a run
    # that has that id (as every run in a container has 1).
    taken = lambda: write(os.path.join(tmp, f".out.tthkit-{os.getpid()}~"), b"theirs")
    proc = subprocess.Popen(CMD + ["-o", "out", "a"], cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=taken)
    out, err = proc.communicate(timeout=60)
    expect("a run whose process id names a file beside", proc.returncode == 0 and out == b"" and err == b"" and
           read("out") == want, repr((proc.returncode, err)))
    expect("that file is of no form of now: kept", temps() == [f".out.tthkit-{proc.pid}~"] and
           read(f".out.tthkit-{proc.pid}~") == b"theirs", repr(temps()))
    clear()

    # A live writer's new file is left alone: a tthkit still writing, and one whose lock the test
    # holds, both kinds (an open file lock or lockf, and flock), so whichever the command takes.
    proc, theirs = held_on_fifo(fifo)
    expect_run("a run beside a live writer", run(["-o", "out", "a"], cwd=tmp), 0, b"", b"")
    expect("the live writer's new file is left", theirs and temps() == [theirs], repr((theirs, temps())))
    feed(fifo, b"\0")
    err = proc.communicate(timeout=60)[1]
    expect("the live writer then ends as it would", proc.returncode == 0 and err == b"" and
           read("out") == want + f"{ZERO}  fifo\n".encode() and temps() == [], repr((proc.returncode, err)))
    clear()
    locked = os.path.join(tmp, ".out.tthkit-lockedbytest~")
    with open(locked, "wb") as w, open(locked, "rb") as r:
        w.write(b"being written")
        w.flush()
        fcntl.lockf(w, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(r, fcntl.LOCK_EX | fcntl.LOCK_NB)
        expect_run("a run beside a locked new file", run(["-o", "out", "a"], cwd=tmp), 0, b"", b"")
        expect("the locked new file is left", temps() == [".out.tthkit-lockedbytest~"] and
               read(".out.tthkit-lockedbytest~") == b"being written", repr(temps()))
    clear()

    # Only this target's new files are ever taken for stale: names of another form, of another
    # target, a link (and what it names), a directory, a FIFO stay.
    outside = os.path.join(tmp, "outside")
    write(outside, b"keep")
    others = {
        ".out.tthkit-abcdefgh234~": b"short", ".out.tthkit-abcdefgh23456~": b"long",
        ".out.tthkit-ABCDEFGH2345~": b"upper", ".out.tthkit-abcdefgh2340~": b"digit",
        ".out.tthkit-abcdefgh2345": b"no tilde", ".out.tthkit-abcdefgh2345x": b"not a tilde",
        ".out.tthkit-abcdefgh2345~x": b"after",
        ".out.tthkit-12345~": b"old form", ".outx.tthkit-abcdefgh2345~": b"other target",
        "x.out.tthkit-abcdefgh2345~": b"before", ".ou.tthkit-abcdefgh2345~": b"shorter target",
    }
    for name, data in others.items():
        write(os.path.join(tmp, name), data)
    os.symlink(outside, os.path.join(tmp, ".out.tthkit-linklinklink~"))
    os.symlink(os.path.join(tmp, "nowhere"), os.path.join(tmp, ".out.tthkit-danglingdang~"))
    os.mkdir(os.path.join(tmp, ".out.tthkit-directoryabc~"))
    os.mkfifo(os.path.join(tmp, ".out.tthkit-fifofifofifo~"))
    before = sorted(os.listdir(tmp))
    expect_run("a run among lookalikes", run(["-o", "out", "a"], cwd=tmp, timeout=60), 0, b"", b"")
    expect("lookalikes are all kept", sorted(os.listdir(tmp)) == before, repr(set(before) ^ set(os.listdir(tmp))))
    expect("lookalikes keep their bytes", all(read(n) == d for n, d in others.items()) and
           read("outside") == b"keep" and os.path.islink(os.path.join(tmp, ".out.tthkit-linklinklink~")))
    expect("the run beside them wrote", read("out") == want)

    # The new file's bytes go to the disk before its rename, and the rename after it.
    if len(CMD) > 1 or shutil.which("strace") is None:
        print("strace missing, or the command runs under an emulator: the order of syncs not checked")
        return
    trace = os.path.join(tmp, "trace")
    p = subprocess.run(["strace", "-f", "-y", "-o", trace, "-e",
                        "trace=fsync,fdatasync,rename,renameat,renameat2", EXE, "-o", "out", "a"],
                       cwd=tmp, capture_output=True, env=traced_env())
    with open(trace, errors="replace") as f:
        lines = f.read().splitlines()
    real = os.path.realpath(tmp)
    at = lambda pattern: next((i for i, l in enumerate(lines) if re.search(pattern, l)), None)
    synced = at(r"f(data)?sync\(\d+<[^>]*/\.out\.tthkit-[a-z2-7]{12}~>")
    renamed = at(r'rename\w*\(.*"\.out\.tthkit-[a-z2-7]{12}~".*"out"')
    dir_synced = at(r"fsync\(\d+<" + re.escape(real) + r">\)")
    expect("strace: the run", p.returncode == 0 and read("out") == want, repr(p))
    expect("strace: the new file synced, renamed, then its directory synced",
           None not in (synced, renamed, dir_synced) and synced < renamed < dir_synced,
           f"{(synced, renamed, dir_synced)}\n" + "\n".join(lines[-12:]))


def group_cache(tmp):
    """--cache: roots by identity; renamed files free; a changed time reads again; safe to share,
    to kill and to damage."""
    d = os.path.join(tmp, "d")
    old = time.time() - 3600
    datas = {}
    for i in range(12):
        name = os.path.join(d, "f%02d" % i)
        datas[name] = os.urandom(i * 37000 + 1)
        write(name, datas[name])
        os.utime(name, (old, old))
    c = "--cache=" + os.path.join(tmp, "c.sqlite")
    plain = run(["-r", "d"], cwd=tmp).stdout
    first = run([c, "-r", "d"], cwd=tmp)
    if b"without SQLite" in first.stderr:
        print("cache not in this build: skipped")
        return
    expect_run("cache: a first run", first, 0, plain, b"")
    expect_run("cache: a second run", run([c, "-r", "d"], cwd=tmp), 0, plain, b"")

    # The second run takes the root from the cache: bytes changed behind an unchanged size and
    # time are not seen (that is what the identity promises), any change of the time is.
    f = os.path.join(d, "f03")
    st = os.stat(f)
    changed = bytearray(datas[f])
    changed[5] ^= 1
    write(f, bytes(changed))
    os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns))
    expect_run("cache: same identity, root from the cache", run([c, "d/f03"], cwd=tmp), 0,
               plain.splitlines(keepends=True)[3], b"")
    os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    fresh = run(["d/f03"], cwd=tmp).stdout
    expect("cache: a time 1 ns later reads again", run([c, "d/f03"], cwd=tmp).stdout == fresh != plain.splitlines(True)[3])
    write(f, datas[f])
    os.utime(f, (old, old))

    # A renamed file keeps its identity where the file system keeps birth times: its root comes
    # from the cache, for --update too. Elsewhere the rename moved its change time: read again.
    g = os.path.join(d, "f05")
    st = os.stat(g)
    changed = bytearray(datas[g])
    changed[0] ^= 1
    write(g, bytes(changed))
    os.utime(g, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.rename(g, os.path.join(d, "moved"))
    born = subprocess.run(["stat", "-c", "%W", g.replace("f05", "moved")], capture_output=True).stdout.strip()
    root5 = plain.splitlines()[5].split()[0]
    if born in (b"", b"0", b"-"):
        print("no birth times here: a renamed file is read again")
        root5 = run(["d/moved"], cwd=tmp).stdout.split()[0]
    expect_run("cache: a renamed file", run([c, "d/moved"], cwd=tmp), 0, root5 + b"  d/moved\n", b"")
    write(os.path.join(tmp, "U"), plain)
    # The cached root is the gone file's: a move, its line renamed in place.
    line5 = plain.splitlines(keepends=True)[5]
    moved = line5.startswith(root5 + b"  ")
    p = run([c, "--update", "U", "-r", "d"], cwd=tmp)
    expect_run("cache: --update of a renamed file", p, 0, b"", b"tthkit: U: 1 moved\n" if moved else b"")
    expect("cache: --update took the cached root", open(os.path.join(tmp, "U"), "rb").read() ==
           (plain.replace(line5, root5 + b"  d/moved\n") if moved else plain + root5 + b"  d/moved\n"))
    os.rename(os.path.join(d, "moved"), g)
    write(g, datas[g])
    os.utime(g, (old, old))
    run([c, "-r", "d"], cwd=tmp)

    # Leaves: Direct Connect's come from the cache, coarser ones are folded from them, finer
    # ones are read.
    for leaves in ("--leaves=dc", "--leaves", "--leaves=1M", "--leaves=1K"):
        expect_run(f"cache: {leaves}", run([c, leaves, "-r", "d"], cwd=tmp), 0,
                   run([leaves, "-r", "d"], cwd=tmp).stdout, b"")

    # A fresh file is hashed but not kept: it may change again within its clock's tick.
    write(os.path.join(tmp, "new"), b"x" * 5000)
    run([c, "new"], cwd=tmp)
    write(os.path.join(tmp, "new"), b"y" * 5000)
    expect("cache: a fresh file is not kept", run([c, "new"], cwd=tmp).stdout == run(["new"], cwd=tmp).stdout)

    # Shared by 2 and 8 processes at once, each finds right roots; killed at any moment, the
    # cache still opens and gives right roots.
    for n in (2, 8):
        cn = "--cache=" + os.path.join(tmp, "c%d.sqlite" % n)
        procs = [subprocess.Popen([*CMD, cn, "-j", "2", "-r", "d"], cwd=tmp, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(n)]
        outs = [p.communicate() for p in procs]
        expect(f"cache: {n} processes at once", all(p.returncode == 0 for p in procs) and
               all(o == (plain, b"") for o in outs), repr([o[1] for o in outs]))
    ck = "--cache=" + os.path.join(tmp, "k.sqlite")
    for attempt in range(12):
        p = subprocess.Popen([*CMD, ck, "-j", "1", "-r", "d"], cwd=tmp, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(0.003 * attempt)
        p.kill()
        p.wait()
        expect_run(f"cache: after kill -9 ({attempt})", run([ck, "-r", "d"], cwd=tmp), 0, plain, b"")

    # Damage and other hands: a warning, right roots, no crash.
    bad = os.path.join(tmp, "bad.sqlite")
    for what, data in (("garbage", os.urandom(8192)), ("text", b"hello\n" * 100), ("empty", b"")):
        write(bad, data)
        p = run(["--cache=" + bad, "-r", "d"], cwd=tmp)
        expect(f"cache: a {what} file", p.returncode == 0 and p.stdout == plain and
               (what == "empty" or b"WARNING" in p.stderr), repr(p.stderr))
    cut = os.path.join(tmp, "cut.sqlite")
    shutil.copy(os.path.join(tmp, "c.sqlite"), cut)
    with open(cut, "r+b") as fh:
        fh.truncate(os.path.getsize(cut) // 2)
    p = run(["--cache=" + cut, "-r", "d"], cwd=tmp)
    expect("cache: a cut file", p.returncode == 0 and p.stdout == plain, repr(p))
    p = run(["--cache=" + os.path.join(tmp, "d", "f00", "x.sqlite"), "-r", "d"], cwd=tmp)
    expect("cache: nowhere to make it", p.returncode == 0 and p.stdout == plain and b"WARNING" in p.stderr, repr(p))
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(tmp, "xdg"))
    p = subprocess.run([*CMD, "--cache", "d/f01"], cwd=tmp, env=env, capture_output=True)
    expect("cache: the default place", p.returncode == 0 and
           os.path.exists(os.path.join(tmp, "xdg", "tthkit", "cache.sqlite")), repr(p))
    expect("cache: not when checking", run(["-c", c, "U"], cwd=tmp).returncode == 2)
    cache_not_fooled(tmp, c, old)
    cache_paths(tmp, plain)
    cache_full(tmp, old)


def cache_not_fooled(tmp, c, old):
    """A file the cache does not know is read, whatever it shares with one it knew."""
    # A new file on a deleted one's inode, with its size and mtime (cp -p, rsync -t and tar x
    # set them): its birth time, or its change time, tells it from the one the cache knows. File
    # systems give a freed inode to the next new file, mostly at once.
    r = os.path.join(tmp, "reuse")
    os.makedirs(r)
    for attempt in range(20):
        a, b = os.path.join(r, "A%d" % attempt), os.path.join(r, "B%d" % attempt)
        write(a, os.urandom(7000))
        os.utime(a, (old, old))
        run([c, a])
        st = os.stat(a)
        os.remove(a)
        write(b, os.urandom(7000))
        os.utime(b, ns=(st.st_atime_ns, st.st_mtime_ns))
        if (os.stat(b).st_dev, os.stat(b).st_ino) == (st.st_dev, st.st_ino):
            expect_run("cache: a new file on a deleted one's inode", run([c, b]), 0, run([b]).stdout, b"")
            break
        os.remove(b)
    else:
        print("no inode was reused: a new file on an old inode is not shown")

    # A cache of schema 1, whose rows knew no birth or change time, is made anew without them:
    # not even a row whose check vouches for it (Tiger's, from rhash) is believed.
    if not shutil.which("rhash"):
        print("rhash not installed: a cache of schema 1 not shown")
        return
    f = os.path.join(tmp, "d", "f00")
    st = os.stat(f)
    wrong = bytes(24)
    write(os.path.join(tmp, "row"), struct.pack("<QQQq", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns) + wrong)
    tiger = bytes.fromhex(subprocess.run(["rhash", "--tiger", os.path.join(tmp, "row")],
                                         capture_output=True, check=True).stdout.split()[0].decode())
    old_cache = os.path.join(tmp, "schema1.sqlite")
    db = sqlite3.connect(old_cache)
    db.executescript("PRAGMA journal_mode=WAL; PRAGMA application_id=%d; PRAGMA user_version=1;"
                     " CREATE TABLE files (device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
                     " mtime_ns INTEGER NOT NULL, root BLOB NOT NULL, dc_level BLOB, row_check INTEGER NOT NULL,"
                     " PRIMARY KEY (device, inode));" % 0x54544863)
    db.execute("INSERT INTO files VALUES (?, ?, ?, ?, ?, NULL, ?)",
               (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, wrong, int.from_bytes(tiger[:8], "little", signed=True)))
    db.commit()
    db.close()
    expect_run("cache: a cache of schema 1", run(["--cache=" + old_cache, "d/f00"], cwd=tmp), 0,
               run(["d/f00"], cwd=tmp).stdout, b"")
    db = sqlite3.connect(old_cache)
    expect("cache: schema 1 made 2", db.execute("PRAGMA user_version").fetchone()[0] == 2)
    db.close()


def cache_paths(tmp, plain):
    """Cache paths that are no regular file, and those where none can be made."""
    # SQLite would open a FIFO and wait for a writer; a socket or a directory is no cache either.
    fifo, sock = os.path.join(tmp, "fifo"), os.path.join(tmp, "sock")
    os.mkfifo(fifo)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(sock)
    for what, path in (("FIFO", fifo), ("socket", sock), ("directory", os.path.join(tmp, "d"))):
        try:
            p = run(["--cache=" + path, "-r", "d"], cwd=tmp, timeout=60)
        except subprocess.TimeoutExpired:
            expect(f"cache: a {what}", False, "  still running after 60 s: it waits on the path")
            continue
        expect_run(f"cache: a {what}", p, 0, plain,
                   b"tthkit: WARNING: cache %s: not a regular file; going on without it\n" % path.encode())
    listener.close()

    # Where no cache can be made, the system says why: a read-only file system (a tmpfs mounted
    # so, where this may mount), a directory that refuses us (as nobody, where we are root).
    f = os.path.join(tmp, "d", "f01")
    one = run([f]).stdout
    ro = os.path.join(tmp, "ro")
    os.makedirs(ro)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", ro], capture_output=True).returncode == 0:
        try:
            p = run(["--cache=" + ro + "/c.sqlite", f])
        finally:
            subprocess.run(["umount", ro])
        expect_run("cache: a read-only file system", p, 0, one, b"tthkit: WARNING: cache %s/c.sqlite: cannot create it:"
                   b" Read-only file system; going on without it\n" % ro.encode())
    else:
        print("cannot mount a tmpfs: a read-only file system not shown")
    open_dir = tempfile.mkdtemp()
    try:
        os.chmod(open_dir, 0o755)
        locked = os.path.join(open_dir, "locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        g = os.path.join(open_dir, "g")
        write(g, b"g" * 100)
        try:
            p = subprocess.run(CMD + ["--cache=" + locked + "/c.sqlite", g], capture_output=True,
                               user=65534 if os.geteuid() == 0 else None)
            expect_run("cache: a directory that refuses it", p, 0, run([g]).stdout,
                       b"tthkit: WARNING: cache %s/c.sqlite: cannot create it: Permission denied;"
                       b" going on without it\n" % locked.encode())
        except PermissionError:
            print("the command cannot run as nobody: a directory that refuses it not shown")
    finally:
        shutil.rmtree(open_dir)


def cache_full(tmp, old):
    """A full disk: the hashes not kept are told once, at the end, all of them."""
    full = os.path.join(tmp, "full")
    os.makedirs(full)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", full], capture_output=True).returncode != 0:
        print("cannot mount a tmpfs: a full disk not shown")
        return
    try:
        fc = os.path.join(full, "c.sqlite")
        many = os.path.join(tmp, "many")
        for i in range(300):
            write(os.path.join(many, "m%03d" % i), os.urandom(3 * i + 1))
            os.utime(os.path.join(many, "m%03d" % i), (old, old))
        run(["--cache=" + fc, "d/f01"], cwd=tmp)
        # A connection held open keeps the journal's files, so that the cache still opens; then
        # the disk is filled.
        db = sqlite3.connect(fc)
        before = db.execute("SELECT count(*) FROM files").fetchone()[0]
        fd = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"x" * 4096)
        except OSError:
            pass
        os.close(fd)
        p = run(["--cache=" + fc, "-r", "many"], cwd=tmp)
        kept = db.execute("SELECT count(*) FROM files").fetchone()[0] - before
        db.close()
        told = re.fullmatch(rb"tthkit: WARNING: cache %s: (\d+) hashes not kept: [^\n]+\n" % re.escape(fc.encode()),
                            p.stderr)
        expect("cache: a full disk", p.returncode == 0 and p.stdout == run(["-r", "many"], cwd=tmp).stdout and
               told is not None and int(told[1]) == 300 - kept > 0, f"  {kept} kept; stderr {p.stderr!r}")
    finally:
        subprocess.run(["umount", full])


def named_command(tmp):
    """A directory holding "tthkit": a link to the command, or a script that
    runs it under the emulator, for programs that start it by that name."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    named = os.path.join(bindir, "tthkit")
    if CMD == [EXE]:
        os.symlink(EXE, named)
    else:
        write(named, ("#!/bin/sh\nexec " + " ".join(shlex.quote(w) for w in CMD) + ' "$@"\n').encode())
        os.chmod(named, 0o755)
    return bindir


def group_docs(tmp):
    """The man page is --help's text, and the bash completion offers what --help lists."""
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    helptext = run(["--help"]).stdout.decode()
    # help2man and the completion start the command by a name of their own.
    bindir = named_command(tmp)
    named = os.path.join(bindir, "tthkit")
    # A build without the cache leaves --cache out of --help, and so out of the page.
    cached = "--cache" in helptext
    if not cached:
        print("built without the cache: the page is not compared")
    elif shutil.which("help2man"):
        made = os.path.join(tmp, "tthkit.1")
        p = subprocess.run(["bash", os.path.join(src, "tools", "make_man.sh"), named, made], capture_output=True)
        expect("man: made", p.returncode == 0, repr(p))

        def page(path):
            with open(path, "rb") as f:
                return [l for l in f.read().splitlines() if not l.startswith(b".TH ")]
        expect("man: cli/tthkit.1 is what --help makes (run tools/make_man.sh)",
               p.returncode == 0 and page(made) == page(os.path.join(src, "cli", "tthkit.1")))
    else:
        print("help2man not installed: the page is not compared (.ci/run installs it)")
    longs = sorted(set(re.findall(r"(--[a-z0-9-]+)", helptext)))
    with open(os.path.join(src, "cli", "tthkit.1"), "rb") as f:
        man = f.read().decode().replace("\\-", "-")
    expect("man: every option", all(o in man for o in longs), repr([o for o in longs if o not in man]))

    bc = "/usr/share/bash-completion/bash_completion"
    if not os.path.exists(bc):
        print("bash-completion not installed: completion not run (.ci/run installs it)")
        return
    # What the user gets: an interactive bash on a terminal, the line typed,
    # then TAB; bash splits it into words (at '=' too) and readline puts the
    # reply in, with a space unless the completion said nospace.
    cwd = os.path.join(tmp, "cwd")
    write(os.path.join(cwd, "adir", "x"), b"")
    write(os.path.join(cwd, "f.sqlite"), b"")
    reply = os.path.join(tmp, "reply")
    import select
    master, slave = pty.openpty()
    env = {"PATH": bindir + os.pathsep + os.environ["PATH"], "HOME": tmp, "TERM": "dumb",
           "INPUTRC": "/dev/null", "PS1": "$ "}
    shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave, stderr=slave,
                             cwd=cwd, env=env, start_new_session=True)
    os.close(slave)
    seen = [b""]

    def until(pattern):
        """The match of pattern in what the terminal shows next; None after 30 s."""
        deadline = time.monotonic() + 30
        while True:
            m = re.search(pattern, seen[0], re.S)
            if m:
                seen[0] = seen[0][m.end():]
                return m
            left = deadline - time.monotonic()
            ready = select.select([master], [], [], max(0, left))[0] if left > 0 else []
            if not ready:
                expect(f"completion: bash answered {pattern!r} within 30 s", False, repr(seen[0][-400:]))
                return None
            try:
                seen[0] += os.read(master, 4096)
            except OSError:
                expect("completion: bash still runs", False, repr(seen[0][-400:]))
                return None

    # The completion's reply goes to a file; C-x C-p shows the line as it stands.
    os.write(master, (f"source {shlex.quote(bc)}; source {shlex.quote(os.path.join(src, 'cli', 'tthkit.bash'))}; "
                      "bind 'set bell-style none'; bind 'set completion-query-items 100000'; "
                      "bind 'set page-completions off'; "
                      f"_t() {{ _tthkit \"$@\"; printf '%s\\n' \"${{COMPREPLY[@]}}\" > {shlex.quote(reply)}; }}; "
                      "complete -F _t tthkit; "
                      "bind -x '\"\\C-x\\C-p\": printf \"\\n@@%s@@%s@@\\n\" LINE \"$READLINE_LINE\"'; "
                      "echo READY''READY\n").encode())
    ready = until(rb"READYREADY\r?\n")

    def complete(line):
        """The words offered for line and the line after TAB, or None, None."""
        if ready is None:
            return None, None
        if os.path.exists(reply):
            os.remove(reply)
        os.write(master, line.encode() + b"\t\x18\x10\x05\x15")  # TAB, C-x C-p, then clear the line
        m = until(rb"@@LINE@@(.*?)@@")
        if m is None or not os.path.exists(reply):
            return None, None
        with open(reply) as f:
            return f.read().split(), m.group(1).decode()

    try:
        offered, _ = complete("tthkit --")
        expect("completion: every long option",
               offered is not None and all(any(c.rstrip("=") == o for c in offered) for o in longs),
               repr(offered))
        files = ["adir", "f.sqlite"]
        # line, the words offered (as a set), the line after TAB (None: not looked at)
        rows = [
            ("tthkit --cac", ["--cache="], "tthkit --cache="),
            ("tthkit --cache=", files, None),
            ("tthkit --cache=f", ["f.sqlite"], "tthkit --cache=f.sqlite "),
            ("tthkit --le", ["--leaves="], "tthkit --leaves="),
            ("tthkit --leaves=", ["dc", "raw", "1K", "4K", "16K", "64K", "256K", "1M"], None),
            ("tthkit --leaves=d", ["dc"], "tthkit --leaves=dc "),
            ("tthkit --leaves ", files, None),  # an operand: --leaves takes no value there
            ("tthkit --rec", ["--recursive"], "tthkit --recursive "),
            ("tthkit --files0", ["--files0-from="], "tthkit --files0-from="),
            ("tthkit --files0-from=f", ["f.sqlite"], "tthkit --files0-from=f.sqlite "),
            ("tthkit -o ", files, None),
            ("tthkit -o f", ["f.sqlite"], "tthkit -o f.sqlite "),
            ("tthkit --special ", ["warn", "skip", "fail"], None),
            ("tthkit --readers ", ["auto", "1", "2", "4", "8"], None),
            ("tthkit --readers=a", ["auto"], "tthkit --readers=auto "),
            ("tthkit --unlisted ad", ["adir"], "tthkit --unlisted adir/"),
            ("tthkit --repair-from ad", ["adir"], "tthkit --repair-from adir/"),
        ]
        for line, want, after in rows:
            if "--cac" in line and not cached:
                continue
            got, now = complete(line)
            expect(f"completion: {line!r}", got is not None and sorted(got) == sorted(want) and
                   (after is None or now == after), f"  offered {got!r}, line {now!r}\n  want {want!r}, {after!r}")
    finally:
        shell.kill()
        shell.wait(timeout=60)
        os.close(master)


def group_walk(tmp):
    """-L, --exclude, --max-depth, --files0-from, and what -r meets that is no file."""
    import socket

    def records(*pairs):
        return "".join("%s%s  %s\n" % (escaped(n)[0], r, escaped(n)[1]) for n, r in pairs).encode()

    def links(n):
        return b"tthkit: %d symbolic link%s not followed (-L follows them)\n" % (n, b"" if n == 1 else b"s")

    # Links to a file, to a directory beside, to an ancestor and to the
    # operand itself; apart, links that lead nowhere.
    d = os.path.join(tmp, "d")
    write(os.path.join(d, "a"), b"\0")
    write(os.path.join(d, "sub", "z"), b"A" * 1024)
    write(os.path.join(tmp, "e", "x"), b"A" * 1025)
    os.symlink("../a", os.path.join(d, "sub", "la"))
    os.symlink("..", os.path.join(d, "sub", "up"))
    os.symlink(".", os.path.join(d, "self"))
    os.symlink("../e", os.path.join(d, "le"))
    os.symlink("d", os.path.join(tmp, "ld"))
    write(os.path.join(tmp, "dd", "f"), b"")
    os.symlink("nowhere", os.path.join(tmp, "dd", "dangle"))
    os.symlink("l2", os.path.join(tmp, "dd", "l1"))
    os.symlink("l1", os.path.join(tmp, "dd", "l2"))

    def followed(top):
        return records((f"{top}/a", ZERO), (f"{top}/le/x", A1025), (f"{top}/sub/la", ZERO), (f"{top}/sub/z", A1024))

    def loops(top):
        return (f"tthkit: {top}/self: symbolic link loop, not followed\n"
                f"tthkit: {top}/sub/up: symbolic link loop, not followed\n").encode()

    rows = [
        ("without -L links are counted and passed over", ["-r", "d"], 0,
         records(("d/a", ZERO), ("d/sub/z", A1024)), links(4)),
        ("a link named is followed without -L", ["-r", "ld"], 0, records(("ld/a", ZERO), ("ld/sub/z", A1024)),
         links(4)),
        ("-L follows links to files and directories, each loop told once", ["-rL", "d"], 0, followed("d"),
         loops("d")),
        ("-L, one thread", ["-rL", "-j", "1", "d"], 0, followed("d"), loops("d")),
        ("--follow through a link named: a loop back to it", ["-r", "--follow", "ld"], 0, followed("ld"),
         loops("ld")),
        ("-L: links that lead nowhere fail, the rest is hashed", ["-rL", "dd"], 1, records(("dd/f", EMPTY)),
         b"tthkit: dd/dangle: No such file or directory\ntthkit: dd/l1: Too many levels of symbolic links\n"
         b"tthkit: dd/l2: Too many levels of symbolic links\n"),
        ("without -L they are only counted", ["-r", "dd"], 0, records(("dd/f", EMPTY)), links(3)),
    ]
    for what, args, code, out, err in rows:
        expect_run(f"links: {what}", run(args, cwd=tmp), code, out, err)

    # --exclude and --max-depth on one tree; every file holds one zero byte.
    every = ["a.tmp", "keep.txt", "skip/keep.txt", "sub/b.tmp", "sub/deep/c.tmp", "sub/deep/keep.txt",
             "sub/keep.txt"]
    for name in every:
        write(os.path.join(tmp, "x", name), b"\0")

    def but(*gone):
        return [n for n in every if n not in gone]

    tmps = ["a.tmp", "sub/b.tmp", "sub/deep/c.tmp"]
    rows = [
        ("a name at every depth", ["--exclude=*.tmp"], but(*tmps)),
        ("a path below the operand", ["--exclude=sub/*.tmp"], but("sub/b.tmp")),
        ("* does not cross /", ["--exclude=*/c.tmp"], every),
        ("** crosses /", ["--exclude=sub/**.tmp"], but("sub/b.tmp", "sub/deep/c.tmp")),
        ("**/ may stand for no directory", ["--exclude=**/keep.txt"], tmps),
        ("? and [!x]", ["--exclude=[!a]?*"], ["a.tmp"]),
        ("a range", ["--exclude=[b-c].tmp"], but("sub/b.tmp", "sub/deep/c.tmp")),
        ("a directory excluded is not entered", ["--exclude=skip"], but("skip/keep.txt")),
        ("a directory by its path", ["--exclude=sub/deep"], but("sub/deep/c.tmp", "sub/deep/keep.txt")),
        ("patterns add up", ["--exclude=*.tmp", "--exclude=sub"], ["keep.txt", "skip/keep.txt"]),
        ("the operand's own name is no part of the path", ["--exclude=x/keep.txt"], every),
        ("the operand itself is never excluded", ["--exclude=x", "--exclude=x*"], every),
        ("--max-depth=0: nothing below", ["--max-depth=0"], []),
        ("--max-depth=1", ["--max-depth=1"], ["a.tmp", "keep.txt"]),
        ("--max-depth=2", ["--max-depth=2"], but("sub/deep/c.tmp", "sub/deep/keep.txt")),
        ("--max-depth=3: all", ["--max-depth=3"], every),
        ("--max-depth and --exclude", ["--max-depth=2", "--exclude=*.tmp"],
         ["keep.txt", "skip/keep.txt", "sub/keep.txt"]),
    ]
    for what, args, kept in rows:
        expect_run(f"walk: {what}", run(["-r"] + args + ["x"], cwd=tmp), 0,
                   records(*((f"x/{n}", ZERO) for n in kept)), b"")
    for what, args in (("an excluded name named", ["-r", "--exclude=*", "x/a.tmp"]),
                       ("a file below --max-depth=0 named", ["-r", "--max-depth=0", "x/a.tmp"])):
        expect_run(f"walk: {what} is hashed", run(args, cwd=tmp), 0, records(("x/a.tmp", ZERO)), b"")

    # --files0-from: names with a space, LF and CR, the last one without its NUL.
    fixture_tree(tmp)
    write(os.path.join(tmp, "names"), b"t/a b\0t/nl\nx\0t/sub\0t/cr\rx")
    write(os.path.join(tmp, "empty-name"), b"t/a b\0\0t/sub/z\0")
    write(os.path.join(tmp, "dash"), b"-\0t/sub/z\0")
    write(os.path.join(tmp, "none"), b"")
    named = records(("t/a b", EMPTY), ("t/nl\nx", ZERO), ("t/sub/z", ZERO), ("t/cr\rx", A1024))
    rows = [
        ("a file, walked with -r", ["-r", "--files0-from=names"], b"", 0, named, b""),
        ("without -r a directory is no file", ["--files0-from=names"], b"", 1,
         records(("t/a b", EMPTY), ("t/nl\nx", ZERO), ("t/cr\rx", A1024)), b"tthkit: t/sub: Is a directory\n"),
        ("names are operands, never excluded", ["-r", "--exclude=a b", "--exclude=z", "--files0-from=names"], b"",
         0, records(("t/a b", EMPTY), ("t/nl\nx", ZERO), ("t/cr\rx", A1024)), b""),
        ("standard input, walked with -r", ["-r", "--files0-from=-"], b"t/a b\0t/sub\0", 0,
         records(("t/a b", EMPTY), ("t/sub/z", ZERO)), b""),
        ("an empty name", ["--files0-from=empty-name"], b"", 1, records(("t/a b", EMPTY), ("t/sub/z", ZERO)),
         b"tthkit: empty-name:2: invalid zero-length file name\n"),
        ("an empty name first, from standard input", ["--files0-from=-"], b"\0t/sub/z", 1,
         records(("t/sub/z", ZERO)), b"tthkit: -:1: invalid zero-length file name\n"),
        ("- from standard input", ["--files0-from=-"], b"t/a b\0-\0t/sub/z\0", 1,
         records(("t/a b", EMPTY), ("t/sub/z", ZERO)),
         b"tthkit: -:2: when reading file names from standard input, no file name of '-' allowed\n"),
        ("- in a file is standard input", ["--files0-from=dash"], b"A" * 1025, 0,
         records(("-", A1025), ("t/sub/z", ZERO)), b""),
        ("an empty list", ["--files0-from=none"], b"", 0, b"", b""),
        ("a list that is not there", ["--files0-from=nosuch"], b"", 1, b"",
         b"tthkit: nosuch: No such file or directory\n"),
        ("a directory for a list", ["--files0-from=t"], b"", 1, b"", b"tthkit: t: Is a directory\n"),
    ]
    for what, args, stdin, code, out, err in rows:
        expect_run(f"files0-from: {what}", run(args, cwd=tmp, stdin=stdin), code, out, err)
    expect_run("files0-from: -j 1 agrees", run(["-j", "1", "-r", "--files0-from=names"], cwd=tmp), 0, named, b"")
    # A name is hashed while the list is still coming.
    line = first_line_while_open(["--files0-from=-"], tmp, b"t/sub/z\0")
    expect("files0-from: a root comes before the list ends", line == records(("t/sub/z", ZERO)), repr(line))

    # What -r meets that is no file: a FIFO, a socket, and a device behind a link.
    s = os.path.join(tmp, "s")
    write(os.path.join(s, "f"), b"\0")
    os.mkfifo(os.path.join(s, "fifo"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(s, "sock"))
    os.makedirs(os.path.join(tmp, "dev"))
    os.symlink("/dev/null", os.path.join(tmp, "dev", "null"))
    told = b"tthkit: s/fifo: not a regular file, not hashed\ntthkit: s/sock: not a regular file, not hashed\n"
    null = b"tthkit: dev/null: not a regular file, not hashed\n"
    rows = [
        ("warn by default", ["-r", "s"], 0, told),
        ("warn", ["-r", "--special=warn", "s"], 0, told),
        ("skip", ["-r", "--special=skip", "s"], 0, b""),
        ("fail", ["-r", "--special=fail", "s"], 1, told),
        ("a device through -L, warn", ["-rL", "dev"], 0, null),
        ("a device through -L, skip", ["-rL", "--special=skip", "dev"], 0, b""),
        ("a device through -L, fail", ["-rL", "--special=fail", "dev"], 1, null),
    ]
    for what, args, code, err in rows:
        out = records(("s/f", ZERO)) if "s" in args else b""
        expect_run(f"special files: {what}", run(args, cwd=tmp, timeout=60), code, out, err)
    sock.close()
    # One named is opened as it is: a FIFO is read, even with fail.
    writer = subprocess.Popen(["sh", "-c", 'printf "\\000" > "$1"', "sh", os.path.join(s, "fifo")])
    expect_run("special files: a FIFO named is read", run(["-r", "--special=fail", "s/fifo"], cwd=tmp, timeout=60),
               0, records(("s/fifo", ZERO)), b"")
    try:
        writer.wait(timeout=60)
    except subprocess.TimeoutExpired:
        writer.kill()
        expect("special files: the FIFO's writer was let in", False)

def group_what(tmp):
    """A check that tells what happened: corrupt or modified by the listed time, moves found by
    size and root, listed names by their lexical form or identity; --json records."""
    import json

    w = os.path.join(tmp, "w")
    body = bytes(range(256)) * 12  # 3072 bytes: three blocks of 1K
    files = {"corrupt": body, "d/x": b"x" * 100, "d/y": b"y" * 200, "edited": body[::-1],
             "gone": b"g" * 50, "moved": b"m" * 300, "touched": body[1:], "trunc-kept": body[2:],
             "trunc-moved": body[3:], "untouched": body[4:]}
    for name, data in files.items():
        write(os.path.join(w, name), data)
    timed = run(["--mtime", "--leaves=1K", "-r", "w"], cwd=tmp).stdout
    untimed = run(["--leaves=1K", "-r", "w"], cwd=tmp).stdout
    plain = run(["-r", "w"], cwd=tmp).stdout
    for name, data in (("T", timed), ("U", untimed), ("P", plain)):
        write(os.path.join(tmp, name), data)
    listed = {l.split("  ", 1)[1]: l.split(" ")[0] for l in plain.decode().splitlines()}

    def path(name):
        return os.path.join(w, name)

    def keep_time(name, change):
        st = os.stat(path(name))
        change(path(name))
        os.utime(path(name), ns=(st.st_atime_ns, st.st_mtime_ns))

    def move_time(name, change):
        st = os.stat(path(name))
        change(path(name))
        os.utime(path(name), ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))

    def flip(at):
        def change(p):
            with open(p, "r+b") as f:
                f.seek(at)
                b = f.read(1)
                f.seek(at)
                f.write(bytes([b[0] ^ 1]))
        return change

    def cut(p):
        os.truncate(p, 2000)

    keep_time("corrupt", flip(1500))
    move_time("edited", flip(0))
    move_time("touched", lambda p: None)
    keep_time("trunc-kept", cut)
    move_time("trunc-moved", cut)
    os.rename(path("d"), path("e"))
    os.rename(path("moved"), path("moved2"))
    os.remove(path("gone"))
    write(path("new"), b"new")

    corrupt = ": FAILED, corrupt (changed with its modification time kept)"
    modified = ": FAILED, modified (its modification time moved)"
    def short(name):
        n = len(files[name])
        return f", shorter than listed (2000 of {n} bytes), 2 of 3 blocks differ: bytes 1024-{n - 1}"
    gone = ["w/d/x", "w/d/y", "w/gone", "w/moved"]

    def report(lines):
        return "".join(l + "\n" for l in lines).encode()

    def told(names):
        return "".join(f"tthkit: {n}: No such file or directory\n" for n in names).encode()

    def warn(*lines):
        return "".join(f"tthkit: WARNING: {l}\n" for l in lines).encode()

    timed_words = [f"w/corrupt{corrupt}, 1 of 3 blocks differ: bytes 1024-2047"] + \
                  [f"{n}: FAILED open or read" for n in gone[:2]] + \
                  [f"w/edited{modified}, 1 of 3 blocks differ: bytes 0-1023"] + \
                  [f"{n}: FAILED open or read" for n in gone[2:]] + \
                  ["w/touched: OK", f"w/trunc-kept{corrupt}{short('trunc-kept')}",
                   f"w/trunc-moved{modified}{short('trunc-moved')}",
                   "w/untouched: OK"]
    moves = ["w/new: not in list", "w/d/x: moved to w/e/x", "w/d/y: moved to w/e/y",
             "w/moved: moved to w/moved2", "w/gone: FAILED open or read"]
    rows = [
        ("times: corrupt, modified, untouched, touched, gone", ["T"], 1, report(timed_words),
         told(gone) + warn("4 listed files could not be read",
                           "2 files are corrupt (changed with their modification time kept)",
                           "2 files were modified (their modification times moved)")),
        # Without a time the words are what they were: the bytes differ, no more is known.
        ("no times: as before", ["U"], 1,
         report([l.replace(corrupt, ": FAILED").replace(modified, ": FAILED") for l in timed_words]),
         told(gone) + warn("4 listed files could not be read", "4 computed roots did NOT match")),
        # The moved ones are told after the walk, the file still gone last of all.
        ("--unlisted: moved, renamed directory, new, gone", ["--unlisted=w", "T"], 1,
         report([l for l in timed_words if "open or read" not in l] + moves),
         warn("2 files are corrupt (changed with their modification time kept)",
              "2 files were modified (their modification times moved)") + told(["w/gone"]) +
         warn("1 listed file could not be read", "3 listed files were moved", "1 file is not in any list")),
        ("--unlisted --missing: moves, not a read", ["--missing", "--unlisted=w", "T"], 1,
         report(moves[:4] + ["w/gone: missing"]),
         warn("3 listed files were moved", "1 listed file is missing", "1 file is not in any list")),
        # A line without a size cannot be found moved: gone and new, as before.
        ("--unlisted of lines without sizes", ["--missing", "--unlisted=w", "P"], 1,
         report([f"{n}: missing" for n in gone] + ["w/e/x: not in list", "w/e/y: not in list",
                                                    "w/moved2: not in list", "w/new: not in list"]),
         warn("4 listed files are missing") + warn("4 files are not in any list")),
    ]
    for what, args, code, out, err in rows:
        expect_run(f"what: {what}", run(["-c"] + args, cwd=tmp), code, out, err)

    # The same as JSON records: every field a program may rely on, per scenario.
    def root(name):
        return run(["-j", "1", path(name)]).stdout.split()[0].decode()

    def checked(name, **more):
        size = os.path.getsize(path(name))
        return {"name": "w/" + name, "status": "ok", "root": root(name), "expected": listed["w/" + name],
                "size": size, "listed_size": len(files[name]), **more}

    def moved(old, new):
        return {"name": "w/" + old, "status": "moved", "root": listed["w/" + old], "expected": listed["w/" + old],
                "size": len(files[old]), "listed_size": len(files[old]), "to": "w/" + new}

    want = [checked("corrupt", status="failed", reason="corrupt", ranges=[[1024, 2047]]),
            checked("edited", status="failed", reason="modified", ranges=[[0, 1023]]),
            checked("touched"),
            checked("trunc-kept", status="failed", reason="corrupt", ranges=[[1024, 3069]]),
            checked("trunc-moved", status="failed", reason="modified", ranges=[[1024, 3068]]),
            checked("untouched"),
            {"name": "w/new", "status": "unlisted"},
            moved("d/x", "e/x"), moved("d/y", "e/y"), moved("moved", "moved2"),
            {"name": "w/gone", "status": "unreadable", "reason": "missing", "expected": listed["w/gone"],
             "listed_size": 50, "error": "No such file or directory"}]
    for flags in ([], ["--quiet"]):
        p = run(["-c", "--json", *flags, "--unlisted=w", "T"], cwd=tmp)
        got = [json.loads(l) for l in p.stdout.decode().splitlines()]
        expect(f"what: --json {flags}", p.returncode == 1 and got == want and
               p.stderr == run(["-c", "--unlisted=w", "T"], cwd=tmp).stderr,
               "\n".join(map(repr, got)) + "\n" + repr(p.stderr))
    p = run(["-c", "--json", "--status", "T"], cwd=tmp)
    expect_run("what: --json --status writes nothing", p, 1, b"", told(gone))

    # --unlisted names a list's "./" names by their lexical form, and an absolute walk's by identity.
    lx = os.path.join(tmp, "lx")
    write(os.path.join(lx, "a"), b"a")
    write(os.path.join(lx, "s", "b"), b"b")
    write(os.path.join(tmp, "X"), run(["-r", "./lx"], cwd=tmp).stdout)
    for how in (["lx"], ["lx/"], ["./lx//"], [lx]):
        for mode in ([], ["--missing"]):
            expect_run(f"what: --unlisted={how[0]} {mode} of ./ names", run(["-c", "--quiet", *mode,
                       f"--unlisted={how[0]}", "X"], cwd=tmp), 0, b"", b"")
    write(os.path.join(lx, "s", "c"), b"c")
    expect_run("what: an absolute walk still finds what is new",
               run(["-c", "--quiet", f"--unlisted={lx}", "X"], cwd=tmp), 1,
               os.path.join(lx, "s", "c").encode() + b": not in list\n", warn("1 file is not in any list"))

    # Names as JSON: UTF-8 kept, controls escaped, bytes of no character as \udcXX.
    n = os.path.join(tmp, "n")
    names = [b"\xc3\xbc.txt", b"nl\nx", b"q\"b\\s", b"\xff\xfe", b"c1\xc2\x85", b"\xed\xa0\x80sur"]
    for raw in names:
        write(os.path.join(n.encode(), raw), raw)
    def name_bytes(line):
        try:
            return json.loads(line)["name"].encode("utf-8", "surrogateescape")
        except (ValueError, UnicodeError):
            return None

    p = run(["--json", "-r", "n"], cwd=tmp)
    lines = p.stdout.split(b"\n")[:-1]
    got = [name_bytes(l) for l in lines]
    expect("what: --json names read back", p.returncode == 0 and
           None not in got and sorted(got) == sorted(b"n/" + raw for raw in names) and
           all(set(l) & set(range(0x20)) == set() and b"\xc2\x85" not in l for l in lines) and
           b'"n/\\udcff\\udcfe"' in p.stdout and b'"n/\xc3\xbc.txt"' in p.stdout and
           b'"n/nl\\u000ax"' in p.stdout and b'"n/q\\"b\\\\s"' in p.stdout and b'"n/c1\\u0085"' in p.stdout and
           b'"n/\\udced\\udca0\\udc80sur"' in p.stdout, repr(p))
    def fields(line):
        try:
            r = json.loads(line)
            return sorted(r), r["status"]
        except ValueError:
            return None
    expect("what: --json hashed records", all(fields(l) == (["name", "root", "size", "status"], "hashed")
                                              for l in lines), repr(p.stdout))
    write(os.path.join(tmp, "N"), run(["-r", "n"], cwd=tmp).stdout)
    p = run(["-c", "--json", "N"], cwd=tmp)
    expect("what: --json check names read back", p.returncode == 0 and
           [name_bytes(l) for l in p.stdout.splitlines()] == got, repr(p))
    for form in (["--tag"], ["--zero"], ["--leaves"], ["--mtime"]):
        p = run(["--json", *form, "n"], cwd=tmp)
        expect_run(f"what: --json refuses {form[0]}", p, 2, b"",
                   f"tthkit: --json and {form[0]} exclude each other\n".encode() + TRY_HELP)


def random_cut(rng, size):
    """Parts on leaf bounds from 0 to size: (offset, length) pairs."""
    leaves = (size + 1023) // 1024
    if leaves == 0:
        return [(0, 0)]
    most = rng.randint(1, leaves)
    parts, at = [], 0
    while at < leaves:
        n = min(leaves - at, rng.randint(1, most))
        end = size if at + n == leaves else (at + n) * 1024
        parts.append((at * 1024, end - at * 1024))
        at += n
    return parts


def part_records(tmp, name, cut, tag):
    """Each part's record from a run of its own, in a file of its own."""
    files = []
    for i, (offset, length) in enumerate(cut):
        # Half of the parts that end at the end say so with 'OFFSET+'.
        arg = f"{offset}+" if offset + length == os.path.getsize(os.path.join(tmp, name)) and i % 2 else \
            f"{offset}+{length}"
        p = run([f"--part={arg}", name], cwd=tmp)
        expect_run(f"parts: --part={arg} of {name!r}", p, 0)
        rec = f"{tag}.{i}.part"
        write(os.path.join(tmp, rec), p.stdout)
        files.append(rec)
    return files


def group_parts(tmp):
    import random
    seed = int(os.environ.get("TTHKIT_SEED", random.randrange(1 << 32)))
    print(f"TTHKIT_SEED={seed}")
    rng = random.Random(seed)
    have_rhash = shutil.which("rhash") is not None
    sizes = [0, 1, 1023, 1024, 1025, 2049, 65535, 65536, 65537, 1048577, 3 * 1048576 + 5]
    for size in sizes:
        name = f"f{size}"
        write(os.path.join(tmp, name), rng.randbytes(size))
        if have_rhash:
            r = subprocess.run(["rhash", "--tth", name], cwd=tmp, capture_output=True)
            want = r.stdout.upper().replace(name.upper().encode(), name.encode())
        else:
            want = run([name], cwd=tmp).stdout
        for c in range(2):
            cut = random_cut(rng, size)
            files = part_records(tmp, name, cut, f"{name}.{c}")
            rng.shuffle(files)
            expect_run(f"parts: {size} bytes cut as {cut} combine to rhash's root",
                       run(["--combine"] + files, cwd=tmp), 0, want, b"")
            joined = b"".join(open(os.path.join(tmp, f), "rb").read() for f in files)
            expect_run(f"parts: {size} bytes, the records through standard input",
                       run(["--combine", "-"], cwd=tmp, stdin=joined), 0, want, b"")

    # The root line in every form hash mode writes.
    name = "f1048577"
    files = part_records(tmp, name, [(0, 524288), (524288, 1048577 - 524288)], "forms")
    for form in ([], ["--tag"], ["--magnet"], ["--hex"], ["--lowercase"], ["--tag", "--hex", "--lowercase"], ["-z"]):
        expect_run(f"parts: --combine {form} writes hash mode's line", run(["--combine"] + form + files, cwd=tmp),
                   0, run(form + [name], cwd=tmp).stdout, b"")

    # Names escaped as list lines escape them, and read back.
    for odd in ["back\\slash", "new\nline", "car\rret", " lead", "star*"]:
        write(os.path.join(tmp, odd), os.urandom(5000))
        recs = [run([f"--part={o}", odd], cwd=tmp).stdout for o in ("0+4K", "4K+")]
        expect(f"parts: the record of {odd!r} escapes as list lines do",
               all(r.startswith(b"\\") == (escaped(odd)[0] == "\\") for r in recs), repr(recs))
        expect_run(f"parts: {odd!r} combines to its line", run(["--combine", "-"], cwd=tmp, stdin=recs[1] + recs[0]),
                   0, run([odd], cwd=tmp).stdout, b"")

    # Records that make no file.
    big = "f3145733"
    cut = [(0, 1048576), (1048576, 1048576), (2097152, 3145733 - 2097152)]
    a, b, c = part_records(tmp, big, cut, "bad")
    write(os.path.join(tmp, "f3145733"), open(os.path.join(tmp, big), "rb").read() + b"x")
    grown = part_records(tmp, big, [(2097152, 3145734 - 2097152)], "grown")[0]
    other = part_records(tmp, "f65537", [(0, 65537)], "other")[0]
    rec_c = open(os.path.join(tmp, c), "rb").read()
    write(os.path.join(tmp, "bad.tampered"), re.sub(rb" (\d+):", lambda m: b" %d:" % (int(m[1]) - 1), rec_c, count=1))
    write(os.path.join(tmp, "bad.hash"), re.sub(rb"(:[A-Z2-7]{38})[A-Z2-7]", rb"\g<1>9", rec_c, count=1))
    write(os.path.join(tmp, "none"), b"")
    rows = [
        ("a gap", [a, c], rb"tthkit: f3145733: bytes 1048576 to 2097152 are in no part, no root\n"),
        ("no end", [b, a], rb"tthkit: f3145733: bytes 2097152 to 3145733 are in no part, no root\n"),
        ("an overlap", [a, b, c, b], rb"tthkit: f3145733: the record of bytes 1048576\+1048576 \(bad.1.part:1\)"
                                      rb" overlaps another, no root\n"),
        ("a part of the file at another size", [a, b, grown], rb"tthkit: records of different files: f3145733 of "
         rb"3145733 bytes \(bad.0.part:1\) and f3145733 of 3145734 bytes \(grown.0.part:1\)\n"),
        ("records of two files", [a, other, b, c], rb"tthkit: records of different files: .*f65537"),
        ("a node of another height", [a, b, "bad.tampered"],
         rb"tthkit: bad.tampered:1: improperly formatted part record\n"),
        ("a hash that is no base32", [a, b, "bad.hash"], rb"tthkit: bad.hash:1: improperly formatted part record\n"),
        ("no records", ["none"], rb"tthkit: no part records to combine\n"),
        ("a missing record file", ["no_such"], rb"tthkit: no_such: "),
    ]
    for what, files, err in rows:
        p = run(["--combine"] + files, cwd=tmp)
        expect(f"parts: {what} fails", p.returncode == 1 and p.stdout == b"" and re.match(err, p.stderr),
               repr(p))

    # Parts that are no part of the file, and command lines that make no sense.
    usage = [
        ("an offset off the leaves", ["--part=1000+1024", big]),
        ("a part past the end", ["--part=3M+1M", big]),
        ("an offset past the end", ["--part=4M+", big]),
        ("a length off the leaves, not to the end", ["--part=0+1500", big]),
        ("an empty part", ["--part=1M+0", big]),
        ("no '+'", ["--part=1024", big]),
        ("a length that is no number", ["--part=0+x", big]),
        ("two FILEs", ["--part=0+1K", big, big]),
        ("no FILE", ["--part=0+1K"]),
        ("standard input", ["--part=0+1K", "-"]),
        ("with -c", ["-c", "--part=0+1K", big]),
        ("with --tag", ["--tag", "--part=0+1K", big]),
        ("with -r", ["-r", "--part=0+1K", big]),
        ("with --combine", ["--combine", "--part=0+1K", big]),
        ("--combine with --leaves", ["--combine", "--leaves", a]),
        ("--combine with -c", ["-c", "--combine", a]),
    ]
    for what, args in usage:
        p = run(args, cwd=tmp)
        expect(f"parts: {what} is a usage error", p.returncode == 2 and p.stdout == b"" and
               p.stderr.endswith(TRY_HELP), repr(p))
    expect_run("parts: a missing FILE fails", run(["--part=0+1K", "no_such"], cwd=tmp), 1)


def group_keep(tmp):
    """--update keeps a list true: changed files' lines rewritten in place, moves renamed, gone
    lines pruned, corrupt files told; names matched by what they name; unchanged files never opened."""
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    listed_ns = 1700000000_000000000
    corrupt = "tthkit: %s: corrupt (changed with its modification time kept); its line is %s\n"

    def scenario(k):
        """A tree, its timed list, and the tree changed in every way a collection changes."""
        shutil.rmtree(k, ignore_errors=True)
        files = {"c": b"corrupt me" * 50, "e": b"edit me" * 30, "g": b"gone" * 7, "m": b"move me" * 11,
                 "old/x": b"in a renamed directory", "old/y": b"another in it" * 3, "t": b"truncate me" * 40,
                 "u": b"untouched" * 9}
        for n, data in files.items():
            write(os.path.join(k, n), data)
            os.utime(os.path.join(k, n), ns=(listed_ns, listed_ns))
        listed = run(["--mtime", "-r", "k"], cwd=tmp).stdout
        write(os.path.join(tmp, "L"), listed)
        lines = dict(zip(["c", "e", "g", "m", "old/x", "old/y", "t", "u"], listed.splitlines(keepends=True)))
        # Edited: new bytes, a new time. Corrupt: one byte, the time put back. Truncated: the
        # time put back. Moved, a directory renamed, a new file, a gone one.
        write(os.path.join(k, "e"), b"edited" * 31)
        os.utime(os.path.join(k, "e"), ns=(listed_ns, listed_ns + 5_000_000_000))
        write(os.path.join(k, "c"), b"corrupt mE" + b"corrupt me" * 49)
        os.utime(os.path.join(k, "c"), ns=(listed_ns, listed_ns))
        os.truncate(os.path.join(k, "t"), 100)
        os.utime(os.path.join(k, "t"), ns=(listed_ns, listed_ns))
        os.makedirs(os.path.join(k, "sub"))
        os.rename(os.path.join(k, "m"), os.path.join(k, "sub", "m2"))
        os.rename(os.path.join(k, "old"), os.path.join(k, "new"))
        write(os.path.join(k, "n"), b"new here")
        os.remove(os.path.join(k, "g"))
        return lines

    def now(name):
        return run(["--mtime", name], cwd=tmp).stdout

    k = os.path.join(tmp, "k")
    # What each line becomes: the list's old bytes, or the file's line now (in place).
    table = (
        # options, corrupt lines rewritten, exit, pruned, stderr after the corrupt lines
        ([], {"t": "kept"}, 1, "1 added, 1 updated, 3 moved"),
        (["--verify"], {"c": "kept", "t": "kept"}, 1, "1 added, 1 updated, 3 moved"),
        (["--prune"], {"t": "kept"}, 1, "1 added, 1 updated, 3 moved, 1 pruned"),
        (["--verify", "--force"], {"c": "replaced (--force)", "t": "replaced (--force)"}, 0,
         "1 added, 3 updated, 3 moved"),
        (["--force"], {"t": "replaced (--force)"}, 0, "1 added, 2 updated, 3 moved"),
    )
    for opts, told, code, summary in table:
        old = scenario(k)
        p = run(["--update=L", *opts, "-r", "k"], cwd=tmp)
        want = {"c": old["c"], "e": now("k/e"), "g": old["g"], "m": now("k/sub/m2"), "old/x": now("k/new/x"),
                "old/y": now("k/new/y"), "t": old["t"], "u": old["u"]}
        for n, how in told.items():
            if how != "kept":
                want[n] = now("k/" + n)
        if "--prune" in opts:
            del want["g"]
        body = b"".join(want.values()) + now("k/n")
        err = "".join(corrupt % ("k/" + n, how if how != "kept" else "kept (--force replaces it)")
                      for n, how in sorted(told.items()))
        expect_run(f"keep: update {opts}", p, code, b"", (err + f"tthkit: L: {summary}\n").encode())
        expect(f"keep: update {opts}: the list", read(os.path.join(tmp, "L")) == body,
               f"{read(os.path.join(tmp, 'L')).decode()}\nwant\n{body.decode()}")
    # Once forced, a second run finds nothing to do: the list is left as it is.
    scenario(k)
    run(["--update=L", "--verify", "--force", "-r", "k"], cwd=tmp)
    kept = read(os.path.join(tmp, "L"))
    before = os.stat(os.path.join(tmp, "L"))
    expect_run("keep: a second update", run(["--update=L", "--verify", "-r", "k"], cwd=tmp), 0, b"", b"")
    expect("keep: a second update leaves the list", read(os.path.join(tmp, "L")) == kept and
           os.stat(os.path.join(tmp, "L")).st_ino == before.st_ino)
    expect_run("keep: the kept list checks", run(["-c", "--quiet", "--ignore-missing", "L"], cwd=tmp), 0, b"", b"")

    # Lines without a time are never read again, but by --verify: a root that differs there
    # cannot tell an edit from damage, so it is held as damage unless --force.
    u = os.path.join(tmp, "u")
    write(os.path.join(u, "a"), b"first")
    write(os.path.join(u, "b"), b"second")
    untimed = run(["-r", "u"], cwd=tmp).stdout
    write(os.path.join(u, "a"), b"First")
    untold = b"tthkit: u/a: corrupt (changed, and its line has no time to tell an edit); its line is "
    for opts, code, err, rewritten in (([], 0, b"", False),
                                       (["--verify"], 1, untold + b"kept (--force replaces it)\n", False),
                                       (["--verify", "--force"], 0,
                                        untold + b"replaced (--force)\ntthkit: U: 1 updated\n", True)):
        write(os.path.join(tmp, "U"), untimed)
        expect_run(f"keep: untimed {opts}", run(["--update=U", *opts, "-r", "u"], cwd=tmp), code, b"", err)
        want = run(["-r", "u"], cwd=tmp).stdout if rewritten else untimed
        expect(f"keep: untimed {opts}: the list", read(os.path.join(tmp, "U")) == want, repr(read(os.path.join(tmp, "U"))))
    for o in ("--prune", "--verify", "--force"):
        p = run([o, "u/a"], cwd=tmp)
        expect_run(f"keep: {o} without --update", p, 2, b"",
                   f"tthkit: {o} is meaningful only with --update\n".encode() + TRY_HELP)

    # Names match by what they name: a list of ./d updated through d, d/, $PWD/d and d/../d
    # gets a line for the new file alone, and its names stay as written. Untimed lines show a
    # name not matched as an added line; timed ones, as a file read again.
    dd = os.path.join(tmp, "d")
    write(os.path.join(dd, "x"), b"x" * 100)
    write(os.path.join(dd, "s", "y"), b"y" * 100)
    for timed in ([], ["--mtime"]):
        for spelled in ("d", "d/", "./d//", os.path.join(tmp, "d"), "d/s/../../d"):
            for n in ("new",):
                if os.path.exists(os.path.join(dd, n)):
                    os.remove(os.path.join(dd, n))
            first = run([*timed, "-r", "./d"], cwd=tmp).stdout
            write(os.path.join(tmp, "N"), first)
            write(os.path.join(dd, "new"), b"n")
            p = run(["--update=N", "-r", spelled], cwd=tmp)
            name = os.path.join(spelled, "new") if not spelled.endswith("/") else spelled + "new"
            expect_run(f"keep: names {timed} through {spelled!r}", p, 0, b"", b"")
            expect(f"keep: names {timed} through {spelled!r}: one new line", read(os.path.join(tmp, "N")) ==
                   first + run([*timed, name], cwd=tmp).stdout, read(os.path.join(tmp, "N")).decode())
    # A hard link is a name of its own: listed once, its other name is new.
    os.link(os.path.join(dd, "x"), os.path.join(dd, "hard"))
    write(os.path.join(tmp, "N"), run(["-r", "d"], cwd=tmp).stdout.replace(b"  d/hard\n", b""))
    run(["--update=N", "-r", "d"], cwd=tmp)
    expect("keep: a hard link is its own name", read(os.path.join(tmp, "N")).count(b"  d/hard\n") == 1,
           read(os.path.join(tmp, "N")).decode())

    # Counting the opens: of many listed files, those that changed are read, no other.
    if os.environ.get("TTHKIT_UNDER_EMULATOR"):
        print("under an emulator: the opens are not counted")
        return
    if not shutil.which("strace"):
        print("strace not installed: the opens are not counted (.ci/run installs it)")
        return
    many = os.path.join(tmp, "many")
    names = ["many/%02d/f%04d" % (i % 20, i) for i in range(2000)]
    for i, n in enumerate(names):
        write(os.path.join(tmp, n), b"%d" % i)
        os.utime(os.path.join(tmp, n), ns=(listed_ns, listed_ns))
    write(os.path.join(tmp, "B"), run(["--mtime", "-r", "many"], cwd=tmp).stdout)
    changed = set(names[7::200])
    for n in changed:
        write(os.path.join(tmp, n), b"changed")
        os.utime(os.path.join(tmp, n), ns=(listed_ns, listed_ns + 1))
    trace = os.path.join(tmp, "trace")
    p = subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", trace, *CMD, "--update=B", "-r", "many"],
                       cwd=tmp, capture_output=True, env=traced_env())
    expect_run("keep: update under strace", p, 0, b"", b"tthkit: B: 10 updated\n")
    opened = set(re.findall(r'openat\([^,]*, "(many/\d\d/f\d{4})"', read(trace).decode(errors="replace")))
    expect("keep: only the changed files are opened", opened == changed,
           f"{len(opened)} opened; unchanged {sorted(opened - changed)[:5]}; changed not {sorted(changed - opened)[:5]}")
    expect_run("keep: the updated list checks", run(["-c", "--quiet", "B"], cwd=tmp), 0, b"", b"")
# Names and their parts, from rhash's Tiger of the name's bytes: 1 + the
# first 8 bytes, little-endian, mod N. They pin the function for good.
SHARD_GOLDEN = [  # name, part of 7, of 1000003, of 2**64 - 1
    (b"a", 7, 949553, 12391793114769768056),
    (b"share/d0/f0", 1, 172820, 8583505078940158326),
    (b"./share/d0/f0", 5, 479276, 18006171124170796733),
    ("\u00fc.txt".encode(), 4, 194890, 18034115917278640169),
    (b"nl\nx", 7, 308951, 15748827773781891271),
    (b"back\\slash", 1, 193780, 17969972553892126188),
    (b"-", 1, 58522, 2035425556313408687),
]


def shard_tree(tmp):
    """10,000 files of a few bytes in 100 directories, and a few names that a
    list escapes; the names in walk order."""
    share = os.path.join(tmp, "share")
    names = []
    for d in range(100):
        os.makedirs(os.path.join(share, "d%02d" % d))
        for f in range(100):
            name = "share/d%02d/f%02d" % (d, f)
            with open(os.path.join(tmp, name), "wb") as fh:
                fh.write(b"%d" % (d * 100 + f))
            names.append(name)
    for odd in ("nl\nx", "back\\slash", "\u00fc.txt"):
        write(os.path.join(share, "d00", odd), odd.encode())
    return share


def list_names(lines):
    """The names of plain list lines (bytes), unescaped."""
    out = []
    for line in lines:
        name = line.rstrip(b"\n").split(b"  ", 1)[1]
        if line.startswith(b"\\"):
            name = name.replace(b"\\\\", b"\0").replace(b"\\n", b"\n").replace(b"\\r", b"\r").replace(b"\0", b"\\")
        out.append(name)
    return out


def group_shard(tmp):
    """--shard=K/N: disjoint parts that cover every file, in hash mode, -c and --update."""
    from collections import Counter
    shard_tree(tmp)
    whole = run(["-r", "share"], cwd=tmp)
    expect_run("shard: the whole list", whole, 0)
    lines = whole.stdout.splitlines(keepends=True)
    expect("shard: 10003 files", len(lines) == 10003, len(lines))
    write(os.path.join(tmp, "all"), whole.stdout)

    # Each part a subsequence of the whole in its order; together, every line once.
    parts = {}
    for n in (1, 2, 3, 7):
        total = Counter()
        for k in range(1, n + 1):
            p = run(["-r", "share", f"--shard={k}/{n}"], cwd=tmp)
            expect_run(f"shard: {k}/{n} hashes", p, 0, None, b"")
            part = p.stdout.splitlines(keepends=True)
            parts[k, n] = part
            at = iter(lines)
            expect(f"shard: {k}/{n} in the walk's order", all(l in at for l in part))
            total.update(part)
        expect(f"shard: the {n} parts are the whole list, no line twice", total == Counter(lines),
               f"  {sum(total.values())} lines, {len(set(total) - set(lines))} not in the whole, "
               f"{sum(1 for c in total.values() if c > 1)} twice")
        if n > 1:
            expect(f"shard: no part of {n} is empty or whole",
                   all(0 < len(parts[k, n]) < len(lines) for k in range(1, n + 1)))

    # The part of a name is the name's: the same with one thread or many, in
    # any walk order, or reached by another walk.
    shuffled = list_names(lines)
    import random
    seed = random.randrange(1 << 30)
    print(f"shard: names shuffled with seed {seed}")
    random.Random(seed).shuffle(shuffled)
    write(os.path.join(tmp, "names0"), b"".join(n + b"\0" for n in shuffled))
    for k in (1, 3, 7):
        want = parts[k, 7]
        for what, args in [("-j 1", ["-j", "1", "-r", "share"]), ("-j 8", ["-j", "8", "-r", "share"]),
                           ("--files0-from shuffled", ["--files0-from=names0"])]:
            p = run(args + [f"--shard={k}/7"], cwd=tmp)
            got = p.stdout.splitlines(keepends=True)
            ok = p.returncode == 0 and (got == want if what.startswith("-j") else sorted(got) == sorted(want))
            expect(f"shard: {k}/7 with {what}", ok, f"  {len(got)} lines, want {len(want)}")
        below = [l for l in want if b"  share/d03/" in l or b"  share/d57/" in l]
        for what, args in [("its directory walked", ["-r", "share/d57", "share/d03"]),
                           ("its tree cut by --exclude", ["-r", "--exclude=d[!05]*", "share"]),
                           ("named one by one", sorted(n.decode() for n in list_names(lines)
                                                       if n.startswith((b"share/d03/", b"share/d57/"))))]:
            p = run(args + [f"--shard={k}/7"], cwd=tmp)
            expect(f"shard: {k}/7 with {what}", p.returncode == 0 and
                   sorted(l for l in p.stdout.splitlines(keepends=True)
                          if b"  share/d03/" in l or b"  share/d57/" in l) == sorted(below), repr(p.stderr))

    # The function itself: each golden name is in its part and no other.
    gold = os.path.join(tmp, "gold")
    os.makedirs(os.path.join(gold, "share", "d0"))
    for name, *_ in SHARD_GOLDEN:
        if name != b"-":
            write(os.path.join(gold.encode(), name), b"")
    for name, p7, pm, pmax in SHARD_GOLDEN:
        arg = name.decode("utf-8", "surrogateescape")
        for n, part in ((7, p7), (1000003, pm), (2**64 - 1, pmax)):
            for k in sorted({part, part % n + 1, (part - 2) % n + 1}):
                p = run([f"--shard={k}/{n}", arg], cwd=gold, stdin=b"")
                expect(f"shard: {name!r} is in part {part} of {n} alone (asked {k})",
                       p.returncode == 0 and (len(p.stdout) > 0) == (k == part), repr(p))
    if shutil.which("rhash"):
        for name, p7, pm, pmax in SHARD_GOLDEN:
            r = subprocess.run(["rhash", "--tiger", "--simple", "-"], input=name, capture_output=True)
            t = int.from_bytes(bytes.fromhex(r.stdout.split()[0].decode())[:8], "little")
            expect(f"shard: golden {name!r} is rhash's Tiger", (1 + t % 7, 1 + t % 1000003, 1 + t % (2**64 - 1)) ==
                   (p7, pm, pmax))
    # A list spells an escaped name; its part is the unescaped name's.
    p = run(["nl\nx", "back\\slash"], cwd=os.path.join(gold))
    write(os.path.join(gold, "esc"), p.stdout)
    for k in range(1, 8):
        p = run(["-c", f"--shard={k}/7", "esc"], cwd=gold)
        want = (b"\\nl\\nx: OK\n" if k == 7 else b"") + (b"\\back\\\\slash: OK\n" if k == 1 else b"")
        expect_run(f"shard: -c of escaped names, {k}/7", p, 0, want, b"")

    # -c: each part reports the lines of its files, its counts only.
    for name in (b"share/d10/f10", b"share/d20/f20", b"share/d30/f30", b"share/d40/f40", b"share/d50/f50"):
        write(os.path.join(tmp.encode(), name), b"changed")
    damaged = {b"share/d10/f10", b"share/d20/f20", b"share/d30/f30", b"share/d40/f40", b"share/d50/f50"}
    for n in (1, 2, 3, 7):
        seen = Counter()
        failed = 0
        for k in range(1, n + 1):
            p = run(["-c", f"--shard={k}/{n}", "all"], cwd=tmp)
            mine = set(list_names(parts[k, n]))
            bad = len(mine & damaged)
            report = p.stdout.splitlines()
            seen.update(report)
            names = {l.rsplit(b": ", 1)[0] for l in report}
            shown = {l[:1].strip(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") + l.rstrip(b"\n").split(b"  ", 1)[1]
                     for l in parts[k, n]}  # as reports show them: "\" before an escaped name
            err = b"" if bad == 0 else (b"tthkit: WARNING: %d computed root%s did NOT match\n" %
                                        (bad, b"" if bad == 1 else b"s"))
            expect_run(f"shard: -c {k}/{n} tells its lines' counts", p, 1 if bad else 0, None, err)
            expect(f"shard: -c {k}/{n} reports its lines alone", names == shown and len(report) == len(mine),
                   f"  {len(report)} lines, want {len(mine)}")
            failed += sum(1 for l in report if l.endswith(b": FAILED"))
        expect(f"shard: -c over {n} parts reports each line once", len(seen) == len(lines) and
               set(seen.values()) == {1} and failed == len(damaged))
    for name in damaged:
        write(os.path.join(tmp.encode(), name), b"%d" % int(name[7:9] + name[11:13]))

    # --missing and --unlisted look at the part's files alone.
    gone = [b"share/d01/f01", b"share/d61/f02", b"share/d99/f99"]
    new = [b"share/d02/new", b"share/d62/new", b"share/d98/new", b"share/new"]
    for name in gone:
        os.remove(os.path.join(tmp.encode(), name))
    for name in new:
        write(os.path.join(tmp.encode(), name), b"")
    for n in (2, 3, 7):
        told = []
        for k in range(1, n + 1):
            p = run(["-c", "--missing", "--unlisted=share", f"--shard={k}/{n}", "all"], cwd=tmp)
            report = p.stdout.splitlines()
            told += report
            mine = set(list_names(run(["--files0-from=-", f"--shard={k}/{n}"], cwd=tmp,
                                      stdin=b"".join(x + b"\0" for x in gone + new)).stdout.splitlines()))
            want = sorted([x + b": missing" for x in gone if x in set(list_names(parts[k, n]))] +
                          [x + b": not in list" for x in new if x in mine])
            expect(f"shard: --missing --unlisted {k}/{n}", sorted(report) == want and
                   p.returncode == (1 if want else 0), f"  {report!r}\n  want {want!r}\n  {p.stderr!r}")
        expect(f"shard: --missing --unlisted over {n} parts tell each file once",
               sorted(told) == sorted([x + b": missing" for x in gone] + [x + b": not in list" for x in new]),
               repr(told))

    # --update in a part adds the part's new files alone and keeps every line.
    for n, k in ((3, 2), (7, 5)):
        old = b"".join(l for l in lines if not l.endswith(b"f07\n"))
        write(os.path.join(tmp, "upd"), old)
        p = run(["--update=upd", "-r", "share", f"--shard={k}/{n}"], cwd=tmp)
        with open(os.path.join(tmp, "upd"), "rb") as f:
            now = f.read()
        fresh = run(["-r", "share", f"--shard={k}/{n}"], cwd=tmp).stdout.splitlines(keepends=True)
        added = [l for l in fresh if l.endswith(b"f07\n") or b"new\n" in l]
        expect(f"shard: --update {k}/{n} adds its part's new files after every old line",
               p.returncode == 0 and now.startswith(old) and
               sorted(now[len(old):].splitlines(keepends=True)) == sorted(added), repr(p.stderr))
    for name in gone:
        write(os.path.join(tmp.encode(), name), b"%d" % int(name[7:9] + name[11:13]))
    for name in new:
        os.remove(os.path.join(tmp.encode(), name))

    # A list with no line of a part passes in that part; its bad lines are
    # every part's.
    plain = next(l for l in lines if l.endswith(b"  share/d00/f00\n"))
    write(os.path.join(tmp, "one"), plain + b"garbage\n")
    home = next(k for k in range(1, 8) if plain in parts[k, 7])
    for k in range(1, 8):
        mine = k == home
        expect_run(f"shard: a list with {'its' if mine else 'no'} line, {k}/7", run(["-c", f"--shard={k}/7", "one"], cwd=tmp),
                   0, b"share/d00/f00: OK\n" if mine else b"", b"tthkit: WARNING: 1 line is improperly formatted\n")
        expect_run(f"shard: --strict fails a bad line in {k}/7", run(["-c", "--strict", "--status", f"--shard={k}/7", "one"],
                                                                   cwd=tmp), 1, b"", b"")
        expect_run(f"shard: --missing on a list with {'its' if mine else 'no'} line, {k}/7",
                   run(["-c", "--missing", "--status", f"--shard={k}/7", "one"], cwd=tmp), 0, b"", b"")
    write(os.path.join(tmp, "none"), b"garbage\n")
    expect_run("shard: a list of no line still fails", run(["-c", "--shard=1/7", "none"], cwd=tmp), 1, b"",
               b"tthkit: none: no properly formatted TTH lines found\n")

    # Usage errors.
    invalid = b"tthkit: invalid shard '%s': K/N, whole numbers with 1 <= K <= N\n"
    for bad in ("0/3", "4/3", "1/0", "0/0", "3", "/3", "1/", "a/3", "1/3x", "-1/3", "+1/3", " 1/3", "1/3/3",
                "1.0/3", "1/18446744073709551616", ""):
        expect_run(f"shard: {bad!r} is refused", run([f"--shard={bad}", "share/d00/f00"], cwd=tmp), 2, b"",
                   invalid % bad.encode() + TRY_HELP)
    expect_run("shard: --leaves=raw has no part", run(["--leaves=raw", "--shard=1/1", "share/d00/f00"], cwd=tmp), 2,
               b"", b"tthkit: --leaves=raw and --shard exclude each other\n" + TRY_HELP)
    expect_run("shard: the largest count", run(["--shard=18446744073709551615/18446744073709551615", "-r", "share/d00"],
                                               cwd=tmp), 0)

    # The README's recipe, run as it stands.
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")) as f:
        readme = f.read()
    m = re.search(r"<!-- shard recipe -->\n```sh\n(.*?)```", readme, re.S)
    expect("shard: the README has its recipe", m is not None)
    if not shutil.which("parallel"):
        print("GNU parallel not installed: the recipe is not run (.ci/run installs it)")
        return
    if m is None:
        return
    env = dict(os.environ, PATH=named_command(tmp) + os.pathsep + os.environ["PATH"], HOME=tmp)
    p = subprocess.run(["bash", "-euo", "pipefail", "-c", m.group(1)], cwd=tmp, env=env, capture_output=True,
                       timeout=600)
    with open(os.path.join(tmp, "all.tth"), "rb") as f:
        merged = f.read().splitlines(keepends=True)
    expect_run("shard: the README's recipe runs", p, 0, b"")
    expect("shard: the recipe's merged list is the whole list", sorted(merged) == sorted(lines),
           f"  {len(merged)} lines, want {len(lines)}")


REPAIR_BLOCK = 65536
REPAIR_SIZE = 15 * REPAIR_BLOCK + 40000   # 16 blocks, the last one short
LISTED_NS = 1700000000123456789
MANGLE = bytes(i ^ 0x5A for i in range(256))


def damaged(data, blocks, block=REPAIR_BLOCK):
    """data with every byte of each of blocks changed, so that a block cut while written shows."""
    d = bytearray(data)
    for j in blocks:
        d[j * block:(j + 1) * block] = d[j * block:(j + 1) * block].translate(MANGLE)
    return bytes(d)


def block_bytes(first, last):
    """The bytes of blocks first..last as the report's ranges give them."""
    return [first * REPAIR_BLOCK, min((last + 1) * REPAIR_BLOCK, REPAIR_SIZE) - 1]


def repair_case(tmp, what, target, copies, timed=False, name="./s/f"):
    """A directory of its own: the list of the original's line (leaves; a time with timed), the
    target as given, and copies A, B, ... (None: no copy there). Returns it."""
    d = os.path.join(tmp, what.replace(" ", "_"))
    os.makedirs(d)
    write(os.path.join(d, "s", "f"), REPAIR_ORIG)
    os.utime(os.path.join(d, "s", "f"), ns=(LISTED_NS, LISTED_NS))
    p = run(["--leaves"] + (["--mtime"] if timed else []) + ["./s/f"], cwd=d)
    line = p.stdout.replace(b"  ./s/f\n", b"  " + name.encode() + b"\n")
    write(os.path.join(d, "list"), line)
    write(os.path.join(d, "s", "f"), target)
    os.utime(os.path.join(d, "s", "f"), ns=(LISTED_NS, LISTED_NS))
    for k, c in enumerate(copies):
        if c is not None:
            write(os.path.join(d, "ABCD"[k], "s", "f"), c)
        else:
            os.makedirs(os.path.join(d, "ABCD"[k]))
    return d


def group_repair(tmp):
    """-c --repair-from: damaged blocks taken from other copies, checked against their leaves,
    written in place; never a byte that does not match, never an edit or a forged list's."""
    global REPAIR_ORIG
    REPAIR_ORIG = os.urandom(REPAIR_SIZE)
    orig = REPAIR_ORIG
    good = orig
    longer = orig + b"tail the list does not know"
    repaired_note = b"tthkit: WARNING: 1 file was repaired from another copy\n"
    # what, target, copies, extra options, exit, stdout, the target's bytes after (None: as it was)
    cases = [
        ("one copy", damaged(orig, [1, 3, 13]), [good], [], 0, b"./s/f: repaired, 3 blocks from A\n", orig),
        ("two damaged copies, different blocks", damaged(orig, [1, 3]), [damaged(orig, [1]), damaged(orig, [3])], [],
         0, b"./s/f: repaired, 2 blocks from A, B\n", orig),
        ("the first good copy gives the block", damaged(orig, [2]), [good, good], [], 0,
         b"./s/f: repaired, 1 block from A\n", orig),
        ("the same block bad in every copy", damaged(orig, [1, 3]), [damaged(orig, [3]), damaged(orig, [3, 5])], [],
         1, b"./s/f: FAILED, 1 of 16 blocks bad in every copy: bytes 196608-262143; 1 block repaired from A\n",
         damaged(orig, [3])),
        ("a copy as bad as the file", damaged(orig, [0, 15]), [damaged(orig, [0, 15])], [], 1,
         b"./s/f: FAILED, 2 of 16 blocks bad in every copy: bytes 0-65535, 983040-1023039\n", None),
        ("shorter: completed", orig[:5 * REPAIR_BLOCK + 100], [good], [], 0,
         b"./s/f: repaired, 11 blocks from A\n", orig),
        ("shorter, a shorter copy", orig[:2 * REPAIR_BLOCK], [orig[:9 * REPAIR_BLOCK], orig[:12 * REPAIR_BLOCK]], [],
         1, b"./s/f: FAILED, shorter than listed (786432 of 1023040 bytes), 4 of 16 blocks bad in every copy: "
            b"bytes 786432-1023039; 10 blocks repaired from A, B\n", orig[:12 * REPAIR_BLOCK]),
        ("longer: the listed part alone, never cut", damaged(longer, [2]), [good], [], 1,
         b"./s/f: FAILED, longer than listed (%d of %d bytes), no listed block differs; 1 block repaired from A\n"
         % (len(longer), REPAIR_SIZE), longer),
        ("no copy there", damaged(orig, [4]), [None], [], 1,
         b"./s/f: FAILED, 1 of 16 blocks differ: bytes 262144-327679; not repaired: no copy to repair from "
         b"(A/s/f: No such file or directory)\n", None),
        ("the second directory has it", damaged(orig, [4]), [None, good], [], 0,
         b"./s/f: repaired, 1 block from B\n", orig),
    ]
    for what, target, copies, extra, code, out, after in cases:
        d = repair_case(tmp, what, target, copies)
        args = ["-c", "list"] + ["--repair-from=" + "ABCD"[k] for k in range(len(copies))] + extra
        err = b""
        if code == 0:
            err = repaired_note
        p = run(args, cwd=d)
        expect_run(f"repair: {what}", p, code, out, err if code == 0 else None)
        with open(os.path.join(d, "s", "f"), "rb") as f:
            now = f.read()
        expect(f"repair: {what}: the file's bytes", now == (target if after is None else after),
               f"  {len(now)} bytes, first difference at "
               f"{next((i for i, (a, b) in enumerate(zip(now, after or target)) if a != b), None)}")
        for k, c in enumerate(copies):
            if c is not None:
                with open(os.path.join(d, "ABCD"[k], "s", "f"), "rb") as f:
                    expect(f"repair: {what}: copy {k} untouched", f.read() == c)
        again = run(["-c", "list"], cwd=d)
        expect(f"repair: {what}: checks {'OK' if code == 0 else 'as told'} after", (again.returncode == 0) == (code == 0),
               repr(again))
    # A kept time: set back on the file, which the list then still describes.
    d = repair_case(tmp, "timed", damaged(orig, [6]), [good], timed=True)
    p = run(["-c", "list", "--repair-from=A"], cwd=d)
    expect_run("repair: a timed line", p, 0, b"./s/f: repaired, 1 block from A\n", repaired_note)
    expect("repair: a timed line's time set back", os.stat(os.path.join(d, "s", "f")).st_mtime_ns == LISTED_NS)
    expect_run("repair: a timed line checks OK after", run(["-c", "list"], cwd=d), 0, b"./s/f: OK\n", b"")

    # Nothing written: an edit (the time moved), a forged list, a name with no place below DIR.
    d = repair_case(tmp, "edited", damaged(orig, [6]), [good], timed=True)
    os.utime(os.path.join(d, "s", "f"), ns=(LISTED_NS, LISTED_NS + 10**9))
    p = run(["-c", "list", "--repair-from=A"], cwd=d)
    expect_run("repair: an edited file", p, 1,
               b"./s/f: FAILED, modified (its modification time moved), 1 of 16 blocks differ: bytes 393216-458751;"
               b" not repaired: its modification time moved\n")
    # A copy with other bytes in block 6, and a list that names their leaf there under the true
    # root: the leaves no longer fold to it, and the copy's block is not taken.
    other = orig[:6 * REPAIR_BLOCK] + os.urandom(REPAIR_BLOCK) + orig[7 * REPAIR_BLOCK:]
    d = repair_case(tmp, "forged", damaged(orig, [6]), [other])
    with open(os.path.join(d, "list"), "rb") as f:
        root, size, leaves, name = f.read().split()
    forged = leaves.split(b",")
    forged[6] = leaves_of(other, REPAIR_BLOCK)[6]
    write(os.path.join(d, "list"), leaves_line(root, int(size), forged, name))
    p = run(["-c", "list", "--repair-from=A"], cwd=d)
    expect_run("repair: a forged list", p, 1, b"./s/f: FAILED, listed tree does not match its root\n")
    d_abs = repair_case(tmp, "absolute", damaged(orig, [6]), [good], name=os.path.join(tmp, "absolute", "s", "f"))
    p = run(["-c", "list", "--repair-from=A"], cwd=d_abs)
    expect_run("repair: an absolute name", p, 1,
               os.path.join(tmp, "absolute", "s", "f").encode() + b": FAILED, 1 of 16 blocks differ: bytes "
               b"393216-458751; not repaired: no copy is looked for by an absolute name or one with '..'\n")
    for what, dd in (("edited", "edited"), ("forged", "forged"), ("absolute", "absolute")):
        with open(os.path.join(tmp, dd, "s", "f"), "rb") as f:
            expect(f"repair: {what}: nothing written", f.read() == damaged(orig, [6]))

    # JSON: the new status, the blocks repaired and where from; the blocks still bad.
    d = repair_case(tmp, "json", damaged(orig, [1, 3]), [damaged(orig, [3]), damaged(orig, [3])])
    p = run(["-c", "--json", "list", "--repair-from=A", "--repair-from=B"], cwd=d)
    rec = json.loads(p.stdout)
    expect("repair: json, bad in every copy",
           p.returncode == 1 and rec["status"] == "failed" and rec["ranges"] == [block_bytes(3, 3)] and
           rec["repaired"] == [block_bytes(1, 1)] and rec["from"] == ["A"], repr(p))
    d = repair_case(tmp, "json good", damaged(orig, [1, 2, 9, 15]), [good])
    p = run(["-c", "--json", "list", "--repair-from=A"], cwd=d)
    rec = json.loads(p.stdout)
    expect("repair: json, repaired",
           p.returncode == 0 and rec["status"] == "repaired" and rec["ranges"] == [] and "reason" not in rec and
           rec["repaired"] == [block_bytes(1, 2), block_bytes(9, 9), block_bytes(15, 15)] and rec["from"] == ["A"] and
           rec["root"] == rec["expected"] and rec["size"] == REPAIR_SIZE, repr(p))

    # Usage: checking only, not with --missing, a DIR that is one.
    d = repair_case(tmp, "usage", damaged(orig, [1]), [good])
    for args, err in ((["--repair-from=A", "s/f"], b"tthkit: the --repair-from option is meaningful only when checking roots\n"
                       + TRY_HELP),
                      (["-c", "--missing", "--repair-from=A", "list"], b"tthkit: --missing and --repair-from exclude each "
                       b"other\n" + TRY_HELP),
                      (["-c", "--repair-from=nothing", "list"], b"tthkit: nothing: No such file or directory\n"),
                      (["-c", "--repair-from=list", "list"], b"tthkit: list: Not a directory\n")):
        expect_run(f"repair: usage {args}", run(args, cwd=d), 2, b"", err)
    with open(os.path.join(d, "s", "f"), "rb") as f:
        expect("repair: usage errors write nothing", f.read() == damaged(orig, [1]))

    repair_denied(tmp, orig)
    repair_killed(tmp)


def repair_denied(tmp, orig):
    """A file or copy the user may not write or read is told, not forced, and the file fails."""
    if os.geteuid() != 0:
        print("not root: read-only files shown by their modes")
    open_dir = tempfile.mkdtemp()
    os.chmod(open_dir, 0o755)
    as_user = {"user": 65534} if os.geteuid() == 0 else {}
    try:
        bad = damaged(orig, [7])
        d = repair_case(open_dir, "read-only target", bad, [orig])
        os.chmod(os.path.join(d, "s", "f"), 0o444)
        try:
            p = subprocess.run(CMD + ["-c", "list", "--repair-from=A"], cwd=d, capture_output=True, **as_user)
        except PermissionError:
            print("the command cannot run as nobody: read-only files not shown")
            return
        expect_run("repair: a read-only file", p, 1, b"./s/f: FAILED, 1 of 16 blocks differ: bytes 458752-524287;"
                   b" not repaired: Permission denied\n")
        d = repair_case(open_dir, "unreadable copy", bad, [orig, orig])
        os.chmod(os.path.join(d, "s", "f"), 0o666)
        os.chmod(os.path.join(d, "A", "s", "f"), 0)
        p = subprocess.run(CMD + ["-c", "list", "--repair-from=A", "--repair-from=B"], cwd=d, capture_output=True,
                           **as_user)
        expect_run("repair: an unreadable copy, another readable", p, 0, b"./s/f: repaired, 1 block from B\n",
                   b"tthkit: A/s/f: Permission denied\ntthkit: WARNING: 1 file was repaired from another copy\n")
        d = repair_case(open_dir, "unreadable only copy", bad, [orig])
        os.chmod(os.path.join(d, "s", "f"), 0o666)
        os.chmod(os.path.join(d, "A", "s", "f"), 0)
        p = subprocess.run(CMD + ["-c", "list", "--repair-from=A"], cwd=d, capture_output=True, **as_user)
        expect_run("repair: the only copy unreadable", p, 1,
                   b"./s/f: FAILED, 1 of 16 blocks differ: bytes 458752-524287; not repaired: no copy to repair from "
                   b"(A/s/f: Permission denied)\n")
        for what in ("read-only target", "unreadable only copy"):
            with open(os.path.join(open_dir, what.replace(" ", "_"), "s", "f"), "rb") as f:
                expect(f"repair: {what}: nothing written", f.read() == bad)
    finally:
        for root, dirs, files in os.walk(open_dir):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), 0o755)
        shutil.rmtree(open_dir)


def repair_killed(tmp):
    """A repair killed at any moment leaves each block as it was or good, but the one being
    written, whose bytes are each old or new; the next run repairs the file whole."""
    block, count = 4096, 4096
    orig = os.urandom(block * count)
    bad_blocks = list(range(0, count, 2))
    bad = damaged(orig, bad_blocks, block)
    d = os.path.join(tmp, "killed")
    write(os.path.join(d, "A", "f"), orig)
    write(os.path.join(d, "f"), orig)
    write(os.path.join(d, "list"), run(["--leaves=4K", "f"], cwd=d).stdout)
    seed = int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    print(f"repair: kills with seed {seed}")
    start = time.monotonic()
    write(os.path.join(d, "f"), bad)
    p = run(["-c", "list", "--repair-from=A"], cwd=d)
    whole = time.monotonic() - start
    expect("repair: the big file repaired", p.returncode == 0, repr(p))
    for round in range(25):
        write(os.path.join(d, "f"), bad)
        child = subprocess.Popen(CMD + ["-c", "list", "--repair-from=A"], cwd=d, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole * 1.2))
        child.kill()
        child.wait(timeout=60)
        with open(os.path.join(d, "f"), "rb") as f:
            now = f.read()
        mixed = []
        for j in range(count):
            got, old, new = (x[j * block:(j + 1) * block] for x in (now, bad, orig))
            if got == old or got == new:
                continue
            if all(g == o or g == n for g, o, n in zip(got, old, new)):
                mixed.append(j)
            else:
                mixed.append(("neither", j))
        expect(f"repair: killed (seed {seed}, round {round}): each block old, good, or one torn",
               len(now) == len(orig) and len(mixed) <= 1 and all(isinstance(m, int) for m in mixed), repr(mixed))
        p = run(["-c", "list", "--repair-from=A"], cwd=d)
        with open(os.path.join(d, "f"), "rb") as f:
            expect(f"repair: killed (seed {seed}, round {round}): the next run repairs it",
                   p.returncode == 0 and f.read() == orig, repr(p))


def group_links(tmp):
    """Hard links: each name of a file of several gets the root its bytes have (an unlinked copy's),
    in its place, with --leaves and the cache's level too; --speed counts the file once; a check
    of a list naming several judges each line on its own."""
    big, small = os.urandom(700 * 1024 + 5), os.urandom(3000)
    write(os.path.join(tmp, "d", "big"), big)
    write(os.path.join(tmp, "d", "small"), small)
    write(os.path.join(tmp, "copy", "big"), big)
    write(os.path.join(tmp, "copy", "small"), small)
    os.makedirs(os.path.join(tmp, "e", "sub"))
    for target, name in (("d/big", "d/big2"), ("d/big", "d/big3"), ("d/big", "e/sub/big4"),
                         ("d/small", "d/small2"), ("d/small", "e/small3")):
        os.link(os.path.join(tmp, target), os.path.join(tmp, name))
    names = ["d/big", "d/big2", "d/big3", "d/small", "d/small2", "e/small3", "e/sub/big4"]
    def expected(args):
        """The lines of the unlinked copies, under each name."""
        lines = {}
        for what in ("big", "small"):
            p = run(args + ["copy/" + what], cwd=tmp)
            lines[what] = p.stdout.decode()
        return "".join(lines["big" if "big" in n else "small"].replace("copy/" + ("big" if "big" in n else "small"), n)
                       for n in names).encode()
    for args in ([], ["-j", "1"], ["--leaves"], ["--leaves=1K"]):
        expect_run(f"links {args} each name its root", run(args + ["-r", "d", "e"], cwd=tmp), 0, expected(args), b"")
    c = "--cache=" + os.path.join(tmp, "c.sqlite")
    p = run([c, "-r", "d", "e"], cwd=tmp)
    if b"without SQLite" not in p.stderr:
        expect_run("links with a cache", p, 0, expected([]), b"")
        expect_run("links from the cache", run([c, "-r", "d", "e"], cwd=tmp), 0, expected([]), b"")
    # Each file is read once: --speed tells two files, whichever name read each.
    p = run(["--speed", "-r", "d", "e"], cwd=tmp)
    said = p.stderr.decode().splitlines()
    expect("links --speed counts each file once", p.returncode == 0 and len(said) == 3 and
           said[-1].startswith("total: 2 files, ") and p.stdout == expected([]), repr(p))
    # A list naming several names of one file, one line of it wrong.
    listed = run(["-r", "d", "e"], cwd=tmp).stdout.decode().splitlines()
    wrong = os.urandom(24)
    bad = base64.b32encode(wrong).decode().rstrip("=")
    lines = [l if not l.endswith("  d/big3") else bad + "  d/big3" for l in listed]
    write(os.path.join(tmp, "list"), ("\n".join(lines) + "\n").encode())
    report = "".join(f"{n}: {'FAILED' if n == 'd/big3' else 'OK'}\n" for n in names).encode()
    for args in ([], ["-j", "1"]):
        expect_run(f"links check {args}", run(args + ["-c", "list"], cwd=tmp), 1, report,
                   b"tthkit: WARNING: 1 computed root did NOT match\n")


GROUPS = {name[6:]: fn for name, fn in globals().items() if name.startswith("group_")}


def main():
    global EXE, CMD, VERSION
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--emulator", action="append", default=[])
    ap.add_argument("group", choices=sorted(GROUPS))
    a = ap.parse_args()
    EXE, VERSION = os.path.abspath(a.exe), a.version
    CMD = [w for words in a.emulator for w in words.split(";") if w] + [EXE]
    with tempfile.TemporaryDirectory(prefix="tthkit-cli-") as tmp:
        GROUPS[a.group](tmp)
    if failures:
        print(f"{len(failures)} failed: {failures}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
