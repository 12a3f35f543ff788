#!/usr/bin/env python3
"""Vantrope side by side with the shell's own tools, on the shapes of mail a
sysop's outbound holds. Every figure is a ratio of times measured in the same
run (min, median and max over the repetitions), never an absolute time.

    bench/bench.py [--quick] [--program build-release/vantrope] [--repeat N] [--shapes NAME,...]

--quick runs small shapes once each, to show that the benchmark works; its
times are not judged. The program should be an optimized build. The shapes:

  large       one 1 GiB packet across file systems, vs cp + sync + rm
  large-file  one 1 GiB ^ file across file systems, vs cp + sync + rm
  within      10,000 files of 2 KiB for 100 nodes within one file system, vs mv
  across      the same across file systems, vs cp + sync + rm
  neighbour   100 ^ files of 2 KiB for one node across file systems while about
              3 GiB of another process's unsynced data lie on the destination's
              file system, vs cp + sync --data of those copies and their
              directory + rm; the data is written afresh before each side of a
              pair, so both sides meet the same, and deleted after it
  points      2,000 packets of 2 KiB for 1,800 entries within one file system
              (100 nodes with three packets each, 17 points per node with one
              each), vs one mv of all of them into one directory
  idle        10,000 idle nodes: system calls per node, by name, and how often
              each directory is listed
  memory      peak memory while moving a 4 GiB packet
  root-users  a hub as root: 1,000 nodes, each with a packet and a flow file of
              three ^ files of 2 KiB, within one file system, the outbound, its
              files and the nodes' directories owned by one account (uid 1000),
              vs the same run made by that account (setpriv); and the system
              calls of both, and of a root run where each node's directory
              belongs to one of eight other accounts
  hash-last   10,000 nodes with a packet of 2 KiB each, within one file
              system, and one # file listed by the last node, vs the same
              without the # line, vs mv of the packets and vs the floor; and
              the syncs of a traced run (the # line's node needs one)
  many-across 1,000 nodes with a packet of 64 KiB each across file systems, vs
              cp + sync + rm and vs the floor
  many-within 10,000 nodes with a packet of 2 KiB each within one file system,
              vs the floor and vs one mv of the packets; and its system calls
  caret-many  one node with 20,000 ^ files of 2 KiB within one file system, vs
              the floor and vs one mv; and its system calls
  descriptors one node with 1,500 ^ files of 2 KiB across file systems, run
              with an open-file limit of 1,024: how many are delivered by one
              run and what is reported (not a timing)
  memory-many peak memory with 100,000 nodes with a packet each, and with one
              node with 100,000 ^ files, within one file system
  idle-many   100,000 idle nodes, vs ls -f of the outbound

The floor is bench/floor/floor.c, built with cc: a program that does only
what the rules require. Per node with anything waiting it raises a flag (a
link, and its removal), lists the destination once, opens each file and tests
its lock (flock LOCK_SH|LOCK_NB), and renames it into place; a copy (across
file systems, or a # line) is written to a temporary name, synced, renamed,
and the destination synced once per node before a source is removed or
emptied. It lists the outbound once and reads and removes the flow files.
With --guarded it also makes the calls that keep Vantrope's promises beyond
those rules: a look at each opened file and a record lock test beside the
flock one, a second look at a name before its rename, a look at the node's
flag before its removal, and a read of a watch on the outbound per node.
many-within and caret-many compare Vantrope with both, and the guarded
floor with the floor.

Each pair of sides runs in turns (the peer first every other time). Before a
side the disk is synced and left to settle; the neighbour's data is written
after that, so the sync does not take it away.
"""
import argparse
import collections
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 1.0
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
SHAPES = ("large", "large-file", "within", "across", "neighbour", "points", "idle", "memory", "root-users",
          "hash-last", "many-across", "many-within", "caret-many", "descriptors", "memory-many", "idle-many")
FLOOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor", "floor.c")
TOSSER_USER = 1000
NODE_USERS = range(2001, 2009)


def write_file(path, size, block=os.urandom(MIB)):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


