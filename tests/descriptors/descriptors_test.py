#!/usr/bin/env python3
"""Every file in the outbound, in its zone and point directories and in the
nodes' destinations is worked on through the directory the run opened once,
never by a path looked up again: the built program runs under strace over a
hub's outbound (a node, a point, another zone; packets, flow files, a "#"
and a "^" line, a leftover of a killed run) with its paths written in other
letter case, as sysops write them, and every system call that names a path is
read. A call that names a file inside one of those directories by a path (an
absolute one, or one from the working directory) fails the test: the only
steps by path there are the walk that judges a directory and its one opening,
the volume's facts (statfs) and the watch on the directory.

Skipped (status 77) without strace."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# A file's name in those directories, as the run makes and takes them: mail,
# flags, and its own temporaries and ledgers.
FILE_NAME = re.compile(r"(\.(pkt|hut|out|cut|flo|hlo|clo|dlo|bsy|tmp|tko)|\.vantrope-[^/]*)$", re.I)
# The argument that is a path: a quoted string, after AT_FDCWD or first.
PATH_ARGUMENT = re.compile(r'^(\w+)\((?:AT_FDCWD, )?"([^"]*)"')


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def seed(root):
    out = os.path.join(root, "Outbound")
    write(os.path.join(out, "00fa001b.hut"), b"27's packet\n")
    write(os.path.join(out, "00fa001b.flo"), b"#%s/Files/News.zip\n^%s/Files/Info.txt\n" % (root.encode(), root.encode()))
    write(os.path.join(out, "00fa001b.pnt", "0000000c.out"), b"27.12's packet\n")
    write(os.path.join(out, "00fa001b.pnt", "0000000c.flo"), b"^%s/Files/Point.zip\n" % root.encode())
    write(os.path.join(out + ".015", "012300af.out"), b"21:291/175's packet\n")
    write(os.path.join(out, ".vantrope-999999-0000000000000001.tmp"), b"a killed run's\n")
    for name in ("News.zip", "Info.txt", "Point.zip"):
        write(os.path.join(root, "Files", name), name.encode())
    nodes = {"2:250/27.0": "Nodes/250-27", "2:250/27.12": "Nodes/250-27.12", "21:291/175.0": "Nodes/21-291-175"}
    for directory in nodes.values():
        os.makedirs(os.path.join(root, directory))
    write(os.path.join(root, "Nodes/250-27", ".vantrope-999999-0000000000000002.tmp"), b"a killed run's\n")
    # Written in another letter case: the run finds each directory once.
    config = "".join(f"{address} {root}/{directory.upper()}\n" for address, directory in nodes.items())
    write(os.path.join(root, "vantrope.cfg"), config.encode())
    return [out, out + ".015", os.path.join(out, "00fa001b.pnt")] + [os.path.join(root, d) for d in nodes.values()]


def steps_by_path(trace_text, root, directories):
    """The calls that name a file in one of the directories by a path."""
    real = [os.path.realpath(d) for d in directories]
    found = []
    for line in trace_text.splitlines():
        line = re.sub(r"^\d+\s+", "", line)
        match = PATH_ARGUMENT.match(line)
        if not match:
            continue
        call, path = match.groups()
        absolute = os.path.normpath(path if path.startswith("/") else os.path.join(root, path))
        parent, name = os.path.split(absolute)
        if FILE_NAME.search(name) and any(parent.lower() == d.lower() for d in real):
            found.append(line[:160])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    program = os.path.realpath(parser.parse_args().program)
    if shutil.which("strace") is None:
        print("skipped: strace is missing")
        return 77
    with tempfile.TemporaryDirectory(prefix="Vantrope-Descriptors-") as root:
        root = os.path.realpath(root)
        directories = seed(root)
        trace = os.path.join(root, "trace")
        # The leak check of a sanitized build cannot run under ptrace.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        run = subprocess.run(["strace", "-f", "-qq", "-o", trace, program, "2",
                              os.path.join(root, "OUTBOUND"), os.path.join(root, "TOSSER")],
                             cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        with open(trace) as f:
            trace_text = f.read()
        problems = []
        if run.returncode != 0:
            problems.append(f"exit status {run.returncode}: {run.stdout!r}")
        for path, wanted in ((f"{root}/Nodes/250-27/00fa001b.pkt", b"27's packet\n"),
                             (f"{root}/Nodes/250-27/News.zip", b"News.zip"),
                             (f"{root}/Nodes/250-27.12/0000000c.pkt", b"27.12's packet\n"),
                             (f"{root}/Nodes/21-291-175/012300af.pkt", b"21:291/175's packet\n")):
            try:
                with open(path, "rb") as f:
                    got = f.read()
            except OSError:
                got = None
            if got != wanted:
                problems.append(f"{path}: {got!r}, not {wanted!r}")
        for line in steps_by_path(trace_text, root, directories):
            problems.append(f"a file named by its path: {line}")
        for problem in problems:
            print(problem)
        if not problems:
            print("every file in the outbound and the destinations worked on through its directory")
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
