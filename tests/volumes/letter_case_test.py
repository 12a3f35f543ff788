#!/usr/bin/env python3
"""One file under every spelling, on a volume that folds letter case itself.

exFAT through FUSE (exfat-fuse) takes a name in any letter case for the one
it holds, and hands each spelling an inode number of its own. The built
program runs once over an outbound on such a volume, with four nodes:

  - two nodes list one "#" bundle, as Bundle.su0 and as BUNDLE.SU0: each gets
    it whole, and it is emptied only after the second;
  - a "^" line and a "#" line each name a file in their node's own directory
    in other letter case: "Source and destination are the same file.", and
    the file and its line stay.

The console bytes between the banner and the footer are compared exactly.
Skipped (status 77) where /dev/fuse, a loop device or the tools are missing,
or the volume cannot be mounted.

    letter_case_test.py --program build/vantrope
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "identity"))
from concurrent_runs_test import exfat_volume, write  # noqa: E402
from identity_test import Program  # noqa: E402

SKIPPED = 77
FUSE_CACHE_SECONDS = 2


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def report(text, path):
    return "\n    !Error:  %s\n             tried: %s\a" % (text, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    program = Program(os.path.abspath(args.program))
    with tempfile.TemporaryDirectory(prefix="Vantrope-Case-") as scratch:
        with exfat_volume(scratch) as volume:
            if volume is None:
                return SKIPPED
            root = os.path.join(volume, "Root")
            for directory in ("Out", "Tosser", "Files", "In1", "In2", "In3", "In4"):
                os.makedirs(os.path.join(root, directory))
            write(os.path.join(root, "Files", "Bundle.su0"), "bundle")
            write(os.path.join(root, "In3", "News.zip"), "news 3")
            write(os.path.join(root, "In4", "News.zip"), "news 4")
            lines = {
                "00fa001b.flo": "#%s/Files/Bundle.su0\n" % root,
                "00fa001c.flo": "#%s/FILES/BUNDLE.SU0\n" % root,
                "00fa001d.flo": "^%s/IN3/NEWS.ZIP\n" % root,
                "00fa001e.flo": "#%s/In4/NEWS.ZIP\n" % root,
            }
            for name, line in lines.items():
                write(os.path.join(root, "Out", name), line)
            config = "".join("2:250/%d.0 %s/In%d\n" % (27 + i, root, i + 1) for i in range(4))
            write(os.path.join(scratch, "vantrope.cfg"), config)
            status, console = program.run(scratch, ["2", os.path.join(root, "Out"), os.path.join(root, "Tosser")])
            # Paths from the configuration are shown in lower case.
            shown = root.lower()
            wanted_console = ("\n    2:250/27.0 is free...  \n    2:250/28.0 is free...  "
                              "\n    2:250/29.0 is free...  " +
                              report("Source and destination are the same file.", shown + "/in3\\NEWS.ZIP") +
                              "\n    2:250/30.0 is free...  " +
                              report("Source and destination are the same file.", shown + "/in4\\NEWS.ZIP"))
            wanted = {
                # Two reports: a failure is told by the status.
                "status": 2,
                "console": wanted_console,
                "In1/Bundle.su0": "bundle",
                "In2/BUNDLE.SU0": "bundle",
                "Files/Bundle.su0": "",
                "In3/News.zip": "news 3",
                "In4/News.zip": "news 4",
                "Out/00fa001d.flo": lines["00fa001d.flo"],
                "Out/00fa001e.flo": lines["00fa001e.flo"],
            }
            # Each spelling is an inode of its own to the kernel, which keeps
            # what it last saw of one (size, bytes) for up to a second after
            # the file changed through another.
            time.sleep(FUSE_CACHE_SECONDS)
            found = {"status": status, "console": console}
            for name in wanted:
                if "/" in name:
                    found[name] = read(os.path.join(root, name))
            problems = [(name, wanted[name], found[name]) for name in wanted if found[name] != wanted[name]]
            for name, expected, got in problems:
                print("%s: expected %r, found %r" % (name, expected, got))
            if not problems:
                print("one file under every spelling on exFAT through FUSE: every case holds")
            return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