class Shape:
    """A scratch outbound in `source_root` and destinations in `dest_root`."""

    def __init__(self, source_root, dest_root):
        self.source_root = source_root
        self.dest_root = dest_root

    def reset(self):
        for root in (self.source_root, self.dest_root):
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(root)
        os.makedirs(f"{self.source_root}/out")
        os.makedirs(f"{self.source_root}/files")

    def node_dest(self, node, point=0):
        return f"{self.dest_root}/in/{node}" + (f".{point}" if point else "")

    def base(self, node, point=0):
        if point:
            return f"{self.source_root}/out/00fa{node:04x}.pnt/0000{point:04x}"
        return f"{self.source_root}/out/00fa{node:04x}"

    def write_config(self, config):
        with open(f"{self.dest_root}/vantrope.cfg", "w") as f:
            f.write("".join(config))

    def entry(self, config, node, point=0):
        """Configures a node or point with its own destination; returns that destination."""
        dest = self.node_dest(node, point)
        os.makedirs(dest)
        config.append(f"2:250/{node}.{point} {dest}\n")
        return dest

    def packets(self, node, count, size, point=0):
        sources = []
        for flavour in (".hut", ".dut", ".out")[:count]:
            sources.append(self.base(node, point) + flavour)
            write_file(sources[-1], size)
        return sources

    def build(self, nodes, packets_per_node, listed_per_node, size, prefix="^", empty_nodes=0):
        """Returns a list of (sources, destination) per node for the peer commands."""
        self.reset()
        config = []
        work = []
        for node in range(1, nodes + 1):
            dest = self.entry(config, node)
            sources = self.packets(node, packets_per_node, size)
            lines = []
            for i in range(listed_per_node):
                path = f"{self.source_root}/files/{node:04x}{i:04x}.mo0"
                write_file(path, size)
                sources.append(path)
                lines.append(f"{prefix}{path}\r\n")
            if lines:
                with open(self.base(node) + ".flo", "w") as f:
                    f.write("".join(lines))
            work.append((sources, dest))
        for node in range(nodes + 1, nodes + empty_nodes + 1):
            config.append(f"2:250/{node}.0 {self.node_dest(node)}\n")
        self.write_config(config)
        return work

    def build_points(self, nodes, points_per_node, size):
        """Every node with its three packets, and its points with one packet each. The
        points are numbered across all nodes, so that every packet's name is unique
        and one `mv` can take them all into one directory: returns that one
        (sources, destination)."""
        self.reset()
        config = []
        sources = []
        for node in range(1, nodes + 1):
            self.entry(config, node)
            sources += self.packets(node, 3, size)
            os.makedirs(self.base(node) + ".pnt")
            for point in range((node - 1) * points_per_node + 1, node * points_per_node + 1):
                self.entry(config, node, point)
                sources += self.packets(node, 1, size, point)
        self.write_config(config)
        together = f"{self.dest_root}/together"
        os.makedirs(together)
        return [(sources, together)]


class Neighbour:
    """Another process's data on a file system, written without a sync just before
    a timed side and deleted after it (deleting it drops what is still unwritten)."""

    def __init__(self, directory, size):
        self.path = f"{directory}/neighbour.dat"
        self.size = size

    def write(self, tries=3):
        """Returns the MiB of unsynced data (dirty or being written back) on the machine
        once it is written. The kernel's background writeback may have taken most of
        it already: then it is written again, a few times at most."""
        for attempt in range(tries):
            if attempt:
                self.remove()
            subprocess.run(["dd", "if=/dev/zero", f"of={self.path}", f"bs={MIB}", f"count={self.size // MIB}",
                            "status=none"], check=True)
            unsynced = unsynced_mib()
            if unsynced * MIB >= self.size / 2:
                break
        return unsynced

    def remove(self):
        os.unlink(self.path)


def unsynced_mib():
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return sum(int(fields[name].split()[0]) for name in ("Dirty", "Writeback")) / KIB


def timed(command, cwd=None, neighbour=None):
    """Seconds taken by one command, and the MiB of unsynced data when it started."""
    # Let the disk settle: what an earlier step wrote or deleted is not this step's cost.
    subprocess.run(["sync"], check=True)
    time.sleep(SETTLE_SECONDS)
    unsynced = neighbour.write() if neighbour else unsynced_mib()
    try:
        start = time.monotonic()
        subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - start, unsynced
    finally:
        if neighbour:
            neighbour.remove()


