#!/usr/bin/env python3
"""Turns the rounds of one set into a Markdown table.

Usage: tree_table.py ROWS [--ref LABEL]...
ROWS holds one line a round and command, tab-separated: the command's label,
then what peak.py printed (wall s, peak RSS KiB, faults[, first line s, lines]).
Commands keep the order of their first row. Each --ref present in ROWS adds a
column: that command's median wall time over this one's, so above 1 is faster.
Peak RSS and faults are medians over the rounds.
"""
import statistics
import sys


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, rest = argv[0], argv[1:]
    refs = [rest[i + 1] for i in range(0, len(rest) - 1, 2) if rest[i] == "--ref"]

    rounds = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            label, *values = line.rstrip("\n").split("\t")
            rounds.setdefault(label, []).append([float(v) for v in " ".join(values).split()])
    if not rounds:
        return 0

    def med(label, col):
        return statistics.median(r[col] for r in rounds[label])

    refs = [r for r in refs if r in rounds]
    stream = all(len(r) >= 5 for rs in rounds.values() for r in rs)
    head = ["command", "median s", "min-max s"]
    head += ["vs `%s`" % r for r in refs]
    head += ["peak RSS MiB", "page faults"]
    if stream:
        head += ["first line s", "first min-max s", "lines"]
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for label, rs in rounds.items():
        walls = [r[0] for r in rs]
        cells = ["`%s`" % label, "%.3f" % med(label, 0), "%.3f-%.3f" % (min(walls), max(walls))]
        cells += ["%.2f" % (med(ref, 0) / med(label, 0)) for ref in refs]
        cells += ["%.1f" % (med(label, 1) / 1024), "%d" % med(label, 2)]
        if stream:
            firsts = [r[3] for r in rs]
            cells += ["%.3f" % med(label, 3), "%.3f-%.3f" % (min(firsts), max(firsts)), "%d" % med(label, 4)]
        print("| " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
