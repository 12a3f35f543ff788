"""What the tests beside real peers share: running Vantrope, stopping it at a
system call, and looking at the directories it works on.

The tests in tests/<peer>/ import it from the directory above them.
"""
import argparse
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77


def skip_unless_installed(tools, hint):
    """Exit 77 (skipped) when one of the tools is not on the PATH."""
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed ({hint})")
            sys.exit(SKIPPED)


def package_test_arguments(description):
    """The command line of a test beside a Debian package that it fetches:
    --program, --cache (where the unpacked package is kept) and --keep."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    parser.add_argument("--cache", default="build/peers", help="where the unpacked package is kept between runs")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directories")
    return parser.parse_args()


def unpack_package(cache, package, unpacked):
    """Fetches a Debian package with apt-get download and unpacks it into
    unpacked (below cache), without installing it; exits 77 (skipped) when it
    cannot be fetched."""
    os.makedirs(cache, exist_ok=True)
    download = tempfile.mkdtemp(dir=cache)
    try:
        result = subprocess.run(["apt-get", "download", package], cwd=download, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        archives = glob.glob(f"{download}/{package}_*.deb")
        if result.returncode != 0 or not archives:
            print(f"skipped: apt-get download {package} failed:\n{result.stdout}")
            sys.exit(SKIPPED)
        shutil.rmtree(unpacked, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", archives[0], unpacked], check=True)
    finally:
        shutil.rmtree(download, ignore_errors=True)


def files_below(root):
    """Every file below root, as paths relative to it, sorted."""
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_if_there(path):
    """The file's bytes, or None when it cannot be read."""
    try:
        return read(path)
    except OSError:
        return None


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def digest(content):
    return hashlib.sha256(content).hexdigest()[:16]


def snapshot(directory, keep=lambda name: True):
    """The files of a directory that keep() accepts: name -> bytes."""
    found = {}
    if os.path.isdir(directory):
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isfile(path) and keep(name):
                found[name] = read(path)
    return found


def write_config(home, lines):
    """vantrope.cfg in home: one "<address> <destination> [flag]" line per node."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "vantrope.cfg"), "w") as f:
        f.write("".join(line + "\n" for line in lines))


def free_line(address):
    return f"\n    {address} is free...  "


def busy_line(address):
    return f"\n    {address} is busy...  "


def error_report(text, tried, reason=None):
    shown = f"\n    !Error:  {text}\n             tried: {tried}\a"
    return shown + (f"\n             reason: {reason}" if reason else "")


def expected_status(console):
    """A run's exit status by what it reported: 2 when anything but a file
    still being written was, else 0."""
    reports = re.findall(r"!Error:  ([^\n]*)", console)
    return 2 if any(report != "Sourcefile in use." for report in reports) else 0


def node_part(console, address):
    """What a run wrote about one node: its line, up to the next node's line or the footer."""
    match = re.search(r"\n    " + re.escape(address) + r" is (free|busy)\.\.\.  .*?(?=\n    \d|\n\n|$)", console, re.S)
    return match.group(0) if match else None


def run_vantrope(program, home, zone, outbound, tosser, timeout=60):
    """One run from home, where its vantrope.cfg is: (exit status, console as text)."""
    result = subprocess.run([program, str(zone), outbound, tosser], cwd=home, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=timeout)
    return result.returncode, result.stdout.decode("cp437")


def process_state(pid):
    """The state letter of a process (R, S, T, t, Z, ...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def wait_for(condition, timeout, what, step=0.05):
    """Wait until condition() holds; fail the test with what when it does not in time."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(step)


class StoppedRun:
    """A run of a program under strace, stopped with SIGSTOP at a chosen system
    call (strace -e inject=CALLS:signal=SIGSTOP:when=WHEN) and resumed later.
    With when="1+" it stops at every such call, so that it can be let on one
    step at a time; with a path, only the calls on that file are counted."""

    def __init__(self, command, cwd, calls, when="1", path=None, stdin=None, delay=None):
        only = ["-P", path] if path else []  # only the calls on this file count
        # With a delay, each of the calls waits that long instead: a slow run, never stopped.
        inject = f"{calls}:delay_enter={int(delay * 1e6)}" if delay else f"{calls}:signal=SIGSTOP:when={when}"
        # A file, not a pipe: a program that is not read from must never wait for its reader.
        self.output = tempfile.TemporaryFile()
        self.strace = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", *only, "-e", f"trace={calls}",
             "-e", f"inject={inject}", *command],
            cwd=cwd, stdin=stdin, stdout=self.output, stderr=subprocess.STDOUT)
        self.pid = None
        self.stopped_at = None
        self.delay = delay

    def wait_until_stopped(self, timeout=30):
        def stopped():
            if self.strace.poll() is not None:
                raise RuntimeError("the traced program ended before its stop:\n" + self.console())
            found = children(self.strace.pid)
            self.pid = found[0] if found else None
            return self.pid is not None and process_state(self.pid) in ("T", "t")
        # A traced call stops the program for a moment too: the injected stop
        # is the one that lasts.
        def stays_stopped():
            if not stopped():
                return False
            for _ in range(10):
                time.sleep(0.05)
                if not stopped():
                    return False
            return True
        wait_for(stays_stopped, timeout, "the traced program's stop")
        self.stopped_at = time.monotonic()

    def step(self, pause=0.3):
        """Let it go on to its next stop (or its end)."""
        try:
            os.kill(self.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        time.sleep(pause)

    def running(self):
        return self.strace.poll() is None

    def finish(self, timeout=120):
        """Let it run to its end: (exit status, console as text)."""
        deadline = time.monotonic() + timeout
        # A slowed run is never stopped; a signal would only start its delay anew.
        while self.running() and time.monotonic() < deadline:
            if self.delay:
                time.sleep(0.1)
            else:
                self.step(0.02)
        self.strace.wait(timeout=10)
        return self.strace.returncode, self.console()

    def console(self):
        self.output.seek(0)
        return self.output.read().decode("cp437")

    def kill(self):
        if self.running():
            for pid in children(self.strace.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.strace.kill()
            self.strace.wait()


class Problems(list):
    """The faults a test found; each is printed as it is found."""

    def check(self, condition, text):
        if not condition:
            print("FAIL", text, flush=True)
            self.append(text)
        return condition

    def finish(self, success):
        print(success if not self else f"{len(self)} problem(s)")
        sys.exit(1 if self else 0)