def own_tree(shape, nodes, tosser, node_user):
    """Gives the outbound and every file in it to `tosser`, and each node's
    directory to `node_user(node)`; the directories above stay root's, readable."""
    for root in (shape.source_root, shape.dest_root, f"{shape.dest_root}/in"):
        os.chmod(root, 0o755)
    os.chmod(os.path.dirname(shape.source_root), 0o755)
    for top in (f"{shape.source_root}/out", f"{shape.source_root}/files"):
        os.chown(top, tosser, tosser)
        for path, directories, files in os.walk(top):
            for name in directories + files:
                os.chown(os.path.join(path, name), tosser, tosser)
    for node in range(1, nodes + 1):
        user = node_user(node)
        os.chown(shape.node_dest(node), user, user)


def as_user(user, command):
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]


def compare_runs(label, target, repeat, first, second):
    """Times two runs of Vantrope, each a (name, build, command, cwd), on fresh
    trees in turns, and prints the ratios of the first's times to the second's."""
    ratios = []
    for run in range(repeat):
        times = {}
        for name, build, command, cwd in ((first, second) if run % 2 == 0 else (second, first)):
            work = build()
            times[name], _ = timed(command, cwd)
            left = [path for sources, dest in work for path in sources if os.path.lexists(path)]
            if left:
                sys.exit(f"{label}: {name} left {len(left)} source(s) in place, among them {left[0]}")
        ratios.append(times[first[0]] / times[second[0]])
    print(f"{label}: {first[0]}/{second[0]} time {spread(ratios)} ({repeat} runs; target {target})", flush=True)


def root_owner_calls(label, program, shape, build, nodes):
    """System calls per node of each side, and the identity switches among them."""
    counts = {}
    for side in ("root", "owner"):
        build(side)
        command = vantrope_command(program, shape)
        trace = Trace(command if side == "root" else as_user(TOSSER_USER, command), shape.dest_root)
        switches = sum(n for name, n in trace.calls.items() if name.startswith(("setfs", "setgroups", "getgroups")))
        counts[side] = (sum(trace.calls.values()) / nodes, switches / nodes)
    print(f"  {label}: system calls per node: root {counts['root'][0]:.1f} ({counts['root'][1]:.1f} of them setting or "
          f"reading the identity), owner {counts['owner'][0]:.1f}", flush=True)


def vantrope_command(program, shape):
    return [program, "2", f"{shape.source_root}/out", f"{shape.source_root}/tosser"]


def copy_sync_remove(work, sync):
    """cp of every node's files, one sync command, then rm of the sources."""
    return ([["cp", "--", *s, f"{d}/"] for s, d in work] + [sync] +
            [["rm", "-f", "--", *s] for s, d in work])


def peer_copy(work):
    """cp of every node's files, one sync of everything, then rm of the sources."""
    return copy_sync_remove(work, ["sync"])


def peer_copy_sync_own(work):
    """cp of every node's files, a sync of just those copies and their directories,
    then rm of the sources."""
    copies = [os.path.join(d, os.path.basename(path)) for s, d in work for path in s]
    return copy_sync_remove(work, ["sync", "--data", "--", *copies, *(d for s, d in work)])


def peer_move(work):
    """One mv of every node's files into its directory."""
    return [["mv", "--", *s, f"{d}/"] for s, d in work]


def shell_script(path, commands):
    """Writes commands (argument lists) as a shell script that stops at the first
    failure; every word is quoted, whatever a path holds."""
    with open(path, "w") as f:
        f.write("set -e\n" + "".join(shlex.join(command) + "\n" for command in commands))


def spread(values, digits=2):
    return (f"{min(values):.{digits}f} min, {statistics.median(values):.{digits}f} median, "
            f"{max(values):.{digits}f} max")


def compare(label, target, repeat, shape, build, program, peer, neighbour=None, direct=False):
    """Times Vantrope and the peer commands on fresh copies of one shape, in
    turns (the peer first every other time, so neither always follows the
    other's clean-up), and prints the ratios of their times. A `direct` peer
    is one command, run without a shell."""
    ratios = []
    unsynced = {"vantrope": [], "peer": []}
    for run in range(repeat):
        times = {}
        for side in (("vantrope", "peer") if run % 2 == 0 else ("peer", "vantrope")):
            work = build()
            if side == "vantrope":
                command, cwd = vantrope_command(program, shape), shape.dest_root
            elif direct:
                (command,), cwd = peer(work), None
            else:
                command, cwd = ["sh", f"{shape.dest_root}/peer.sh"], None
                shell_script(command[1], peer(work))
            times[side], mib = timed(command, cwd, neighbour)
            unsynced[side].append(mib)
            left = [path for sources, dest in work for path in sources if os.path.lexists(path)]
            if left:
                sys.exit(f"{label}: {side} left {len(left)} source(s) in place, among them {left[0]}")
        ratios.append(times["vantrope"] / times["peer"])
    print(f"{label}: vantrope/peer time {spread(ratios)} ({repeat} runs; target {target})", flush=True)
    if neighbour:
        written = neighbour.size / MIB
        print(f"  unsynced data at the start (Dirty + Writeback, of {written:.0f} MiB written): "
              f"vantrope {spread(unsynced['vantrope'], 0)} MiB; peer {spread(unsynced['peer'], 0)} MiB", flush=True)
        if min(min(unsynced["vantrope"]), min(unsynced["peer"])) < written / 2:
            print("  (less than half of it was still unsynced at some start: the kernel had written it back;"
                  " see vm.dirty_background_ratio)", flush=True)


