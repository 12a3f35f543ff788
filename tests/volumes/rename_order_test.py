#!/usr/bin/env python3
"""A packet is renamed into its destination only where the volume puts a
rename on disk whole, and costs no sync of its own there.

On each volume (a loop device over an image in /dev/shm, in a mount
namespace of its own) one node has a packet alone and the next a "#" file:
emptying that file needs the outbound synced, which puts the packet's
removal on disk. Where the volume's journal commits a rename whole (ext4
with a journal, xfs, btrfs), that one sync puts the packet's new name on
disk too, and its directory gets no sync of its own. Without a journal
(ext4 made without one, ext2) the kernel may write the outbound at any
moment: the packet is linked into its destination, that directory synced,
and then its outbound name removed and the outbound synced while the
packet is still held open. The order is read from a
trace of the built program's syncs. Skipped (status 77) where root, strace,
a loop device or the file system's tools are missing.

    rename_order_test.py --program build/vantrope
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
# The volume, how it is made, and whether the lone packet's directory is
# synced before the outbound.
VOLUMES = [
    ("ext4 with a journal", ["mkfs.ext4", "-q", "-F"], "ext4", False),
    ("ext4 without a journal", ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"], "ext4", True),
    ("ext2", ["mkfs.ext2", "-q", "-F"], "ext2", True),
    ("xfs", ["mkfs.xfs", "-q", "-f"], "xfs", False),
    ("btrfs", ["mkfs.btrfs", "-q", "-f"], "btrfs", False),
]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def synced_directories(program, root):
    """The directories the run syncs, in order, below `root`."""
    write(f"{root}/files/news.zip", "news\n")
    write(f"{root}/out/00fa001a.hut", "packet\n")
    write(f"{root}/out/00fa001b.flo", f"#{root}/files/news.zip\n")
    os.makedirs(f"{root}/tosser")
    for node in ("in26", "in27"):
        os.makedirs(f"{root}/{node}")
    write(f"{root}/vantrope.cfg", f"2:250/26.0 {root}/in26\n2:250/27.0 {root}/in27\n")
    trace = f"{root}.trace"
    # A sanitizer's leak check cannot run under a tracer.
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync", program, "2",
                    f"{root}/out", f"{root}/tosser"], cwd=root, env=environment, stdout=subprocess.DEVNULL, check=True)
    with open(trace) as f:
        synced = re.findall(r"fsync\(\d+<([^>]*)>\)", f.read())
    if not os.path.exists(f"{root}/in26/00fa001a.pkt") or open(f"{root}/files/news.zip").read():
        sys.exit(f"the run did not deliver: {sorted(os.listdir(root))}")
    return [path.removeprefix(root + "/") for path in synced if os.path.isdir(path)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if os.geteuid() != 0 or shutil.which("strace") is None or not os.path.exists("/dev/loop-control"):
        print("skipped: needs root, strace and loop devices")
        return SKIPPED
    if os.environ.get("VANTROPE_RENAME_ORDER_NAMESPACE") != "1":
        environment = dict(os.environ, VANTROPE_RENAME_ORDER_NAMESPACE="1")
        return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env=environment).returncode
    scratch = tempfile.mkdtemp(prefix="vantrope-rename-order-", dir="/dev/shm")
    failures = []
    tried = 0
    try:
        for name, mkfs, kind, destination_first in VOLUMES:
            if shutil.which(mkfs[0]) is None:
                print(f"{name}: skipped, no {mkfs[0]}")
                continue
            image = f"{scratch}/volume.img"
            point = f"{scratch}/mounted"
            with open(image, "wb") as f:
                f.truncate(320 << 20)
            os.makedirs(point, exist_ok=True)
            made = subprocess.run(mkfs + [image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made.returncode != 0 or subprocess.run(["mount", "-t", kind, "-o", "loop", image, point]).returncode:
                print(f"{name}: skipped, cannot be made or mounted")
                continue
            try:
                synced = synced_directories(program, f"{point}/fido")
            finally:
                subprocess.run(["umount", point], check=True)
                os.remove(image)
            tried += 1
            # The first sync puts the run's flag file on disk, before any copy.
            expected = ["out"] + (["in26", "out", "in27", "out"] if destination_first else ["in27", "out"])
            print(f"{name}: directories synced {synced}")
            if synced != expected:
                failures.append(f"{name}: synced {synced}, not {expected}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    if tried == 0:
        return SKIPPED
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
