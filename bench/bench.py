#!/usr/bin/env python3
"""Vantrope side by side with the shell's own tools, on the shapes of mail a
sysop's outbound holds. Every figure is a ratio of times measured in the same
run (min, median and max over the repetitions), never an absolute time.

    bench/bench.py [--quick] [--program build-release/vantrope] [--repeat N]

--quick runs small shapes once each, to show that the benchmark works; its
times are not judged. The program should be an optimized build.
"""
import argparse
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

    def node_dest(self, node):
        return f"{self.dest_root}/in/{node}"

    def base(self, node):
        return f"{self.source_root}/out/00fa{node:04x}"

    def build(self, nodes, packets_per_node, listed_per_node, size, prefix="^", empty_nodes=0):
        """Returns a list of (sources, destination) per node for the peer commands."""
        self.reset()
        config = []
        work = []
        for node in range(1, nodes + 1):
            dest = self.node_dest(node)
            os.makedirs(dest)
            config.append(f"2:250/{node}.0 {dest}\n")
            sources = []
            for flavour in (".hut", ".dut", ".out")[:packets_per_node]:
                write_file(self.base(node) + flavour, size)
                sources.append(self.base(node) + flavour)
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
        with open(f"{self.dest_root}/vantrope.cfg", "w") as f:
            f.write("".join(config))
        return work


def timed(command, cwd=None):
    # Let the disk settle: what an earlier step wrote or deleted is not this step's cost.
    subprocess.run(["sync"], check=True)
    time.sleep(SETTLE_SECONDS)
    start = time.monotonic()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def run_vantrope(program, shape):
    return timed([program, "2", f"{shape.source_root}/out", f"{shape.source_root}/tosser"], cwd=shape.dest_root)


def peer_copy(work):
    """cp of every node's files, one sync, then rm of the sources."""
    return ([["cp", "--", *s, f"{d}/"] for s, d in work] + [["sync"]] +
            [["rm", "-f", "--", *s] for s, d in work])


def peer_move(work):
    """One mv of every node's files into its directory."""
    return [["mv", "--", *s, f"{d}/"] for s, d in work]


def shell_script(path, commands):
    """Writes commands (argument lists) as a shell script that stops at the first
    failure; every word is quoted, whatever a path holds."""
    with open(path, "w") as f:
        f.write("set -e\n" + "".join(shlex.join(command) + "\n" for command in commands))


def compare(label, target, repeat, shape, build, program, peer):
    """Times Vantrope and the peer commands on fresh copies of one shape, in
    turns (the peer first every other time, so neither always follows the
    other's clean-up), and prints the ratios of their times."""
    ratios = []
    for run in range(repeat):
        times = {}
        for side in (("vantrope", "peer") if run % 2 == 0 else ("peer", "vantrope")):
            work = build()
            if side == "vantrope":
                times[side] = run_vantrope(program, shape)
            else:
                script = f"{shape.dest_root}/peer.sh"
                shell_script(script, peer(work))
                times[side] = timed(["sh", script])
        ratios.append(times["vantrope"] / times["peer"])
    line = (f"{label}: vantrope/peer time {min(ratios):.2f} min, {statistics.median(ratios):.2f} median, "
            f"{max(ratios):.2f} max ({repeat} runs; target {target})")
    print(line, flush=True)


def idle_nodes(program, shape, nodes):
    """System calls per configured node with nothing waiting, and directory listings."""
    shape.build(0, 0, 0, 0, empty_nodes=nodes)
    for node in range(1, nodes + 1):
        os.makedirs(shape.node_dest(node))
    trace = f"{shape.dest_root}/strace.out"
    subprocess.run(["strace", "-f", "-qq", "-o", trace, program, "2", f"{shape.source_root}/out",
                    f"{shape.source_root}/tosser"], cwd=shape.dest_root, check=True, stdout=subprocess.DEVNULL)
    calls = 0
    listed = {}
    with open(trace) as f:
        for line in f:
            calls += 1
            m = re.search(r'openat\(AT_FDCWD, "([^"]*)", [^)]*O_DIRECTORY', line)
            if m and "= -1" not in line:
                listed[m.group(1)] = listed.get(m.group(1), 0) + 1
    # One run with an empty configuration costs the same fixed calls.
    empty = tempfile.mkdtemp(dir=shape.dest_root)
    open(f"{empty}/vantrope.cfg", "w").close()
    fixed_trace = f"{empty}/strace.out"
    subprocess.run(["strace", "-f", "-qq", "-o", fixed_trace, program, "2", "o", "t"], cwd=empty,
                   stdout=subprocess.DEVNULL)
    with open(fixed_trace) as f:
        fixed = sum(1 for _ in f)
    per_node = (calls - fixed) / nodes
    most = max(listed.values()) if listed else 0
    line = (f"{nodes} idle nodes: {per_node:.1f} system calls per node ({calls} in all, {fixed} fixed); "
            f"{len(listed)} directories listed, each at most {most} time(s)")
    print(line, flush=True)


def peak_memory(program, shape, size):
    shape.build(1, 1, 0, size)
    out = subprocess.run(["/usr/bin/time", "-v", program, "2", f"{shape.source_root}/out",
                          f"{shape.source_root}/tosser"], cwd=shape.dest_root, check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1))
    line = f"moving a {size // MIB} MiB packet: peak resident memory {kib / 1024:.1f} MiB (target below 10 MiB)"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small shapes, once each, not judged")
    parser.add_argument("--program", default="build-release/vantrope")
    parser.add_argument("--repeat", type=int, default=5)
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
    idle = 200 if args.quick else 10000

    disk = tempfile.mkdtemp(prefix="vantrope-bench-", dir=args.disk)
    shm = tempfile.mkdtemp(prefix="vantrope-bench-", dir=args.memory)
    try:
        if os.stat(disk).st_dev == os.stat(shm).st_dev:
            sys.exit(f"{args.disk} and {args.memory} must lie on two file systems")
        across = Shape(f"{shm}/src", f"{disk}/dst")
        within = Shape(f"{disk}/src", f"{disk}/dst")
        compare(f"one {large // MIB} MiB packet across file systems, vs cp + sync + rm", "at most 1.11",
                repeat, across, lambda: across.build(1, 1, 0, large), program, peer_copy)
        compare(f"one {large // MIB} MiB ^ file across file systems, vs cp + sync + rm", "at most 1.11",
                repeat, across, lambda: across.build(1, 0, 1, large), program, peer_copy)
        compare(f"{nodes * per_node} files of 2 KiB for {nodes} nodes within one file system, vs mv",
                "at most 1.5", repeat, within, lambda: within.build(nodes, 3, per_node - 3, 2 * KIB), program,
                peer_move)
        compare(f"{nodes * per_node} files of 2 KiB for {nodes} nodes across file systems, vs cp + sync + rm",
                "at most 1.3", repeat, across, lambda: across.build(nodes, 3, per_node - 3, 2 * KIB), program,
                peer_copy)
        idle_nodes(program, within, idle)
        peak_memory(program, across, memory_size)
        if args.quick:
            print("(quick shapes: the figures show that the benchmark runs, not how fast Vantrope is)")
    finally:
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