class Trace:
    """The system calls of one traced run, by name, and how often each directory was listed."""

    CALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
    OPEN_DIRECTORY = re.compile(r'^AT_FDCWD, "((?:[^"\\]|\\.)*)", [^)]*O_DIRECTORY')

    def __init__(self, command, cwd):
        output = f"{cwd}/strace.out"
        subprocess.run(["strace", "-f", "-qq", "-o", output, *command], cwd=cwd, stdout=subprocess.DEVNULL)
        self.calls = collections.Counter()
        self.listed = collections.Counter()
        open_directories = {}
        with open(output) as f:
            for line in f:
                name = re.match(r"^\d+\s+(\w+)\(", line)
                if name:
                    self.calls[name.group(1)] += 1
                call = self.CALL.match(line)
                if not call:
                    continue
                name, arguments, result = call.group(1), call.group(2), int(call.group(3))
                opened = self.OPEN_DIRECTORY.match(arguments) if name == "openat" else None
                if opened and result >= 0:
                    open_directories[result] = [opened.group(1), False]
                elif name == "getdents64":
                    directory = open_directories.get(int(arguments.split(",")[0]))
                    if directory and not directory[1]:
                        directory[1] = True
                        self.listed[directory[0]] += 1
                elif name == "close":
                    open_directories.pop(int(arguments), None)

    def per(self, count, fixed):
        """Calls per node beyond those of `fixed`, in all and by name (most first; the
        names that come to less than 0.05 a node are left out)."""
        beyond = self.calls - fixed.calls
        names = ", ".join(f"{name} {n / count:.1f}" for name, n in beyond.most_common() if n / count >= 0.05)
        return sum(beyond.values()) / count, names

    def listing_line(self):
        most = max(self.listed.values()) if self.listed else 0
        return f"{len(self.listed)} directories listed, each at most {most} time(s)"


def fixed_trace(program, shape):
    """A run with an empty configuration: the calls that every run makes."""
    empty = tempfile.mkdtemp(dir=shape.dest_root)
    open(f"{empty}/vantrope.cfg", "w").close()
    return Trace([program, "2", "o", "t"], empty)


def idle_nodes(program, shape, nodes):
    """System calls per configured node with nothing waiting, and directory listings."""
    shape.build(0, 0, 0, 0, empty_nodes=nodes)
    for node in range(1, nodes + 1):
        os.makedirs(shape.node_dest(node))
    trace = Trace(vantrope_command(program, shape), shape.dest_root)
    fixed = fixed_trace(program, shape)
    per_node, names = trace.per(nodes, fixed)
    print(f"{nodes} idle nodes: {per_node:.1f} system calls per node ({sum(trace.calls.values())} in all, "
          f"{sum(fixed.calls.values())} fixed; target at most 5); {trace.listing_line()} (target at most once)",
          flush=True)
    print(f"  per idle node: {names}", flush=True)


def entry_calls(label, program, shape, build, entries):
    """System calls per configured entry of a shape, by name: what the time goes to."""
    build()
    trace = Trace(vantrope_command(program, shape), shape.dest_root)
    per_entry, names = trace.per(entries, fixed_trace(program, shape))
    print(f"  {label}: {per_entry:.1f} system calls per entry; {trace.listing_line()}", flush=True)
    print(f"  per entry: {names}", flush=True)


def peak_memory(program, shape, size):
    shape.build(1, 1, 0, size)
    out = subprocess.run(["/usr/bin/time", "-v", *vantrope_command(program, shape)], cwd=shape.dest_root,
                         check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1))
    line = f"moving a {size // MIB} MiB packet: peak resident memory {kib / 1024:.1f} MiB (target below 10 MiB)"
    print(line, flush=True)


