#!/usr/bin/env python3
"""Shows that a power cut at any moment of a run loses no mail and blocks no
node, on real file systems.

The outbound of the reliability trials lies on ext4 (default mount options,
once with noauto_da_alloc, and once without a journal), ext2, xfs and btrfs, each on a loop device over an
image file in /dev/shm, mounted in a private mount namespace: once with
everything on one file system, once with the outbound on one and the
destinations on another. One undisturbed traced run lists the system calls
that change files; the program is then stopped (strace injects SIGSTOP)
after each of them in turn, and at each stop the images are copied, each
copy being what the disks hold if the power fails there:

- at the stop: what the file systems had written on their own;
- after a commit: the journal forced to commit without writing back file
  data (an fsync of an unrelated file on ext4 and xfs, a transaction commit
  on btrfs), as a periodic commit would; without a journal, that fsync
  writes the blocks of its inode and those it allocates, as another
  program's sync may;
- with two file systems, after a commit of only one of them;
- without a journal, after a neighbour's fsync of the outbound's
  directories alone (a mailer syncing its own new file there, or the
  kernel's writeback), which may put a rename's old side on disk first.

Each copy is checked by the file system's own checker (its journal
replayed first), mounted, and held to the promises of the reliability
trials: no packet or listed file lost, partial or foreign under a final
name, no flow-file entry lost, a "#" file emptied only once its copy is on
disk and no flow file lists it; then one more run must finish the job, and
no node may be left busy for good.

    tests/powercut/powercut.py --program build/vantrope [--quick] [--mutants]

Run as root; exit status 77 when not root or a tool is missing. --quick
tries a sample of the stops. --mutants also builds the program from a
scratch copy of the source with its syncs made no-ops (all of them, or
those of directories only) and says on which file systems the trials catch
each. Ends with the figures, and exit status 1 on any broken promise.
"""
import argparse
import collections
import concurrent.futures
import ctypes
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fixture import Fixture, busy_nodes, read  # noqa: E402

SKIP = 77
MiB = 1 << 20
TOOLS = ["strace", "mount", "umount", "unshare", "cp", "mkfs.ext4", "mkfs.ext2", "e2fsck", "mkfs.xfs", "xfs_repair", "mkfs.btrfs",
         "btrfs"]


class FileSystem:
    def __init__(self, name, kind, size, mkfs, options="", journal=True):
        self.name = name
        self.kind = kind
        self.size = size
        self.mkfs = mkfs
        self.options = options
        # Without one, the kernel may write any directory at any moment.
        self.journal = journal


FILE_SYSTEMS = [
    FileSystem("ext4", "ext4", 64 * MiB, ["mkfs.ext4", "-q", "-T", "default"]),
    FileSystem("ext4 noauto_da_alloc", "ext4", 64 * MiB, ["mkfs.ext4", "-q", "-T", "default"], "noauto_da_alloc"),
    # Without a journal (as ext2 is): nothing puts a rename on disk whole.
    FileSystem("ext4 no journal", "ext4", 64 * MiB, ["mkfs.ext4", "-q", "-T", "default", "-O", "^has_journal"],
               journal=False),
    FileSystem("ext2", "ext2", 64 * MiB, ["mkfs.ext2", "-q"], journal=False),
    # The smallest xfs that mkfs.xfs makes without test-only switches.
    FileSystem("xfs", "xfs", 320 * MiB, ["mkfs.xfs", "-q"]),
    FileSystem("btrfs", "btrfs", 128 * MiB, ["mkfs.btrfs", "-q"]),
]
LAYOUTS = ["one file system", "two file systems"]
OUTBOUND, DESTINATIONS = "outbound", "destinations"

# Every call that can change a file, a name or what is on disk. A write to
# the console and the close of a descriptor that was only read change
# nothing; "openat" counts when it creates or truncates.
CHANGING_CALLS = ["openat", "open", "creat", "write", "pwrite64", "writev", "pwritev", "rename", "renameat",
                  "renameat2", "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "mkdir", "mkdirat",
                  "rmdir", "ftruncate", "truncate", "fallocate", "fchmod", "fchmodat", "chmod", "fchown", "fchownat",
                  "chown", "lchown", "utimensat", "copy_file_range", "sendfile", "splice", "fsync", "fdatasync",
                  "syncfs", "sync_file_range", "close"]
