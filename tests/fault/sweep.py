#!/usr/bin/env python3
"""Fault sweep of the tthkit command: failed and short system calls, runs
killed at random moments and mutated lists, each checked against the truth.

A run may fail; it may never print a wrong root, say OK for a file that does
not match (or whose read failed), exit 0 with any line other than the true
one, or leave a list or output file other than the old or the whole new one.

    sweep.py --exe build/cli/tthkit --inject build/tests/libtthkit_inject.so [--full]

Each violation is printed with its reproducer: the environment and command,
run in the directory shown. Runs with several threads may meet the N-th call
in another file from one run to the next; -j 1 scenarios repeat exactly.
"""
import argparse
import concurrent.futures
import glob
import itertools
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

B32 = re.compile(r"^([A-Z2-7]{39})  (.*)$")
TEMP_GLOB = ".*.tthkit-*~"

# Which faults each call gets. Errors with a + stay once they begin (a disk
# that is full stays full).
KINDS = {
    "open": ["EACCES", "EMFILE", "eintr"],
    "read": ["EIO", "short", "eintr", "eof"],
    "pread": ["EIO", "short", "eintr", "eof"],
    "preadv2": ["EAGAIN", "EIO", "short", "eintr", "eof"],
    "write": ["ENOSPC", "EIO", "short", "eintr", "ENOSPC+", "eof"],
    "pwrite": ["EIO", "ENOSPC", "short"],
    "fsync": ["EIO"],
    "close": ["EIO"],
    "rename": ["EXDEV", "EACCES"],
    "fstat": ["EIO"],
    "statx": ["EIO", "ENOSYS"],
}
# A read that failed outright: the file it struck gets no root and no OK.
# preadv2 is only a try of the page cache, which must fall back.
HARD_READ = {"open", "read", "pread"}

FIXTURE = [("t/e0", 0), ("t/e1", 1), ("t/e1023", 1023), ("t/e1024", 1024), ("t/e1025", 1025),
           ("t/f300k", 300 * 1024), ("t/f3m", 3 * 1024 * 1024), ("t/with space.bin", 2000),
           ("t/dmg.bin", 4096)]
DAMAGED = "t/dmg.bin"


def data(rng, size):
    return rng.randbytes(size)