def build_floor(directory):
    """Compiles the floor program into `directory`; returns its path."""
    floor = f"{directory}/floor"
    subprocess.run(["cc", "-O2", "-o", floor, FLOOR_SOURCE], check=True)
    return floor


def floor_peer(floor, shape, across=False, guarded=False):
    """The floor's run over the shape's outbound and configuration, as one command;
    with `guarded`, with the calls that keep Vantrope's promises as well."""
    return lambda work: [[floor, *(["--across"] if across else []), *(["--guarded"] if guarded else []),
                          f"{shape.dest_root}/vantrope.cfg", "2", f"{shape.source_root}/out",
                          f"{shape.source_root}/tosser"]]


def build_together(shape, nodes, listed_per_node, size, hash_last=False):
    """Nodes with a packet each (and ^ files), and, with `hash_last`, one # file listed
    by the last node; returns the sources and one directory for them all, for one mv."""
    work = shape.build(nodes, 1, listed_per_node, size)
    if hash_last:
        path = f"{shape.source_root}/files/news.zip"
        write_file(path, size)
        with open(shape.base(nodes) + ".flo", "a") as f:
            f.write(f"#{path}\r\n")
    together = f"{shape.dest_root}/together"
    os.makedirs(together)
    return [([path for sources, dest in work for path in sources], together)]


def floor_and_mv(label, repeat, shape, build, program, floor, entries):
    """A shape within one file system against the floor and against one mv, and its
    system calls per entry."""
    compare(f"{label}, vs the floor", "at most 1.2", repeat, shape, build, program, floor_peer(floor, shape),
            direct=True)
    compare(f"{label}, vs the floor with its guards", "none", repeat, shape, build, program,
            floor_peer(floor, shape, guarded=True), direct=True)
    compare_runs(f"{label}, the floor with its guards", "none", repeat,
                 ("guarded", build, floor_peer(floor, shape, guarded=True)(None)[0], None),
                 ("floor", build, floor_peer(floor, shape)(None)[0], None))
    compare(f"{label}, vs one mv", "none", repeat, shape, build, program, peer_move, direct=True)
    entry_calls("the same, traced", program, shape, build, entries)


def sync_calls(program, shape, build, nodes):
    """The syncs of one traced run, by name, and how many of them sync a directory."""
    build()
    trace = Trace(vantrope_command(program, shape), shape.dest_root)
    syncs = ", ".join(f"{name} {trace.calls[name]}" for name in ("fsync", "fdatasync", "syncfs", "sync")
                      if trace.calls[name])
    print(f"  the same, traced: syncs for {nodes} nodes: {syncs or 'none'}; "
          f"{trace.listing_line()}", flush=True)


def descriptors(program, shape, entries, limit):
    """One node with more ^ files across file systems than the open-file limit
    allows: what one run delivers, and what it reports."""
    work = shape.build(1, 0, entries, 2 * KIB)
    (sources, dest), = work
    limits = f"--nofile={limit}:{limit}"
    out = subprocess.run(["prlimit", limits, *vantrope_command(program, shape)], cwd=shape.dest_root,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode(errors="replace")
    delivered = sum(1 for name in os.listdir(dest) if name.endswith(".mo0"))
    left = sum(1 for path in sources if os.path.lexists(path))
    reports = collections.Counter(re.findall(r"!Error:\s+([^\n]*)", out))
    said = "; ".join(f"{n} x \"{text}\"" for text, n in reports.most_common()) or "nothing"
    print(f"one node with {entries} ^ files of 2 KiB across file systems, open-file limit {limit}: one run "
          f"delivered {delivered}, left {left} in the outbound (target: all delivered); reported: {said}", flush=True)
    if delivered + left < entries:
        print(f"  LOST: {entries - delivered - left} file(s) neither delivered nor left", flush=True)


def peak_kib(command, cwd):
    out = subprocess.run(["/usr/bin/time", "-v", *command], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1))