WRITING_OPEN = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
CALL_LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
INTERRUPTED = "ERESTARTSYS"

# ioctl numbers: _IOR(0x94, 24, __u64) and _IOW(0x94, 22, __u64).
BTRFS_IOC_START_SYNC = 0x80089418
BTRFS_IOC_WAIT_SYNC = 0x40089416

# Lines of e2fsck that every journal replay after a power cut may print:
# the superblock's free counts are not journalled, and the orphans are the
# files that were unlinked while open.
E2FSCK_ROUTINE = re.compile(r"^(e2fsck \d|.*: recovering journal$|Pass \d|Free (blocks|inodes) count wrong \(|"
                            r"Fix\? yes$|Clearing orphaned inode|Truncating orphaned inode|"
                            r"\s*$|.*\*\*\*\*\* FILE SYSTEM WAS MODIFIED \*\*\*\*\*$|.*: \d+/\d+ files )")

# Loop devices are claimed one at a time by every process of the run;
# main() puts the lock file into the run's scratch directory.
MOUNT_LOCK = None
CLONE_NEWNS = 0x00020000
PR_SET_PDEATHSIG = 1


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          **kwargs)


def copy_image(source, target):
    subprocess.run(["cp", "--sparse=always", source, target], check=True)


def mount(image, point, file_system):
    options = "loop" + (f",{file_system.options}" if file_system.options else "")
    if file_system.kind == "xfs":
        # Copies of one file system are mounted side by side, each in a
        # namespace of its own; xfs would refuse the same UUID twice.
        options += ",nouuid"
    # The loop device is set up with autoclear: it goes with the mount.
    with open(MOUNT_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        result = run(["mount", "-t", file_system.kind, "-o", options, image, point])
    if result.returncode != 0:
        raise MountFailed(f"{os.path.basename(image)} does not mount: {result.stdout.strip()}")


def unmount(point):
    result = run(["umount", point])
    if result.returncode != 0:
        run(["umount", "-l", point])
        raise MountFailed(f"{point} does not unmount: {result.stdout.strip()}")


class MountFailed(Exception):
    pass


class Mounted:
    """The images of a state mounted at their mount points, in order; all
    unmounted again on leaving, whatever failed."""

    def __init__(self, trial, images):
        self.trial = trial
        self.images = images
        self.done = []

    def __enter__(self):
        try:
            for role, image in self.images.items():
                mount(image, self.trial.mount_points[role], self.trial.file_system)
                self.done.append(role)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        failures = []
        for role in reversed(self.done):
            try:
                unmount(self.trial.mount_points[role])
            except MountFailed as failure:
                failures.append(str(failure))
        self.done = []
        if failures and exc[0] is None:
            raise MountFailed("; ".join(failures))


def commit(file_system, point):
    """Makes the file system commit its journal without writing back the
    data of other files."""
    if file_system.kind == "btrfs":
        fd = os.open(point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            transaction = bytearray(8)
            fcntl.ioctl(fd, BTRFS_IOC_START_SYNC, transaction)
            fcntl.ioctl(fd, BTRFS_IOC_WAIT_SYNC, transaction)
        finally:
            os.close(fd)
        return
    fd = os.open(os.path.join(point, ".commit"), os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, b"c")
        os.fsync(fd)
    finally:
        os.close(fd)


def check_file_system(file_system, image, point):
    """Replays the journal and runs the file system's checker; returns what
    it found beyond routine recovery."""
    if file_system.kind in ("ext4", "ext2"):
        result = run(["e2fsck", "-fy", image])
        found = [line for line in result.stdout.splitlines() if not E2FSCK_ROUTINE.match(line)]
        if result.returncode > 1 or found:
            return [f"e2fsck (status {result.returncode}): " + " | ".join(found[:8])]
        return []
    # Mounting replays the log.
    mount(image, point, file_system)
    unmount(point)
    command = ["xfs_repair", "-n", "-P", "-f", image] if file_system.kind == "xfs" else ["btrfs", "check", "--readonly",
                                                                                   image]
    result = run(command)
    if result.returncode != 0:
        lines = [line for line in result.stdout.splitlines() if line.strip()]
        return [f"{command[0]} (status {result.returncode}): " + " | ".join(lines[-8:])]
    return []


class Point:
    """The Kth call of one system call, and how it reads in the trace."""

    def __init__(self, step, call, number, text):
        self.step = step  # among the changing calls of the run, from 1
        self.call = call
        self.number = number
        self.text = text

    def label(self, root):
        shown = self.text.replace(root + "/", "")
        if len(shown) > 110:
            shown = shown[:107] + "..."
        return f"step {self.step} ({self.call} #{self.number}) {shown}"


def normalized(text, pid):
    """A call as any run makes it: its process id, random names and the
    length of a text holding the process id stand for themselves."""
    text = re.sub(rf"\b{pid}\b", "PID", text)
    # Cut at the tracer's limit, such a text shows more or less of what
    # follows the process id (the flag's boot id): only what comes before counts.
    text = re.sub(r'("[^"]*PID)[^"]*"(\.\.\.)?, \d+\) = \d+$', r'\1...", LENGTH) = LENGTH', text)
    return re.sub(r"-[0-9a-f]{16}\.tmp", "-R.tmp", text)


def trace_lines(log):
    """(pid, call, arguments, result) of each finished call in a trace."""
    calls = []
    with open(log, errors="replace") as f:
        for line in f:
            match = CALL_LINE.match(line.rstrip("\n"))
            if match:
                calls.append(match.groups())
    return calls


def changing_points(log):
    """The calls of an undisturbed run that change files, each as its call
    and its number among the calls of its name."""
    points = []
    counts = collections.Counter()
    writable = set()
    for pid, call, arguments, result in trace_lines(log):
        counts[call] += 1
        changes = True
        if call in ("openat", "open"):
            changes = bool(WRITING_OPEN.search(arguments))
            if changes and result.split()[0].isdigit():
                writable.add(result.split()[0])
        elif call == "close":
            changes = arguments in writable
            writable.discard(arguments)
        elif call in ("write", "writev", "pwrite64", "pwritev"):
            changes = arguments.split(",")[0] not in ("1", "2")
        if changes:
            points.append(Point(len(points) + 1, call, counts[call], normalized(f"{call}({arguments}) = {result}", pid)))
    return points


class Figures:
    def __init__(self, print_limit):
        self.print_limit = print_limit
        self.printed = collections.Counter()
        self.states = collections.Counter()   # (file system, layout, kind) -> tried
        self.broken = collections.Counter()   # (file system, layout, kind) -> broke a promise
        self.stops = collections.Counter()    # (file system, layout) -> stops reached
        self.before = collections.Counter()   # (file system, layout) -> stops before their call ran
        self.images = collections.Counter()   # file system -> images checked by its checker
        self.findings = []                    # (file system, layout, where, text)
        self.failures = []                    # (file system, layout, where, problems)
        self.causes = collections.defaultdict(lambda: collections.defaultdict(list))  # promise -> key -> wheres
        self.signatures = collections.defaultdict(set)  # (file system, layout) -> problems as any run words them
        self.errors = []                      # what the harness could not do

    def add(self, trial, point, result):
        key = (trial.file_system.name, trial.layout)
        where = point.label(trial.root)
        if "error" in result:
            self.error(f"{trial.name()}, {where}: {result['error']}")
            return
        self.stops[key] += 1
        self.before[key] += result["before"]
        self.images[trial.file_system.name] += result["images"]
        for text in result["findings"]:
            self.findings.append(key + (where, text))
            print(f"CHECKER {trial.name()}, after {where}: {text}", flush=True)
        for kind, problems in result["states"]:
            self.states[key + (kind,)] += 1
            if not problems:
                continue
            self.broken[key + (kind,)] += 1
            self.failures.append(key + (f"{where}; {kind}", [p.replace(trial.root + "/", "") for p in problems]))
            # A state is counted under the promises it broke at once; those
            # that only the next run shows follow from them.
            direct = [p for p in problems if not p.startswith(LATER)] or problems
            for promise in sorted({LATER * p.startswith(LATER) + p.removeprefix(LATER).split(":")[0] for p in direct}):
                self.causes[promise][key + (kind,)].append(where)
            for problem in problems:
                self.signatures[key].add(signature(problem, trial.root))
            if self.printed[key] < self.print_limit:
                self.printed[key] += 1
                shown = [p.replace(trial.root + "/", "") for p in problems[:4]]
                print(f"FAIL {trial.name()}, after {where}; {kind}:", *shown, sep="\n    ", flush=True)

    def error(self, text):
        self.errors.append(text)
        print(f"ERROR {text}", flush=True)


LATER = "after another run: "


def signature(problem, root):
    """A problem as any run would word it: no scratch directory, process
    id or random name in it."""
    problem = problem.replace(root + "/", "")
    problem = re.sub(r"\d+ vantrope", "PID vantrope", problem)
    return re.sub(r"\.vantrope-\d+-[0-9a-f]{16}\.tmp", ".vantrope-PID-R.tmp", problem)


class Trial:
    """One file system and one layout: images, mount points, the fixture.
    Prepared once; each stop is then taken in a worker process of its own
    mount namespace, so that stops of one trial can run side by side at
    the same mount points."""

    def __init__(self, file_system, layout, program, root):
        self.file_system = file_system
        self.layout = layout
        self.program = program
        self.root = root
        self.roles = [OUTBOUND] if layout == LAYOUTS[0] else [OUTBOUND, DESTINATIONS]
        self.mount_points = {role: f"{root}/disk{n + 1}" for n, role in enumerate(self.roles)}
        self.pristine = {role: f"{root}/{role}.pristine.img" for role in self.roles}
        mail = self.mount_points[OUTBOUND]
        home = self.mount_points[self.roles[-1]]
        self.fixture = Fixture(f"{home}/home", f"{mail}/mail", far=f"{home}/far")

    def name(self):
        return f"{self.file_system.name}, {self.layout}"

    def prepare(self):
        os.makedirs(self.root)
        for role in self.roles:
            os.makedirs(self.mount_points[role])
            with open(self.pristine[role], "wb") as f:
                f.truncate(self.file_system.size)
            result = run(self.file_system.mkfs + [self.pristine[role]])
            if result.returncode != 0:
                raise MountFailed(f"{' '.join(self.file_system.mkfs)}: {result.stdout.strip()}")
        with Mounted(self, self.pristine):
            self.fixture.build()
            for point in self.mount_points.values():
                open(os.path.join(point, ".commit"), "wb").close()

    def restore(self, serial):
        live = {role: f"{self.root}/{role}.live{serial}.img" for role in self.roles}
        for role in self.roles:
            copy_image(self.pristine[role], live[role])
        return live

    def list_points(self):
        """The undisturbed traced run: its changing calls, and proof that it
        finishes the job."""
        live = self.restore("")
        log = f"{self.root}/listing.trace"
        try:
            with Mounted(self, live):
                command = ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(CHANGING_CALLS), self.program]
                result = subprocess.run(command + self.fixture.arguments(), cwd=self.fixture.home,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                problems, _ = self.fixture.check(final=True)
        finally:
            for image in live.values():
                os.unlink(image)
        if problems:
            raise MountFailed(f"an undisturbed run (status {result.returncode}) does not finish the job: "
                              + "; ".join(problems[:4]) + f"; it wrote {result.stdout[-600:]!r}")
        return changing_points(log)

    def take_stop(self, point, serial):
        """Stops the program at `point` and checks every crash state there.
        Runs in a worker."""
        live = self.restore(serial)
        copies = []
        try:
            states = self.stop_at(point, live, f"{self.root}/stop{serial}", copies)
            if states is None:
                return {"before": True, "images": 0, "findings": [], "states": []}
            return self.check_states(states, copies)
        finally:
            for image in list(live.values()) + copies:
                if os.path.exists(image):
                    os.unlink(image)

    def stop_at(self, point, live, prefix, copies):
        """Runs the program up to `point` and copies the images there;
        returns the crash states, or None when the stop came before the
        call ran."""
        log = f"{prefix}.trace"
        copies.append(log)
        command = ["strace", "-f", "-qq", "-o", log, "-e", f"trace={point.call}", "-e",
                   f"inject={point.call}:signal=SIGSTOP:when={point.number}", self.program] + self.fixture.arguments()
        with Mounted(self, live):
            tracer = subprocess.Popen(command, cwd=self.fixture.home, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            pid = None
            try:
                pid = wait_for_stop(tracer, log, point)
                calls = [c for c in trace_lines(log) if c[1] == point.call]
                if len(calls) != point.number:
                    raise StopMissed(f"stopped after {len(calls)} calls of {point.call}, not {point.number}")
                last_pid, call, arguments, result = calls[-1]
                if INTERRUPTED in result:
                    return None
                seen = normalized(f"{call}({arguments}) = {result}", last_pid)
                if seen != point.text:
                    raise StopMissed(f"stopped at {seen}, not at {point.text}")
                return self.take_states(live, prefix, copies)
            finally:
                if pid is not None:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                try:
                    tracer.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    tracer.kill()
                    tracer.wait()

    def take_states(self, live, prefix, copies):
        """Copies of the images: at the stop, then after each file system's
        commit in turn."""
        at_stop = {}
        committed = {}
        for role in self.roles:
            at_stop[role] = f"{prefix}.{role}.at-stop.img"
            copies.append(at_stop[role])
            copy_image(live[role], at_stop[role])
        neighbour = []
        if not self.file_system.journal:
            # Another program syncs the outbound (a mailer its new file
            # there), or the kernel writes it back on its own, before
            # anything else reaches the disk.
            for directory, _, _ in os.walk(f"{self.mount_points[OUTBOUND]}/outbound"):
                fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
            synced = f"{prefix}.{OUTBOUND}.neighbour.img"
            copies.append(synced)
            copy_image(live[OUTBOUND], synced)
            neighbour = [("a neighbour synced the outbound", {**at_stop, OUTBOUND: synced})]
        for role in self.roles:
            commit(self.file_system, self.mount_points[role])
            committed[role] = f"{prefix}.{role}.committed.img"
            copies.append(committed[role])
            copy_image(live[role], committed[role])
        if len(self.roles) == 1:
            return [("at the stop", at_stop)] + neighbour + [("after a commit", committed)]
        return [("at the stop", at_stop)] + neighbour + [
                ("outbound committed", {OUTBOUND: committed[OUTBOUND], DESTINATIONS: at_stop[DESTINATIONS]}),
                ("destinations committed", {OUTBOUND: at_stop[OUTBOUND], DESTINATIONS: committed[DESTINATIONS]}),
                ("both committed", committed)]

    def check_states(self, states, copies):
        """Each image recovered and checked once, then each state mounted,
        held to the promises and run once more."""
        recovered = {}
        findings = []
        for image, role in {image: role for _, images in states for role, image in images.items()}.items():
            target = image.replace(".img", ".recovered.img")
            copies.append(target)
            copy_image(image, target)
            try:
                found = check_file_system(self.file_system, target, self.mount_points[role])
                recovered[image] = target
            except MountFailed as failure:
                found = [f"the log cannot be replayed: {failure}"]
                recovered[image] = None
            kind = image.rsplit(".", 2)[-2]
            findings += [f"{role} {kind}: {text}" for text in found]
        results = []
        for kind, images in states:
            if None in (recovered[image] for image in images.values()):
                results.append((kind, ["the file system does not mount after the power cut"]))
                continue
            work = {}
            try:
                for role, image in images.items():
                    work[role] = recovered[image].replace(".img", f".{len(results)}.img")
                    copy_image(recovered[image], work[role])
                with Mounted(self, work):
                    results.append((kind, self.promises_kept()))
            except MountFailed as failure:
                results.append((kind, [f"the file system does not mount after the power cut: {failure}"]))
            finally:
                for image in work.values():
                    os.unlink(image)
        return {"before": False, "images": len(recovered), "findings": findings, "states": results}

    def promises_kept(self):
        fixture = self.fixture
        problems, _ = fixture.check()
        flags = {}
        for directory, _, names in os.walk(f"{fixture.mail}/outbound"):
            for name in names:
                if name.lower().endswith(".bsy"):
                    flags[f"{directory}/{name}"] = read(f"{directory}/{name}")
        _, output = fixture.run(self.program)
        for address in busy_nodes(output):
            problems.append(f"node left busy for good: {address.decode()} is busy at every later run "
                            f"(flags: {', '.join(f'{p} holds {c!r}' for p, c in flags.items())})")
        more, _ = fixture.check(final=True, disturbed=True)
        return problems + [f"{LATER}{p}" for p in more]


def wait_for_stop(tracer, log, point):
    """The process id of the program once it stands stopped."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        text = read(log) or b""
        if b"--- stopped by SIGSTOP ---" in text:
            pid = int(text.split(b"--- stopped by SIGSTOP ---")[0].splitlines()[-1].split()[0])
            with open(f"/proc/{pid}/status") as f:
                state = re.search(r"^State:\s+(\w)", f.read(), re.MULTILINE).group(1)
            if state not in "tT":
                raise StopMissed(f"the program is not stopped (state {state})")
            return pid
        if tracer.poll() is not None:
            raise StopMissed(f"the program ended without stopping at {point.call} #{point.number}")
        time.sleep(0.005)
    tracer.kill()
    raise StopMissed("no stop within a minute")


class StopMissed(Exception):
    pass


def take_stop(trial, point, serial):
    # A stop that the tracer missed says nothing of the program (it was seen
    # once in some thousands, under a full load of workers): it is taken once
    # more from fresh images, and reported only when it misses again.
    for attempt in range(2):
        try:
            return trial.take_stop(point, serial)
        except StopMissed as failure:
            if attempt == 1:
                return {"error": str(failure)}
        except (MountFailed, subprocess.SubprocessError, OSError) as failure:
            return {"error": str(failure)}


def private_mounts():
    """Gives a worker process a mount namespace of its own, and makes it
    clean up (stop its program, unmount) when the run ends or dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the mount namespace")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    signal.signal(signal.SIGTERM, stop_cleanly)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop_cleanly(signal_number, frame):
    sys.exit(128 + signal_number)


def sweep_all(program, file_systems, layouts, root, quick, seed, jobs, figures):
    trials = []
    for file_system in file_systems:
        for layout in layouts:
            trials.append(Trial(file_system, layout, program, f"{root}/{len(trials)}"))

    def prepared(trial):
        try:
            trial.prepare()
            return trial.list_points()
        except (MountFailed, subprocess.SubprocessError, OSError) as failure:
            figures.error(f"{trial.name()}: {failure}")
            return []

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        listings = list(pool.map(prepared, trials))
    tasks = []
    for trial, points in zip(trials, listings):
        if quick is not None and len(points) > quick:
            rng = random.Random(f"{seed}/{trial.name()}")
            points = sorted(rng.sample(points, quick), key=points.index)
        tasks += [(trial, point) for point in points]
    # The workers are started only now, with no mount of the trials left
    # to inherit.
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=jobs, initializer=private_mounts)
    try:
        futures = {pool.submit(take_stop, trial, point, serial): (trial, point)
                   for serial, (trial, point) in enumerate(tasks)}
        for future in concurrent.futures.as_completed(futures):
            figures.add(*futures[future], future.result())
    finally:
        # Stops already under way end cleanly; the others are dropped.
        pool.shutdown(wait=True, cancel_futures=True)
    return figures


MUTANTS = {
    "without any sync": """
inline int mutant_fsync(int) { return 0; }
inline int mutant_fdatasync(int) { return 0; }
inline int mutant_syncfs(int) { return 0; }
inline int mutant_sync_file_range(int, off_t, off_t, unsigned) { return 0; }
""",
    "without directory syncs": """
inline bool mutant_is_directory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
inline int mutant_fsync(int fd) { return mutant_is_directory(fd) ? 0 : fsync(fd); }
inline int mutant_fdatasync(int fd) { return mutant_is_directory(fd) ? 0 : fdatasync(fd); }
inline int mutant_syncfs(int fd) { return syncfs(fd); }
inline int mutant_sync_file_range(int fd, off_t from, off_t count, unsigned flags) {
  return sync_file_range(fd, from, count, flags);
}
""",
}
SYNC_CALL = re.compile(r"(?<![\w.>])(?:::)?\s*\b(fsync|fdatasync|syncfs|sync_file_range)\s*\(")


def build_mutant(source, scratch, name):
    """Builds the program from a copy of `source` in which every sync call
    goes through the mutant's own function; returns the program's path."""
    tree = os.path.join(scratch, name.replace(" ", "-"))
    shutil.copytree(source, tree, ignore=shutil.ignore_patterns(".git", "build*", "fuzz-findings"))
    replaced = 0
    for directory, _, names in os.walk(tree):
        for file_name in names:
            if not file_name.endswith((".cc", ".h")) or file_name.endswith("_test.cc"):
                continue
            path = os.path.join(directory, file_name)
            with open(path) as f:
                text = f.read()
            changed, count = SYNC_CALL.subn(lambda m: f"mutant_{m.group(1)}(", text)
            if name == "without any sync":
                changed, flags = re.subn(r"\bO_D?SYNC\b", "0", changed)
                count += flags
            if count:
                replaced += count
                with open(path, "w") as f:
                    f.write(changed)
    if replaced == 0:
        raise RuntimeError(f"the mutant {name}: no sync call found in the source")
    header = os.path.join(tree, "mutant_sync.h")
    with open(header, "w") as f:
        f.write("#pragma once\n#include <fcntl.h>\n#include <sys/stat.h>\n#include <unistd.h>\n"
                + MUTANTS[name])
    build = os.path.join(tree, "build")
    for command in (["cmake", "-S", tree, "-B", build, "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     f"-DCMAKE_CXX_FLAGS=-include {header}"],
                    ["cmake", "--build", build, "-j", str(os.cpu_count() or 2), "--target", "vantrope"]):
        result = run(command)
        if result.returncode != 0:
            raise RuntimeError(f"the mutant {name} does not build:\n{result.stdout[-3000:]}")
    program = os.path.join(build, "vantrope")
    verify_mutant(name, program, os.path.join(scratch, "verify"))
    return program


def verify_mutant(name, program, scratch):
    """Makes sure that the mutant syncs what it should not: nothing at
    all, or no directory."""
    fixture = Fixture(f"{scratch}/home", f"{scratch}/mail")
    fixture.build()
    log = f"{scratch}/trace"
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=fsync,fdatasync,syncfs,sync_file_range",
                    program] + fixture.arguments(), cwd=fixture.home, stdout=subprocess.DEVNULL, check=True)
    synced = [(call, re.match(r"\d+<(.*)>$", arguments.split(",")[0])) for _, call, arguments, _ in trace_lines(log)]
    paths = [(call, match.group(1) if match else "?") for call, match in synced]
    # A sync of the whole file system is no directory's own.
    wrong = paths if name == "without any sync" else [(call, path) for call, path in paths
                                                       if call != "syncfs" and os.path.isdir(path)]
    shutil.rmtree(scratch)
    if wrong or not synced and name != "without any sync":
        raise RuntimeError(f"the mutant {name} is not what it should be: it syncs {wrong or 'nothing'}")


KINDS = ["at the stop", "after a commit", "outbound committed", "destinations committed", "both committed"]


def print_figures(figures, file_systems, layouts):
    print("crash states tried, by file system, layout and kind of state (tried, broke a promise):")
    for file_system in file_systems:
        for layout in layouts:
            key = (file_system.name, layout)
            print(f"    {file_system.name}, {layout}: {figures.stops[key]} stops"
                  + (f", {figures.before[key]} of them before their call ran" if figures.before[key] else ""))
            for kind in KINDS:
                if figures.states[key + (kind,)]:
                    print(f"        {kind}: {figures.states[key + (kind,)]}, {figures.broken[key + (kind,)]}")
    print(f"crash states tried: {sum(figures.states.values())}")
    print(f"states that broke a promise: {sum(figures.broken.values())}")
    for promise, where in sorted(figures.causes.items()):
        print(f"    {promise}: {sum(len(w) for w in where.values())} states")
        for (file_system, layout, kind), stops in sorted(where.items()):
            print(f"        {file_system}, {layout}, {kind}: {len(stops)}, first after {min(stops, key=stop_order)}")
    images = ", ".join(f"{name} {count}" for name, count in figures.images.items())
    print(f"images checked by the file systems' checkers: {images or 0}")
    print(f"checker findings: {len(figures.findings)}")
    for file_system, layout, where, text in figures.findings[:20]:
        print(f"    {file_system}, {layout}, after {where}: {text}")
    if figures.errors:
        print(f"stops or states the harness could not take: {len(figures.errors)}")


def write_report(figures, path):
    with open(path, "w") as f:
        for file_system, layout, where, problems in sorted(figures.failures, key=lambda x: (x[0], x[1],
                                                                                           stop_order(x[2]))):
            f.write(f"{file_system}, {layout}, after {where}:\n")
            f.writelines(f"    {problem}\n" for problem in problems)


def stop_order(where):
    return int(re.match(r"step (\d+)", where).group(1))


def in_private_namespace(argv):
    """Runs this script again in a mount namespace of its own, so that no
    mount outlives it, whatever happens; returns its exit status."""
    environment = dict(os.environ, VANTROPE_POWERCUT_NAMESPACE="1")
    command = ["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__)] + argv
    return subprocess.run(command, env=environment).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    parser.add_argument("--quick", nargs="?", type=int, const=12, metavar="STOPS",
                        help="a sample of the stops per file system and layout (default 12)")
    parser.add_argument("--file-systems", default=",".join(f.name for f in FILE_SYSTEMS),
                        help="comma-separated, of: " + ", ".join(f.name for f in FILE_SYSTEMS))
    parser.add_argument("--layouts", default="one,two", help="one, two or both")
    parser.add_argument("--mutants", action="store_true", help="also build and sweep the mutants without syncs")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    parser.add_argument("--seed", default="20261217")
    parser.add_argument("--memory", default=os.environ.get("RELIABILITY_MEMORY", "/dev/shm"))
    parser.add_argument("--print-limit", type=int, default=6, help="failed states shown per file system and layout")
    parser.add_argument("--report", help="a file to list every state that broke a promise in, with all its problems")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("power-cut trials skipped: they need root (loop devices and mounts)")
        sys.exit(SKIP)
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing or not os.path.exists("/dev/loop-control"):
        print("power-cut trials skipped: missing " + ", ".join(missing or ["/dev/loop-control"])
              + " (apt-get install strace e2fsprogs xfsprogs btrfs-progs)")
        sys.exit(SKIP)
    if os.environ.get("VANTROPE_POWERCUT_NAMESPACE") != "1":
        sys.exit(in_private_namespace(sys.argv[1:]))

    names = args.file_systems.split(",")
    file_systems = [f for f in FILE_SYSTEMS if f.name in names]
    layouts = [layout for layout in LAYOUTS if layout.split()[0] in args.layouts.split(",")]
    unknown = set(names) - {f.name for f in file_systems}
    if unknown or not layouts:
        parser.error(f"unknown file systems or layouts: {', '.join(unknown) or args.layouts}")
    program = os.path.abspath(args.program)
    source = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    root = tempfile.mkdtemp(prefix="vantrope-powercut-", dir=args.memory)
    global MOUNT_LOCK
    MOUNT_LOCK = f"{root}/mount.lock"
    signal.signal(signal.SIGTERM, stop_cleanly)
    started = time.monotonic()
    figures = Figures(args.print_limit)
    try:
        sweep_all(program, file_systems, layouts, f"{root}/product", args.quick, args.seed, args.jobs, figures)
        print_figures(figures, file_systems, layouts)
        print(f"time: {time.monotonic() - started:.0f} s")
        if args.report:
            write_report(figures, args.report)
        if args.mutants:
            mutants(figures, source, root, file_systems, layouts, args)
    finally:
        # Every mount of this namespace goes with it; these are the images.
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if figures.failures or figures.errors else 0)


def mutants(product, source, root, file_systems, layouts, args):
    """A mutant is caught on a file system and layout where it breaks a
    promise that the program itself keeps."""
    print("mutants (caught where they break a promise that the program keeps):")
    for name in MUTANTS:
        started = time.monotonic()
        try:
            if shutil.which("cmake") is None:
                raise RuntimeError("cmake is needed to build it")
            mutant = build_mutant(source, f"{root}/mutants", name)
        except RuntimeError as failure:
            print(f"    {name}: {failure}")
            product.errors.append(str(failure))
            continue
        figures = Figures(0)
        sweep_all(mutant, file_systems, layouts, f"{root}/{name.replace(' ', '-')}", args.quick, args.seed,
                  args.jobs, figures)
        caught = []
        for file_system in file_systems:
            for layout in layouts:
                key = (file_system.name, layout)
                if not product.stops[key] or not figures.stops[key]:
                    continue  # a sweep that could not run there compares with nothing
                new = figures.signatures[key] - product.signatures[key]
                if new:
                    example = sorted(new, key=lambda problem: (problem.startswith(LATER), problem))[0]
                    caught.append(f"{file_system.name}, {layout} ({len(new)} new problems, e.g. {example})")
        print(f"    {name}: {sum(figures.states.values())} states, {sum(figures.broken.values())} broke a promise, "
              f"{time.monotonic() - started:.0f} s")
        for promise, where in sorted(figures.causes.items()):
            print(f"        {promise}: {sum(len(w) for w in where.values())} states")
        print("        caught on: " + ("" if caught else "nothing"))
        for text in caught:
            print(f"            {text}")
        if not caught:
            product.errors.append(f"the mutant {name} was caught nowhere")


if __name__ == "__main__":
    main()