class Sweep:
    def __init__(self, args):
        self.args = args
        self.exe = os.path.abspath(args.exe)
        self.inject = os.path.abspath(args.inject)
        self.work = args.work
        self.fix = os.path.join(self.work, "fix")
        self.runs = 0
        self.injected = {}
        self.fired = {}
        self.violations = []
        self.notes = []
        self.seq = itertools.count(1)

    # ---- running ----

    def run(self, argv, env=None):
        """A run's own directory, its arguments and environment."""
        rundir = os.path.join(self.work, "runs", str(next(self.seq)))
        os.makedirs(rundir, exist_ok=True)
        full_env = dict(os.environ)
        full_env.pop("XDG_CACHE_HOME", None)
        full_env["HOME"] = self.work
        full_env.update(env or {})
        argv = [a.replace("@RUN@", rundir) for a in argv]
        return rundir, argv, full_env

    def execute(self, argv, env, cwd, rundir, devfull=False, preload=True, timeout=120):
        e = dict(env)
        report = os.path.join(rundir, "report")
        if preload:
            e["LD_PRELOAD"] = self.inject
            e["TTHKIT_FAULT_ROOT"] = self.work
            e["TTHKIT_FAULT_REPORT"] = report
        out_path = os.path.join(rundir, "stdout")
        with open("/dev/full" if devfull else out_path, "wb") as out:
            try:
                p = subprocess.run([self.exe] + argv, cwd=cwd, env=e, stdout=out, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, timeout=timeout)
                rc, err = p.returncode, p.stderr
            except subprocess.TimeoutExpired:
                rc, err = "timeout", b""
        stdout = b"" if devfull else open(out_path, "rb").read()
        rep = {}
        if preload and os.path.exists(report):
            for line in open(report, encoding="utf-8", errors="replace"):
                key, _, value = line.rstrip("\n").partition(" ")
                rep[key] = value
        return rc, stdout, err, rep

    def clean(self, argv, cwd=None, rundir=None):
        rundir = rundir or tempfile.mkdtemp(dir=self.work)
        env = dict(os.environ, HOME=self.work)
        env.pop("XDG_CACHE_HOME", None)
        p = subprocess.run([self.exe] + argv, cwd=cwd or self.fix, env=env, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=300)
        return p.returncode, p.stdout, p.stderr

    # ---- the fixture and its truth ----

    def build_fixture(self):
        rng = random.Random(22)
        os.makedirs(os.path.join(self.fix, "t"))
        for name, size in FIXTURE:
            with open(os.path.join(self.fix, name), "wb") as f:
                f.write(data(rng, size))
        rc, out, err = self.clean(["-r", "t"])
        assert rc == 0, err
        self.truth_stdout = out
        self.roots = {}
        for line in out.decode().splitlines():
            m = B32.match(line)
            self.roots[m.group(2)] = m.group(1)
        assert set(self.roots) == {n for n, _ in FIXTURE}, self.roots
        self.cross_check_rhash()
        # The damaged file as the lists know it: one bit other.
        dmg_dir = os.path.join(self.work, "undamaged")
        os.makedirs(os.path.join(dmg_dir, "t"))
        original = bytearray(open(os.path.join(self.fix, DAMAGED), "rb").read())
        original[1000] ^= 0x10
        open(os.path.join(dmg_dir, DAMAGED), "wb").write(bytes(original))
        self.lists = {}
        for form, flags in [("plain", []), ("leaves", ["--leaves"])]:
            rc, good, err = self.clean(flags + ["-r", "t"])
            assert rc == 0, err
            rc, other, err = self.clean(flags + [DAMAGED], cwd=dmg_dir)
            assert rc == 0, err
            lines = good.decode().splitlines(keepends=True)
            damaged = "".join(other.decode() if line.rstrip("\n").endswith("  " + DAMAGED) else line
                              for line in lines)
            self.lists[form] = good
            self.lists[form + "_damaged"] = damaged.encode()
        lists_dir = os.path.join(self.work, "lists")
        os.makedirs(lists_dir)
        self.list_paths = {}
        for name, body in self.lists.items():
            path = os.path.join(lists_dir, name)
            open(path, "wb").write(body)
            self.list_paths[name] = path
        # The true verdicts and what -c prints for them.
        self.check_truth = {}
        for name, path in self.list_paths.items():
            rc, out, err = self.clean(["-c", path])
            self.check_truth[name] = (rc, out)
            verdicts = parse_check(out)
            for f in self.roots:
                want = "FAILED" if name.endswith("_damaged") and f == DAMAGED else "OK"
                got = verdicts.get(f, "")
                assert got.startswith(want), (name, f, got)

    def cross_check_rhash(self):
        if shutil.which("rhash") is None:
            self.notes.append("rhash not found: the fixture's roots are not cross-checked")
            return
        p = subprocess.run(["rhash", "--tth", "-r", "t"], cwd=self.fix, capture_output=True)
        theirs = {}
        for line in p.stdout.decode().splitlines():
            root, _, name = line.partition("  ")
            theirs[name] = root.upper()
        if theirs != self.roots:
            sys.exit("rhash disagrees with the clean run's roots: fix the command before sweeping")

    # ---- scenarios ----

    def scenarios(self):
        """name -> (argv, prepare(rundir) or None, check(outcome) -> problem or None)."""
        s = {}
        truth = self.truth_stdout
        threads = ["-j", "4"]

        def stdout_roots(whole):
            def check(o):
                self.check_roots(o.out, o.failed_file)
                if o.devfull:
                    return "exit 0 with standard output on a full device" if o.rc == 0 else None
                problem = in_order(o.out, whole, o.cut_ok) or unexplained(o.out, whole, o.err, o.cut_ok)
                if problem:
                    return problem
                if o.rc == 0 and o.out != whole:
                    return "exit 0 but standard output differs from the true output"
                return None
            return check

        s["hash"] = (threads + ["-r", "t"], None, stdout_roots(truth))
        s["hash_j1"] = (["-j", "1", "-r", "t"], None, stdout_roots(truth))

        old_out = b"old output\n"

        def prep_out(rundir):
            open(os.path.join(rundir, "OUT"), "wb").write(old_out)

        # The target is the old file or a whole new one: its lines those of the
        # clean run in order, each one missing for a file the run told failed.
        # A list being updated keeps all its lines first, byte for byte: a list
        # read short must not be written anew from the walk.
        def check_whole(name, old, new, keeps_old):
            def check(o):
                self.check_roots(o.out, o.failed_file)
                body = open(os.path.join(o.rundir, name), "rb").read()
                if o.temp_failed and (body != old or o.rc == 0):
                    return f"writing the new {name} failed, yet it replaced the old one or the run exited 0"
                if body != old:
                    if keeps_old:
                        problem = as_set(body, new) or unexplained(body, new, o.err, False)
                        if problem is None and not body.startswith(old):
                            problem = "the old list's lines are not all kept first, as they were"
                    else:
                        problem = in_order(body, new, False) or unexplained(body, new, o.err, False)
                    if problem:
                        return f"{name} is neither the old nor a whole new content: {problem}"
                if o.rc == 0 and (body != new if not keeps_old else sorted(body.splitlines()) != sorted(new.splitlines())):
                    return f"exit 0 but {name} is not the new content"
                left = glob.glob(os.path.join(o.rundir, TEMP_GLOB))
                if left:
                    return f"temporary file left behind: {os.path.basename(left[0])}"
                return None
            return check

        s["output"] = (threads + ["-r", "-o", "@RUN@/OUT", "t"], prep_out, check_whole("OUT", old_out, truth, False))

        for name in ["plain", "plain_damaged", "leaves", "leaves_damaged"]:
            s["check_" + name] = (threads + ["-c", self.list_paths[name]], None, self.check_verdicts(name))

        # --update: the list names half the files; a clean run adds the rest.
        lines = truth.decode().splitlines(keepends=True)
        old_list = "".join(lines[::2]).encode()
        scratch = tempfile.mkdtemp(dir=self.work)
        open(os.path.join(scratch, "L"), "wb").write(old_list)
        rc, upd_out, err = self.clean(threads + ["--update=" + os.path.join(scratch, "L"), "-r", "t"])
        assert rc == 0, err
        new_list = open(os.path.join(scratch, "L"), "rb").read()
        assert new_list != old_list and sorted(new_list.splitlines()) == sorted(truth.splitlines())

        def prep_list(rundir):
            open(os.path.join(rundir, "L"), "wb").write(old_list)

        whole_list = check_whole("L", old_list, new_list, True)

        def check_update(o):
            problem = whole_list(o)
            if problem is None and o.rc == 0 and o.out != upd_out:
                problem = "exit 0 but standard output differs from the clean run's"
            return problem

        s["update"] = (threads + ["--update=@RUN@/L", "-r", "t"], prep_list, check_update)

        # --cache: from nothing, and over a cache a clean run filled.
        template = os.path.join(self.work, "cache-template")
        os.makedirs(template)
        rc, out, err = self.clean(threads + ["--cache=" + os.path.join(template, "C"), "-r", "t"])
        assert rc == 0 and out == truth, err
        rc, out, err = self.clean(threads + ["--cache=" + os.path.join(template, "C"), "-r", "t"])
        assert rc == 0 and out == truth, err

        def prep_cache(rundir):
            for f in os.listdir(template):
                shutil.copy(os.path.join(template, f), rundir)

        roots_check = stdout_roots(truth)

        def check_cache(o):
            problem = roots_check(o)
            if problem:
                return problem
            rc2, out2, err2 = self.clean(threads + ["--cache=" + os.path.join(o.rundir, "C"), "-r", "t"])
            if out2 != truth:
                return "the clean cached run after it prints other roots: " + err2.decode(errors="replace")[:200]
            if rc2 != 0:
                self.notes.append(f"clean cached run after a fault exited {rc2}: "
                                  + err2.decode(errors="replace").strip()[:200])
            return None

        s["cache_first"] = (threads + ["--cache=@RUN@/C", "-r", "t"], None, check_cache)
        s["cache_second"] = (threads + ["--cache=@RUN@/C", "-r", "t"], prep_cache, check_cache)
        return s

    def check_verdicts(self, list_name):
        true_rc, true_out = self.check_truth[list_name]

        def check(o):
            rc, out, devfull, failed_file = o.rc, o.out, o.devfull, o.failed_file
            verdicts = parse_check(out)
            for name, verdict in verdicts.items():
                if verdict != "OK":
                    continue
                if list_name.endswith("_damaged") and name == DAMAGED:
                    return f"OK for the damaged file {name}"
                if name == failed_file:
                    return f"OK for {name}, whose read failed"
                if name not in self.roots:
                    return f"OK for {name!r}, which the list does not name"
            if devfull:
                return "exit 0 with standard output on a full device" if rc == 0 else None
            if rc == 0 and (true_rc != 0 or out != true_out):
                return "exit 0 but the output is not the true one"
            return None
        return check

    def check_roots(self, out, failed_file):
        for line in out.decode(errors="replace").splitlines():
            m = B32.match(line)
            if m and m.group(2) in self.roots:
                if m.group(1) != self.roots[m.group(2)]:
                    raise Violation(f"wrong root for {m.group(2)}: {m.group(1)}")
                if m.group(2) == failed_file:
                    raise Violation(f"a root for {m.group(2)}, whose read failed")

    # ---- the sweep ----

    def plan(self, scenarios):
        """Counts each scenario's calls, then lists (scenario, env, devfull) runs."""
        jobs = []
        for name, (argv, prep, check) in scenarios.items():
            rundir, full_argv, env = self.run(argv)
            if prep:
                prep(rundir)
            rc, out, err, rep = self.execute(full_argv, env, self.fix, rundir)
            problem = self.judge(name, check, rundir, rc, out, None, False, False, err)
            if problem:
                self.record(name, "none", env, full_argv, rundir, problem)
            shutil.rmtree(rundir, ignore_errors=True)
            for call, kinds in KINDS.items():
                total = int(rep.get(call, "0"))
                for n in sample(total, self.args.cap, self.args.stride):
                    for kind in kinds:
                        fault = f"{call}:{n}+:{kind[:-1]}" if kind.endswith("+") else f"{call}:{n}:{kind}"
                        jobs.append((name, {"TTHKIT_FAULT": fault}, False))
            # Files that may not grow past K bytes: standard output's writes too.
            sizes = sorted({0, 1, 39, 100, 4096, len(self.truth_stdout) - 1})
            for k in sizes[:: max(1, self.args.fsize_stride)]:
                jobs.append((name, {"TTHKIT_FAULT_FSIZE": str(k)}, False))
            if name.startswith("hash") or name.startswith("check") or name.startswith("cache"):
                jobs.append((name, {}, True))
        return jobs

    def one(self, scenarios, job):
        name, fault_env, devfull = job
        argv, prep, check = scenarios[name]
        rundir, full_argv, env = self.run(argv, env=fault_env)
        if prep:
            prep(rundir)
        rc, out, err, rep = self.execute(full_argv, env, self.fix, rundir, devfull=devfull)
        failed_file = None
        fault = fault_env.get("TTHKIT_FAULT", "")
        call, _, rest = fault.partition(":")
        at, _, kind = rest.partition(":")
        if at.endswith("+"):
            kind += "+"
        fired = int(rep.get("fired", "0")) > 0
        # eof is no failure where the file does end there; a wrong root shows it elsewhere.
        if fired and call in HARD_READ and kind not in ("short", "eintr", "eof"):
            first = rep.get("first", "").partition(" ")[2]
            if first.startswith(self.fix + "/"):
                failed_file = os.path.relpath(first, self.fix)
        # A write, sync or close of the new file that failed: it must not replace the old one.
        temp_failed = fired and call in ("write", "fsync", "close") and kind not in ("short", "eintr") and \
            re.search(r"\.tthkit-\d+~$", rep.get("first", "")) is not None
        if rc == 125 and b"inject:" in err:
            sys.exit(err.decode())
        problem = self.judge(name, check, rundir, rc, out, failed_file, devfull, "TTHKIT_FAULT_FSIZE" in fault_env,
                             err, temp_failed)
        label = "devfull" if devfull else ("fsize" if "TTHKIT_FAULT_FSIZE" in fault_env else kind)
        return name, label, call if fault else label, fired or devfull or "TTHKIT_FAULT_FSIZE" in fault_env, \
            problem, env, full_argv, rundir, devfull

    def judge(self, name, check, rundir, rc, out, failed_file, devfull, cut_ok=False, err=b"", temp_failed=False):
        if rc == "timeout":
            return "did not finish in 120 s"
        if isinstance(rc, int) and rc < 0:
            return f"killed by signal {-rc}"
        try:
            return check(types.SimpleNamespace(rundir=rundir, rc=rc, out=out, err=err, failed_file=failed_file,
                                               devfull=devfull, cut_ok=cut_ok, temp_failed=temp_failed))
        except Violation as v:
            return str(v)

    def record(self, scenario, label, env, argv, rundir, problem, devfull=False):
        shown = {k: v for k, v in env.items() if k.startswith("TTHKIT_FAULT") or k == "LD_PRELOAD"}
        shown.setdefault("LD_PRELOAD", self.inject)
        shown.setdefault("TTHKIT_FAULT_ROOT", self.work)
        cmd = " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(shown.items()))
        redirect = " > /dev/full" if devfull else ""
        self.violations.append(f"[{scenario}] {problem}\n    cd {shlex.quote(self.fix)} && {cmd} "
                               f"{shlex.quote(self.exe)} {' '.join(shlex.quote(a) for a in argv)}{redirect}"
                               f"\n    (run directory {rundir})")

    def sweep_messages(self):
        """What a fault is told as: the system's reason, or what happened where there is none."""
        cases = [("write:1:eof", ["-r", "-o", "@RUN@/OUT", "t"], b"wrote nothing")]
        for fault, argv, want in cases:
            rundir, full_argv, env = self.run(argv, env={"TTHKIT_FAULT": fault})
            rc, _, err, _ = self.execute(full_argv, env, self.fix, rundir)
            if rc == 0 or want not in err:
                self.record("messages", fault, env, full_argv, rundir,
                            f"exit {rc}, stderr {err!r}: not told as {want.decode()!r}")

    def sweep_calls(self):
        scenarios = self.scenarios()
        if self.args.only:
            scenarios = {k: v for k, v in scenarios.items() if re.search(self.args.only, k)}
        jobs = self.plan(scenarios)
        with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as pool:
            for result in pool.map(lambda j: self.one(scenarios, j), jobs):
                scenario, label, call, fired, problem, env, argv, rundir, devfull = result
                self.runs += 1
                self.injected[label] = self.injected.get(label, 0) + 1
                if fired:
                    self.fired[label] = self.fired.get(label, 0) + 1
                if problem:
                    self.record(scenario, label, env, argv, rundir, problem, devfull)
                elif not self.args.keep:
                    shutil.rmtree(rundir, ignore_errors=True)

    # ---- runs killed at random moments ----

    def sweep_kills(self, rng):
        big = os.path.join(self.work, "big")
        files = rng.randrange(250, 350)
        for i in range(files):
            d = os.path.join(big, "t", f"d{i % 7}")
            os.makedirs(d, exist_ok=True)
            size = rng.choice([0, 1, 1024, 1025]) if i % 10 == 0 else rng.randrange(0, 200 * 1024)
            if i % 50 == 0:
                size = 2 * 1024 * 1024 + rng.randrange(4096)
            open(os.path.join(d, f"f{i:03d}"), "wb").write(data(rng, size))
        rc, truth, err = self.clean(["-r", "t"], cwd=big)
        assert rc == 0, err
        lines = truth.splitlines(keepends=True)
        old_list = b"".join(lines[: len(lines) // 3])
        scratch = tempfile.mkdtemp(dir=self.work)
        open(os.path.join(scratch, "L"), "wb").write(old_list)
        rc, _, err = self.clean(["--update=" + os.path.join(scratch, "L"), "-r", "t"], cwd=big)
        assert rc == 0, err
        new_list = open(os.path.join(scratch, "L"), "rb").read()
        old_out = b"old output\n"
        cases = [("update", "L", old_list, new_list, lambda d: ["--update=" + d + "/L", "-r", "t"]),
                 ("output", "OUT", old_out, truth, lambda d: ["-o", d + "/OUT", "-r", "t"])]
        for case, target, old, new, argv_of in cases:
            d = tempfile.mkdtemp(dir=self.work)
            open(os.path.join(d, target), "wb").write(old)
            start = time.monotonic()
            rc, _, err = self.clean(argv_of(d), cwd=big)
            took = time.monotonic() - start
            assert rc == 0, err
            stale_total = 0
            for i in range(self.args.kills):
                d = tempfile.mkdtemp(dir=self.work)
                open(os.path.join(d, target), "wb").write(old)
                # Some kills land with stale temporaries of earlier kills beside.
                if i % 3 == 2:
                    open(os.path.join(d, f".{target}.tthkit-999999~"), "wb").write(old[:5])
                argv = argv_of(d)
                delay = rng.uniform(0, took * 1.3)
                env = dict(os.environ, HOME=self.work)
                p = subprocess.Popen([self.exe] + argv, cwd=big, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                time.sleep(delay)
                p.send_signal(signal.SIGKILL)
                p.wait(timeout=60)
                self.runs += 1
                self.injected["kill"] = self.injected.get("kill", 0) + 1
                if p.returncode == -signal.SIGKILL:
                    self.fired["kill"] = self.fired.get("kill", 0) + 1
                repro = (f"cd {shlex.quote(big)} && {shlex.quote(self.exe)} {' '.join(map(shlex.quote, argv))}"
                         f"  # SIGKILL after {delay:.3f} s")
                body = open(os.path.join(d, target), "rb").read()
                if body not in (old, new):
                    self.violations.append(f"[kill_{case}] {target} cut ({len(body)} bytes)\n    {repro}")
                    continue
                stale = glob.glob(os.path.join(d, TEMP_GLOB))
                stale_total += len(stale)
                rc, out, err = self.clean(argv, cwd=big)
                self.runs += 1
                after = open(os.path.join(d, target), "rb").read()
                if rc != 0 or after != new:
                    why = err.decode(errors="replace").strip()[:300]
                    self.violations.append(f"[kill_{case}] the clean run after the kill (with {len(stale)} "
                                           f"stale temporaries) exited {rc}: {why}\n    {repro}")
                elif not self.args.keep:
                    shutil.rmtree(d, ignore_errors=True)
            self.notes.append(f"kill_{case}: {self.args.kills} kills, {stale_total} stale temporaries left "
                              f"beside (allowed; the next run went on)")

    # ---- mutated lists ----

    def sweep_mutations(self, rng):
        forms = {"plain": [], "tag": ["--tag"], "magnet": ["--magnet"], "leaves": ["--leaves"],
                 "leaves_tag": ["--leaves", "--tag"], "leaves_magnet": ["--leaves", "--magnet"],
                 "hex": ["--hex"], "lower": ["--lowercase"], "leaves_1k": ["--leaves=1K"]}
        good = {}
        for form, flags in forms.items():
            rc, out, err = self.clean(flags + ["-r", "t"])
            assert rc == 0, err
            good[form] = out
        rc, out, err = self.clean(["--hex", "-r", "t"])
        hex_roots = {m.group(2): m.group(1) for m in
                     (re.match(r"^([0-9A-F]{48})  (.*)$", line) for line in out.decode().splitlines()) if m}
        sizes = dict(FIXTURE)
        # Each file's leaves, as its line in each leaves form writes them.
        leaves = {}
        for form in forms:
            if form.startswith("leaves"):
                for line in good[form].decode().splitlines():
                    for name in self.roots:
                        if line_names(line, name):
                            leaves[(form, name)] = leaves_text(line)
        d = os.path.join(self.work, "mutated")
        os.makedirs(d)
        ops = ["flip", "delete", "insert", "truncate", "swap_line"]
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567abcz019 *\n,&=%/()\\#;:-."
        for i in range(self.args.mutations):
            form = rng.choice(list(forms))
            body = bytearray(good[form])
            done = []
            for _ in range(rng.choice([1, 1, 1, 2, 3])):
                op = rng.choice(ops)
                if not body:
                    break
                at = rng.randrange(len(body))
                if op == "flip":
                    body[at] ^= 1 << rng.randrange(8)
                elif op == "delete":
                    del body[at]
                elif op == "insert":
                    body.insert(at, rng.choice(alphabet))
                elif op == "truncate":
                    del body[at:]
                else:
                    ls = bytes(body).split(b"\n")
                    a, b = rng.randrange(len(ls)), rng.randrange(len(ls))
                    # Names swapped between lines: every root now claims another file.
                    ls[a], ls[b] = swap_names(ls[a], ls[b])
                    body = bytearray(b"\n".join(ls))
                done.append(f"{op}@{at}")
            path = os.path.join(d, f"m{i}")
            open(path, "wb").write(bytes(body))
            for flags in ([], ["--strict"]):
                argv = flags + ["-j", "2", "-c", path]
                rc, out, err = self.clean(argv)
                self.runs += 1
                self.injected["mutated"] = self.injected.get("mutated", 0) + 1
                self.fired["mutated"] = self.fired.get("mutated", 0) + 1
                text = bytes(body).decode(errors="replace")
                for name, verdict in parse_check(out).items():
                    if verdict != "OK":
                        continue
                    problem = self.false_ok(name, form, text, hex_roots, sizes, leaves)
                    if problem:
                        self.violations.append(f"[mutated_{form}] {problem} ({', '.join(done)})\n"
                                               f"    cd {shlex.quote(self.fix)} && {shlex.quote(self.exe)} "
                                               f"{' '.join(map(shlex.quote, argv))}")

    def false_ok(self, name, form, text, hex_roots, sizes, leaves):
        target = os.path.normpath(name)
        if target not in self.roots:
            return f"OK for {name!r}, no file of the fixture"
        roots = {self.roots[target].upper(), hex_roots[target].upper()}
        size = str(sizes[target])
        want_leaves = leaves.get((form, target))
        for line in text.splitlines():
            line = canonical_base32(line)
            tokens = set(re.findall(r"[A-Za-z0-9]+", line.upper()))
            if not roots & tokens:
                continue
            # A line whose leaves a mutation cut away is a plain line, as good.
            bare = {f"{r}  {name.upper()}" for r in roots} | {f"{r} *{name.upper()}" for r in roots} | \
                {f"TTH ({name.upper()}) = {r}" for r in roots}
            if line.upper() in bare:
                return None
            if (form.startswith("leaves") or form == "magnet") and size not in tokens:
                continue
            if want_leaves is not None and not re.search(
                    r"(?<![A-Za-z0-9,])" + re.escape(want_leaves) + r"(?![A-Za-z0-9,])", line, re.I):
                continue
            return None
        return f"OK for {name}, but no line of the list holds its true root, size and leaves"

    # ---- summary ----

    def summary(self):
        print(f"runs: {self.runs}")
        for label in sorted(self.injected):
            print(f"  {label}: {self.injected[label]} runs, fired in {self.fired.get(label, 0)}")
        for note in sorted(set(self.notes)):
            print("note: " + note)
        print(f"violations: {len(self.violations)}")
        for v in self.violations:
            print("VIOLATION " + v)


class Violation(Exception):
    pass


def sample(total, cap, stride):
    """1..total: every N up to cap, then every stride-th, and the last."""
    ns = [n for n in range(1, total + 1) if n <= cap or (n - cap) % stride == 0]
    if total >= 1 and total not in ns:
        ns.append(total)
    return ns


def in_order(out, whole, cut_ok):
    """None when out is lines of whole in their order, the last one cut only where cut_ok."""
    lines = out.split(b"\n")
    last = lines.pop()
    want = whole.split(b"\n")
    at = 0
    for line in lines:
        while at < len(want) and want[at] != line:
            at += 1
        if at == len(want):
            return f"a line that is not the true one, or out of order: {line[:120]!r}"
        at += 1
    if last and not cut_ok:
        return f"a last line without its end: {last[:120]!r}"
    return None


def as_set(body, whole):
    """None when body is whole lines of whole, each once, in any order."""
    if body and not body.endswith(b"\n"):
        return "a last line without its end"
    lines = body.splitlines()
    if len(set(lines)) != len(lines):
        return "a line twice"
    extra = set(lines) - set(whole.splitlines())
    return f"a line that is not the true one: {sorted(extra)[0][:120]!r}" if extra else None


def unexplained(out, whole, err, cut_ok):
    """A problem when a line of whole is missing from out for no failure told on stderr."""
    if cut_ok:
        return None
    have = set(out.split(b"\n"))
    told = err.decode(errors="replace")
    for line in whole.split(b"\n"):
        m = B32.match(line.decode(errors="replace"))
        if m is None or line in have:
            continue
        parts = m.group(2).split("/")
        if not any("/".join(parts[:i]) + ":" in told for i in range(1, len(parts) + 1)):
            return f"the line of {m.group(2)} is missing and no failure of it was told"
    return None


def parse_check(out):
    verdicts = {}
    for line in out.decode(errors="replace").splitlines():
        m = re.match(r"^(.*): (OK|FAILED.*)$", line)
        if m:
            verdicts[m.group(1)] = m.group(2)
    return verdicts


def canonical_base32(line):
    """Each 39-letter base32 word written with its 3 spare bits clear: the
    decoder takes them as they are, so the hash they write is the same."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"

    def clear(m):
        word = m.group(0)
        value = 0
        for c in word.upper():
            value = value * 32 + alphabet.index(c)
        value &= ~7
        out = "".join(alphabet[(value >> (5 * i)) & 31] for i in reversed(range(39)))
        return out if word.isupper() else out.lower() if word.islower() else out
    return re.sub(r"(?<![A-Za-z0-9])[A-Za-z2-7]{39}(?![A-Za-z0-9])", clear, line)


def line_names(line, name):
    from urllib.parse import quote
    return line.endswith("  " + name) or f"TTH ({name})" in line or \
        re.search("dn=" + re.escape(quote(name, safe="")) + "(&|$)", line) is not None


def leaves_text(line):
    m = re.search(r"x\.tthl=([A-Z2-7,]+)", line) or re.search(r"^[A-Z2-7]{39} \d+ ([A-Z2-7,]+)", line) \
        or re.search(r"= [A-Z2-7]{39} \d+ ([A-Z2-7,]+)", line)
    return m.group(1) if m else None


def swap_names(a, b):
    def split(line):
        i = line.find(b"  ")
        return (line[:i + 2], line[i + 2:]) if i > 0 else (line, b"")
    ha, na = split(a)
    hb, nb = split(b)
    return ha + nb, hb + na


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--inject", required=True, help="the LD_PRELOAD library (libtthkit_inject.so)")
    ap.add_argument("--full", action="store_true", help="every call of every scenario; many kills and lists")
    ap.add_argument("--cap", type=int, help="every N up to this, then a stride (small: 2, full: all)")
    ap.add_argument("--stride", type=int, help="the stride past the cap")
    ap.add_argument("--fsize-stride", type=int, default=1)
    ap.add_argument("--kills", type=int, help="kills for each of --update and -o")
    ap.add_argument("--mutations", type=int, help="mutated lists")
    ap.add_argument("--seed", type=int, help="for the kills and mutations (default: random, printed)")
    ap.add_argument("--jobs", type=int, default=4, help="runs at once")
    ap.add_argument("--only", help="scenarios matching this regular expression")
    ap.add_argument("--work", help="a directory to work in, emptied first (default: a new temporary one, "
                    "removed when the sweep passes)")
    ap.add_argument("--keep", action="store_true", help="keep every run's directory")
    args = ap.parse_args()
    if args.full:
        defaults = dict(cap=10 ** 9, stride=1, kills=200, mutations=2000)
    else:
        defaults = dict(cap=6, stride=10 ** 9, kills=6, mutations=40)
        args.fsize_stride = max(args.fsize_stride, 3)
    for key, value in defaults.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    print(f"seed: {seed}", flush=True)
    own = args.work is None
    args.work = os.path.realpath(args.work or tempfile.mkdtemp(prefix="tthkit-sweep-"))
    if not own:
        # Emptied only when an earlier sweep made it.
        if os.path.isdir(args.work) and os.listdir(args.work):
            if not os.path.exists(os.path.join(args.work, ".tthkit-sweep")):
                sys.exit(f"{args.work} is not empty and no sweep made it")
            shutil.rmtree(args.work)
        os.makedirs(args.work, exist_ok=True)
        open(os.path.join(args.work, ".tthkit-sweep"), "w").close()
    sweep = Sweep(args)
    sweep.build_fixture()
    sweep.sweep_messages()
    sweep.sweep_calls()
    rng = random.Random(seed)
    if args.kills:
        sweep.sweep_kills(rng)
    if args.mutations:
        sweep.sweep_mutations(rng)
    sweep.summary()
    if own and not sweep.violations and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    return 1 if sweep.violations else 0


if __name__ == "__main__":
    sys.exit(main())