def memory_many(program, floor, shape, nodes, entries):
    """Peak resident memory of a run over many nodes and over one node with many
    ^ files, beside the floor's."""
    for label, build, target in ((f"{nodes} nodes with a packet of 2 KiB each", lambda: shape.build(nodes, 1, 0, 2 * KIB),
                                  "at most 20 MiB"),
                                 (f"one node with {entries} ^ files of 2 KiB", lambda: shape.build(1, 0, entries, 2 * KIB),
                                  "at most 24 MiB")):
        build()
        vantrope = peak_kib(vantrope_command(program, shape), shape.dest_root)
        build()
        floor_kib = peak_kib(floor_peer(floor, shape)(None)[0], shape.dest_root)
        print(f"{label} within one file system: peak resident memory {vantrope / 1024:.1f} MiB "
              f"(target {target}); the floor {floor_kib / 1024:.1f} MiB", flush=True)


def idle_outbound(shape, nodes):
    """Builds `nodes` idle nodes, each with its destination; returns no work."""
    shape.build(0, 0, 0, 0, empty_nodes=nodes)
    for node in range(1, nodes + 1):
        os.makedirs(shape.node_dest(node))
    return []


def shape_names(text):
    names = text.split(",")
    unknown = [name for name in names if name not in SHAPES]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown shape {', '.join(unknown)}; the shapes: {', '.join(SHAPES)}")
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small shapes, once each, not judged")
    parser.add_argument("--program", default="build-release/vantrope")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--shapes", type=shape_names, default=SHAPES,
                        help=f"the shapes to run, separated by commas (all: {','.join(SHAPES)})")
    parser.add_argument("--disk", default=os.environ.get("BENCH_DISK", "/var/tmp"),
                        help="a directory on disk for the scratch trees")
    parser.add_argument("--memory", default=os.environ.get("BENCH_MEMORY", "/dev/shm"),
                        help="a directory on another file system (a tmpfs)")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    global SETTLE_SECONDS
    SETTLE_SECONDS = 0 if args.quick else SETTLE_SECONDS
    repeat = 1 if args.quick else args.repeat
    large = 16 * MIB if args.quick else GIB
    memory_size = 64 * MIB if args.quick else 4 * GIB
    nodes, per_node = (20, 10) if args.quick else (100, 100)
    neighbour_size = 256 * MIB if args.quick else 3 * GIB
    point_nodes, points = (10, 17) if args.quick else (100, 17)
    idle = 200 if args.quick else 10000

    disk = tempfile.mkdtemp(prefix="vantrope-bench-", dir=args.disk)
    shm = tempfile.mkdtemp(prefix="vantrope-bench-", dir=args.memory)
    try:
        if os.stat(disk).st_dev == os.stat(shm).st_dev:
            sys.exit(f"{args.disk} and {args.memory} must lie on two file systems")
        if any(c.isspace() for c in disk + shm):
            sys.exit("the scratch directories must not hold blanks: vantrope.cfg separates its fields by them")
        across = Shape(f"{shm}/src", f"{disk}/dst")
        within = Shape(f"{disk}/src", f"{disk}/dst")
        floor = build_floor(disk)
        if "large" in args.shapes:
            compare(f"one {large // MIB} MiB packet across file systems, vs cp + sync + rm", "at most 1.11",
                    repeat, across, lambda: across.build(1, 1, 0, large), program, peer_copy)
        if "large-file" in args.shapes:
            compare(f"one {large // MIB} MiB ^ file across file systems, vs cp + sync + rm", "at most 1.11",
                    repeat, across, lambda: across.build(1, 0, 1, large), program, peer_copy)
        if "within" in args.shapes:
            compare(f"{nodes * per_node} files of 2 KiB for {nodes} nodes within one file system, vs mv",
                    "at most 1.5", repeat, within, lambda: within.build(nodes, 3, per_node - 3, 2 * KIB),
                    program, peer_move)
        if "across" in args.shapes:
            compare(f"{nodes * per_node} files of 2 KiB for {nodes} nodes across file systems, vs cp + sync + rm",
                    "at most 1.3", repeat, across, lambda: across.build(nodes, 3, per_node - 3, 2 * KIB),
                    program, peer_copy)
        if "neighbour" in args.shapes:
            compare(f"100 ^ files of 2 KiB across file systems beside {neighbour_size // MIB} MiB of another "
                    "process's unsynced data, vs cp + sync --data of those copies + rm", "at most 1.2", repeat,
                    across, lambda: across.build(1, 0, 100, 2 * KIB), program, peer_copy_sync_own,
                    Neighbour(disk, neighbour_size))
        if "points" in args.shapes:
            entries = point_nodes * (points + 1)
            packets = point_nodes * (points + 3)
            build = lambda: within.build_points(point_nodes, points, 2 * KIB)
            compare(f"{packets} packets of 2 KiB for {entries} nodes and points within one file system, "
                    "vs one mv", "at most 3", repeat, within, build, program, peer_move)
            entry_calls("the same, traced", program, within, build, entries)
        if "root-users" in args.shapes:
            hub_nodes = 50 if args.quick else 1000

            def build_hub(node_user):
                work = within.build(hub_nodes, 1, 3, 2 * KIB)
                own_tree(within, hub_nodes, TOSSER_USER, node_user)
                return work

            one_owner = lambda side: build_hub(lambda node: TOSSER_USER)
            command = vantrope_command(program, within)
            compare_runs(f"{hub_nodes} nodes with a packet and three ^ files of 2 KiB each in a tree of "
                         "one user's within one file system, as root vs as that user", "at most 1.3", repeat,
                         ("root", lambda: one_owner("root"), command, within.dest_root),
                         ("owner", lambda: one_owner("owner"), as_user(TOSSER_USER, command), within.dest_root))
            root_owner_calls("the same", program, within, one_owner, hub_nodes)
            # Each node's directory of its own account: the files are copied, as
            # no one identity may both take them and name them there.
            root_owner_calls("the nodes' directories owned by eight other accounts (copies, not renames)",
                             program, within,
                             lambda side: build_hub(lambda node: NODE_USERS[node % len(NODE_USERS)]
                                                    if side == "root" else TOSSER_USER), hub_nodes)
        if "hash-last" in args.shapes:
            hash_nodes = 200 if args.quick else 10000

            build_hash_last = lambda listed: build_together(within, hash_nodes, 0, 2 * KIB, hash_last=listed)
            command = vantrope_command(program, within)
            compare_runs(f"{hash_nodes} nodes with a packet of 2 KiB each within one file system, one # line in the "
                         "last node, vs none", "none", repeat,
                         ("with#", lambda: build_hash_last(True), command, within.dest_root),
                         ("without", lambda: build_hash_last(False), command, within.dest_root))
            compare("the same with the # line, vs one mv of the packets", "none", repeat, within, lambda: build_hash_last(True),
                    program, peer_move)
            compare("the same with the # line, vs the floor", "none", repeat, within, lambda: build_hash_last(True),
                    program, floor_peer(floor, within), direct=True)
            entry_calls("the same, traced", program, within, lambda: build_hash_last(True), hash_nodes)
            sync_calls(program, within, lambda: build_hash_last(True), hash_nodes)
        if "many-across" in args.shapes:
            many = 50 if args.quick else 1000
            build = lambda: across.build(many, 1, 0, 64 * KIB)
            label = f"{many} nodes with a packet of 64 KiB each across file systems"
            compare(f"{label}, vs cp + sync + rm", "at most 1.2", repeat, across, build, program, peer_copy)
            compare(f"{label}, vs the floor", "none", repeat, across, build, program, floor_peer(floor, across, True),
                    direct=True)
            sync_calls(program, across, build, many)
        if "many-within" in args.shapes:
            many = 200 if args.quick else 10000
            build = lambda: build_together(within, many, 0, 2 * KIB)
            label = f"{many} nodes with a packet of 2 KiB each within one file system"
            floor_and_mv(label, repeat, within, build, program, floor, many)
        if "caret-many" in args.shapes:
            entries = 500 if args.quick else 20000
            build = lambda: within.build(1, 0, entries, 2 * KIB)
            label = f"one node with {entries} ^ files of 2 KiB within one file system"
            floor_and_mv(label, repeat, within, build, program, floor, entries)
        if "descriptors" in args.shapes:
            descriptors(program, across, *((200, 128) if args.quick else (1500, 1024)))
        if "memory-many" in args.shapes:
            memory_many(program, floor, within, *((2000, 2000) if args.quick else (100000, 100000)))
        if "idle-many" in args.shapes:
            many = 2000 if args.quick else 100000
            idle_outbound(within, many)
            compare(f"{many} idle nodes, vs ls -f of the outbound", "at most 5", repeat, within, lambda: [], program,
                    lambda work: [["ls", "-f", f"{within.source_root}/out"]], direct=True)
        if "idle" in args.shapes:
            idle_nodes(program, within, idle)
        if "memory" in args.shapes:
            peak_memory(program, across, memory_size)
        if args.quick:
            print("(quick shapes: the figures show that the benchmark runs, not how fast Vantrope is)")
    finally:
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
