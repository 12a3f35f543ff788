#!/usr/bin/env python3
"""Shows that Vantrope loses no mail, whatever fails.

Runs the built program over a small outbound (packets of every flavour, a
point, another zone, crash mail, flow files with all three prefixes, a
relative entry, a "#" file listed by two flow files under two spellings, a
missing file and one on a drive that this host cannot see) and, after every
trial, checks the promise a sysop relies on:

- every packet and every listed file that waited is intact at its source,
  or under its final name in its destination, or both;
- nothing under a final name in a destination is partial or foreign;
- a "#" file is emptied, and a "^" file deleted, only once its copy is intact;
- a "#" file is emptied only once no line that stays names it, however spelled;
- no flow-file entry is lost unless its file is missing;
- a second, undisturbed run finishes the job.

Trials: the program killed at the Nth call of every system call that
touches files; errors (ENOSPC, EIO, EFBIG) returned by those calls; exact
reports for chosen faults; read-only file systems, an immutable source and
a full disk (as root); two runs at once over the same outbound; and, given
a build with the fuzz targets, bad configuration lines, flow files and
system paths by the hundred thousand.

    tests/reliability/reliability.py --program build/vantrope [--quick]
        [--fuzz-build build-fuzz] [--fuzz-seconds 60]

--quick tries a sample of the kill and error points; the default tries
every one. Ends with one figure a line, and exit status 1 on any broken
promise.
"""
import argparse
import contextlib
import glob
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

from fixture import Fixture, read

KILL_CALLS = ["openat", "read", "write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "link",
              "unlink", "unlinkat", "ftruncate", "fchmod", "copy_file_range", "sendfile", "flock", "close"]
ERROR_CALLS = ["write", "fsync", "rename", "renameat", "renameat2", "close", "copy_file_range", "sendfile",
               "openat", "unlink", "unlinkat", "ftruncate", "fchmod"]
ERRORS = ["ENOSPC", "EIO", "EFBIG"]
class Figures:
    def __init__(self):
        self.kill_points = 0
        self.errors = 0
        self.situations = 0
        self.bad_inputs = 0
        self.lost = 0
        self.failures = []

    def trial(self, label, fixture, program, strace=None, expect=None, second=True, leftovers_allowed=()):
        fixture.build()
        status, output = fixture.run(program, strace)
        problems, lost = fixture.check()
        if expect is not None:
            for text in expect:
                if text.encode("latin-1") not in output:
                    problems.append(f"report missing: {text!r}")
        if status < 0 and (strace is None or "signal=SIGKILL" not in " ".join(strace)):
            problems.append(f"the program crashed with signal {-status}")
        if second:
            status, _ = fixture.run(program)
            more, more_lost = fixture.check(final=True, leftovers_allowed=leftovers_allowed,
                                            disturbed=strace is not None)
            problems += [f"after a second run: {p}" for p in more]
            lost = max(lost, more_lost)
        self.lost += lost
        if problems:
            self.failures.append((label, problems))
            print(f"FAIL {label}:", *problems[:6], sep="\n    ", flush=True)


def call_counts(fixture, program):
    fixture.build()
    summary = os.path.join(fixture.home, "..", "strace-summary")
    run = subprocess.run(["strace", "-f", "-qq", "-c", "-o", summary, program] + fixture.arguments(),
                         cwd=fixture.home, stdout=subprocess.DEVNULL)
    # The fixture's missing file and unmapped drive are reported: status 2.
    if run.returncode not in (0, 2):
        raise RuntimeError(f"an undisturbed run ended with status {run.returncode}")
    counts = {}
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1].isidentifier() and parts[3].isdigit():
                counts[parts[-1]] = int(parts[3])
    return counts


def points(count, quick, rng):
    every = list(range(1, count + 1))
    if not quick or count <= 6:
        return every
    return sorted(set([1, count] + rng.sample(every, 4)))


def sweep(figures, fixture, label, program, quick, rng):
    counts = call_counts(fixture, program)
    for call in KILL_CALLS:
        for n in points(counts.get(call, 0), quick, rng):
            figures.kill_points += 1
            figures.trial(f"{label}: killed at {call} #{n}", fixture, program,
                          ["-e", f"trace={call}", "-e", f"inject={call}:signal=SIGKILL:when={n}"])
    for call in ERROR_CALLS:
        for error in ERRORS:
            for n in points(counts.get(call, 0), quick, rng):
                figures.errors += 1
                figures.trial(f"{label}: {call} #{n} fails with {error}", fixture, program,
                              ["-e", f"trace={call}", "-e", f"inject={call}:error={error}:when={n}"])


def report(text, path):
    return f"\n    !Error:  {text}\n             tried: {path}\a"


