#!/usr/bin/env python3
"""Runs one command and prints, on one line, its wall time in seconds, the
peak RSS in KiB of the largest process in its tree, and the page faults
(minor + major) of the whole tree. With --first-line it also reads the
command's standard output as a pipe and adds the seconds until the first line
and the number of lines.

Usage: peak.py [--first-line] -- CMD [ARG]...
Exits with the command's status.

The counts come from GNU time (/usr/bin/time), which reports its child's
rusage, and that covers every descendant waited for, so a fan-out's figures
include each process xargs started. Our own getrusage(RUSAGE_CHILDREN) would
not do: the kernel carries the high-water RSS of a child's image before exec
into its maxrss, so every child of Python starts at Python's size (about
14 MiB); under GNU time the floor is time's own, about 1 MiB.
"""
import subprocess
import sys
import tempfile
import time


def main(argv):
    first_line = False
    if argv[:1] == ["--first-line"]:
        first_line = True
        argv = argv[1:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2

    with tempfile.NamedTemporaryFile(mode="r", prefix="peak.") as usage:
        argv = ["/usr/bin/time", "-o", usage.name, "-f", "%M %R %F"] + argv
        extra = ""
        start = time.perf_counter()
        if first_line:
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE)
            first = None
            lines = 0
            for _ in proc.stdout:
                if first is None:
                    first = time.perf_counter() - start
                lines += 1
            rc = proc.wait()
            wall = time.perf_counter() - start
            extra = " %.4f %d" % (wall if first is None else first, lines)
        else:
            rc = subprocess.call(argv, stdout=subprocess.DEVNULL)
            wall = time.perf_counter() - start
        # time puts a line on the exit status before the figures when it is
        # not zero.
        rss, minor, major = usage.read().split("\n")[-2].split()

    print("%.4f %s %d%s" % (wall, rss, int(minor) + int(major), extra))
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
