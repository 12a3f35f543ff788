#!/usr/bin/env python3
"""Many runs at once deliver every packet exactly once.

Four runs of the built program start at the same moment, over and over,
on an outbound whose nodes all hold a flag that a killed run left. Each
trial checks that every packet is delivered once: none lost, none twice,
no temporary file or claim left behind.

--volume local: the outbound and one directory per node on the scratch
directory's file system.
--volume exfat: the outbound and one destination that eleven nodes share on
an exFAT volume through FUSE (exfat-fuse), which makes no hard links and
has no exclusive rename. Skipped (status 77) where /dev/fuse, a loop
device or the tools are missing, or the volume cannot be mounted.

    concurrent_runs_test.py --program build/vantrope --volume local [--trials 30]
"""
import argparse
import collections
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

RUNS = 4
SKIPPED = 77


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def dead_pid():
    """The process id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def lay_out(root, nodes, packets, shared):
    """An outbound with `packets` packets for each node and a killed run's
    flag for each; the packets' texts, each once."""
    out = os.path.join(root, "Out")
    tosser = os.path.join(root, "Tosser")
    for directory in (out, tosser, os.path.join(root, "In")):
        os.makedirs(directory, exist_ok=True)
    texts = []
    lines = []
    stale = dead_pid()
    # In a shared destination one node's packets step through names that are
    # the next nodes' first choices: runs at once claim the same names.
    for node in range(1, nodes + 1):
        base = os.path.join(out, "00fa%04x" % node)
        for number, flavour in enumerate([".hut", ".dut", ".out"][:packets]):
            text = "packet %d.%d\n" % (node, number) * 50
            write(base + flavour, text)
            texts.append(text)
        write(base + ".bsy", "%d vantrope\n" % stale)
        with contextlib.suppress(OSError):
            os.chmod(base + ".bsy", 0o604)
        destination = os.path.join(root, "In") if shared else os.path.join(root, "In", "%04x" % node)
        os.makedirs(destination, exist_ok=True)
        lines.append("2:250/%d.0 %s\n" % (node, destination))
    write(os.path.join(root, "vantrope.cfg"), "".join(lines))
    return out, tosser, texts


def trial(program, root, nodes, packets, shared):
    """One trial: what went wrong, counted."""
    for name in os.listdir(root):
        path = os.path.join(root, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    out, tosser, texts = lay_out(root, nodes, packets, shared)
    runs = [subprocess.Popen([program, "2", out, tosser], cwd=root, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) for _ in range(RUNS)]
    for run in runs:
        run.wait()
    delivered = collections.Counter()
    left = []
    for directory, _, names in os.walk(os.path.join(root, "In")):
        for name in names:
            path = os.path.join(directory, name)
            if name.startswith("."):
                left.append(path)
            else:
                with open(path) as f:
                    delivered[f.read()] += 1
    waiting = collections.Counter()
    for name in os.listdir(out):
        if name.startswith("."):
            left.append(os.path.join(out, name))
        elif not name.endswith(".bsy"):
            with open(os.path.join(out, name)) as f:
                waiting[f.read()] += 1
    return {
        "lost": sum(1 for text in texts if delivered[text] == 0 and waiting[text] == 0),
        "twice": sum(count - 1 for count in delivered.values() if count > 1),
        "waiting": sum(waiting.values()),
        "left behind": len(left),
        "foreign": sum(count for text, count in delivered.items() if text not in texts),
    }


@contextlib.contextmanager
def exfat_volume(scratch):
    """An exFAT volume through FUSE, mounted in `scratch`; None where it cannot be had."""
    missing = [tool for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup") if shutil.which(tool) is None]
    if missing or not os.path.exists("/dev/fuse") or os.geteuid() != 0:
        print("skipped: needs root, /dev/fuse and exfat-fuse, exfatprogs (missing: %s)" % " ".join(missing) or "none")
        yield None
        return
    image = os.path.join(scratch, "volume.img")
    mount = os.path.join(scratch, "volume")
    os.makedirs(mount)
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mkfs.exfat", image], check=True, stdout=subprocess.DEVNULL)
    loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if loop.returncode != 0:
        print("skipped: no loop device: " + loop.stderr.strip())
        yield None
        return
    device = loop.stdout.strip()
    try:
        # Directories that only root may change: a destination must lie on a safe path.
        mounted = subprocess.run(["mount.exfat-fuse", "-o", "umask=022", device, mount], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            print("skipped: the exFAT volume cannot be mounted: " + mounted.stderr.strip())
            yield None
            return
        try:
            yield mount
        finally:
            subprocess.run(["umount", mount])
    finally:
        subprocess.run(["losetup", "-d", device])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--volume", choices=["local", "exfat"], required=True)
    parser.add_argument("--trials", type=int, default=30)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    totals = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="Vantrope-Runs-") as scratch:
        with contextlib.ExitStack() as stack:
            if args.volume == "local":
                root = os.path.join(scratch, "Root")
                nodes, packets, shared = 60, 1, False
            else:
                volume = stack.enter_context(exfat_volume(scratch))
                if volume is None:
                    return SKIPPED
                root = os.path.join(volume, "Root")
                # Fewer than 36 packets in all: no packet runs out of names.
                nodes, packets, shared = 11, 3, True
            os.makedirs(root)
            for done in range(args.trials):
                try:
                    figures = trial(program, root, nodes, packets, shared)
                except OSError as error:
                    print("the volume failed after %d trials: %s" % (done, error))
                    totals["trials with a fault"] += 1
                    break
                totals.update(figures)
                totals["trials with a fault"] += any(figures.values())
    print("%d trials of %d runs at once, %d nodes of %d packets each, %s:" %
          (args.trials, RUNS, nodes, packets, "one shared destination" if shared else "a directory per node"))
    for name in ("lost", "twice", "waiting", "left behind", "foreign", "trials with a fault"):
        print("  %s: %d" % (name, totals[name]))
    return 1 if totals["trials with a fault"] else 0


if __name__ == "__main__":
    sys.exit(main())