def chosen_faults(figures, across, program):
    """Faults whose reports are known exactly."""
    home = across.home.lower()
    dest = f"{home}/in27\\"
    write_failed = "Can't write destinationfile."
    # A kernel copy that fails before its first byte falls back to reading
    # and writing, so a copy is made to fail in its writes. The flag's text
    # is the first write of the run; the first sync is the first copy's.
    no_kernel_copy = ["-e", "inject=copy_file_range,sendfile:error=EIO"]
    cases = [
        ("the first copy's sync fails", ["-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=1"],
         [report(write_failed, dest + "00fa001b.pkt")]),
        ("the first packet's copy fails",
         ["-e", "trace=write,copy_file_range,sendfile"] + no_kernel_copy + ["-e", "inject=write:error=EIO:when=2"],
         ["\n    2:250/27.0 is free...  " + report(write_failed, dest + "00fa001b.pkt")]),
        ("the disk is full",
         ["-e", "trace=write,copy_file_range,sendfile"] + no_kernel_copy + ["-e", "inject=write:error=ENOSPC:when=2"],
         [report(write_failed, dest + "00fa001b.pkt")]),
        ("a file grows too large",
         ["-e", "trace=write,copy_file_range,sendfile"] + no_kernel_copy + ["-e", "inject=write:error=EFBIG:when=2"],
         [report(write_failed, dest + "00fa001b.pkt")]),
    ]
    for label, strace_arguments, expect in cases:
        figures.errors += 1
        figures.trial(f"chosen fault: {label}", across, program, strace_arguments, expect=expect)


def mount(*args):
    return subprocess.run(["mount", *args], stderr=subprocess.DEVNULL).returncode == 0


@contextlib.contextmanager
def mounted(target, *args):
    """Yields whether `mount ARGS TARGET` worked; whatever is mounted on
    `target` is taken away again however the block ends (a timeout too)."""
    if not mount(*args, target):
        yield False
        return
    try:
        yield True
    finally:
        subprocess.run(["umount", target], stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def read_only(path):
    """Yields whether `path` could be made read-only by a bind mount onto itself."""
    with mounted(path, "--bind", path) as bound:
        yield bound and mount("-o", "remount,ro,bind", path)


@contextlib.contextmanager
def immutable(path):
    """Yields whether `path` could be made immutable; it is made mutable again
    however the block ends."""
    if subprocess.run(["chattr", "+i", path], stderr=subprocess.DEVNULL).returncode != 0:
        yield False
        return
    try:
        yield True
    finally:
        subprocess.run(["chattr", "-i", path])


def as_root_situations(figures, within, across, program):
    """Read-only file systems, an immutable source, a full disk: root only."""
    if os.geteuid() != 0:
        print("read-only, immutable and full-disk trials skipped: they need root")
        return

    # A read-only destination: every copy of that node is refused and stays.
    across.build()
    target = f"{across.home}/in27"
    with read_only(target) as ready:
        if ready:
            status, output = across.run(program)
    if ready:
        problems, lost = across.check()
        creat = f"\n    !Error:  Can't creat destinationfile.\n             tried: {target.lower()}\\00fa001b.pkt\a"
        if creat.encode() not in output:
            problems.append("the read-only destination was not reported")
        across.run(program)
        more, more_lost = across.check(final=True)
        record(figures, "read-only destination", problems + more, max(lost, more_lost))
    # A read-only outbound: mail is copied, nothing can be removed there.
    within.build()
    outbound = f"{within.mail}/outbound"
    with read_only(outbound) as ready:
        if ready:
            within.run(program)
    if ready:
        problems, lost = within.check()
        within.run(program)
        more, more_lost = within.check(final=True)
        record(figures, "read-only outbound", problems + more, max(lost, more_lost))
    # An immutable "^" file: delivered, but it cannot be deleted.
    within.build()
    stuck = f"{within.mail}/files27/mail.zip"
    with immutable(stuck) as ready:
        if ready:
            within.run(program)
    if ready:
        problems, lost = within.check()
        within.run(program)
        more, more_lost = within.check(final=True, leftovers_allowed=(stuck,))
        record(figures, "immutable source", problems + more, max(lost, more_lost))
    # A destination file system that is full before the first packet is done.
    across.build()
    target = f"{across.home}/in27"
    saved = tempfile.mkdtemp(dir=across.home)
    with mounted(target, "-t", "tmpfs", "-o", "size=16k", "tmpfs") as ready:
        if ready:
            status, output = across.run(program)
            problems, lost = across.check()
            if b"Can't write destinationfile." not in output:
                problems.append("the full disk was not reported")
            # What was delivered onto the small disk moves to the real one.
            subprocess.run(["cp", "-a", f"{target}/.", saved], check=True)
    if ready:
        subprocess.run(["cp", "-a", f"{saved}/.", target], check=True)
        across.run(program)
        more, more_lost = across.check(final=True)
        record(figures, "full disk", problems + more, max(lost, more_lost))
    shutil.rmtree(saved)


def record(figures, label, problems, lost):
    figures.situations += 1
    figures.lost += lost
    if problems:
        figures.failures.append((label, problems))
        print(f"FAIL {label}:", *problems[:6], sep="\n    ", flush=True)


def two_runs_at_once(figures, fixture, program, rounds):
    """Every packet and listed file is delivered exactly once."""
    for round_number in range(rounds):
        fixture.build()
        command = [program] + fixture.arguments()
        runs = [subprocess.Popen(command, cwd=fixture.home, stdout=subprocess.DEVNULL) for _ in range(2)]
        for run in runs:
            run.wait()
        problems, lost = fixture.check(final=True)
        for source, content, destination in fixture.packets:
            copies = sum(read(f"{destination}/{name}") == content for name in os.listdir(destination))
            if copies != 1:
                problems.append(f"{source} delivered {copies} times")
        record(figures, f"two runs at once, round {round_number + 1}", problems, lost)


def fuzz(figures, build, seconds, source_root):
    """Runs each fuzz target on a scratch copy of its corpus; a finding is
    kept in fuzz-findings/ to become a corpus file."""
    for program in sorted(glob.glob(os.path.join(build, "fuzz_*"))):
        target = os.path.basename(program)[len("fuzz_"):]
        scratch = tempfile.mkdtemp(prefix=f"vantrope-fuzz-{target}-")
        try:
            corpus = os.path.join(scratch, "corpus")
            shutil.copytree(os.path.join(source_root, "tests", "fuzz", "corpus", target), corpus)
            findings = os.path.abspath("fuzz-findings")
            os.makedirs(findings, exist_ok=True)
            result = subprocess.run([program, f"-max_total_time={seconds}", "-max_len=1024", "-timeout=10",
                                     f"-artifact_prefix={findings}/{target}-", corpus],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
            runs = re.findall(r"^Done (\d+) runs", result.stderr, re.MULTILINE)
            figures.bad_inputs += int(runs[-1]) if runs else 0
            if result.returncode != 0:
                figures.failures.append((f"fuzzing {target}", ["a finding"]))
                print(f"FAIL fuzzing {target}:", *result.stderr.splitlines()[-12:], sep="\n    ", flush=True)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    parser.add_argument("--quick", action="store_true", help="a sample of the kill and error points")
    parser.add_argument("--disk", default=os.environ.get("RELIABILITY_DISK", "/var/tmp"))
    parser.add_argument("--memory", default=os.environ.get("RELIABILITY_MEMORY", "/dev/shm"))
    parser.add_argument("--fuzz-build", help="a build made with -DVANTROPE_FUZZ=ON")
    parser.add_argument("--fuzz-seconds", type=int, default=60, help="per fuzz target")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if shutil.which("strace") is None:
        sys.exit("strace is needed: apt-get install strace")
    rng = random.Random(20261217)
    disk = tempfile.mkdtemp(prefix="vantrope-reliability-", dir=args.disk)
    shm = tempfile.mkdtemp(prefix="vantrope-reliability-", dir=args.memory)
    figures = Figures()
    try:
        within = Fixture(f"{disk}/home", f"{disk}/mail")
        across = Fixture(f"{disk}/home", f"{shm}/mail")
        sweep(figures, within, "one file system", program, args.quick, rng)
        sweep(figures, across, "two file systems", program, args.quick, rng)
        chosen_faults(figures, across, program)
        as_root_situations(figures, within, across, program)
        two_runs_at_once(figures, Fixture(f"{disk}/home", f"{disk}/mail", nodes=30), program, 3 if args.quick else 10)
        if args.fuzz_build:
            fuzz(figures, args.fuzz_build, args.fuzz_seconds, os.path.join(os.path.dirname(__file__), "..", ".."))
    finally:
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)

    print(f"kill points tried: {figures.kill_points}")
    print(f"errors injected: {figures.errors}")
    print(f"situations tried (read-only, immutable, full disk, two runs at once): {figures.situations}")
    print(f"bad inputs tried (configuration lines, flow files, system paths): {figures.bad_inputs}")
    print(f"trials that broke a promise: {len(figures.failures)}")
    print(f"bytes lost: {figures.lost}")
    sys.exit(1 if figures.failures or figures.lost else 0)


if __name__ == "__main__":
    main()
