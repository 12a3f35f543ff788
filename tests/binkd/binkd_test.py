#!/usr/bin/env python3
"""Vantrope beside a real mailer.

Two binkd instances on 127.0.0.1, with ports and configurations of the
test's own: a hub, whose outbound Vantrope works on, and the node 2:250/27,
whose directory (Vantrope's destination for it) is the hub's outbound
filebox for it, so the hub's binkd sends what Vantrope delivered. A second
node, 2:250/28, has no mailer and only a directory. In turn:

- While the hub's binkd holds a session with 2:250/27, Vantrope says that
  node is busy and touches nothing of it; 2:250/28 is moved all the same.
- A flag left by a killed binkd is never removed: the node stays busy until
  the sysop removes the flag.
- While Vantrope holds the node's flag (its copy slowed by strace), a poll of
  the node and a call from the node are refused as busy, and the poll
  request that binkd leaves (an empty .dlo) stays in place.
- With kill-old-bsy set to 30 seconds, a copy that holds the flag for longer
  keeps it: Vantrope refreshes its flag while it holds it.
- At the end every file that waited for 2:250/27 has reached the node's
  inbound, byte for byte, exactly once.

    tests/binkd/binkd_test.py --program build/vantrope

Exit status 77 (skipped) when binkd or strace is not installed. It runs for
about a minute and a half: the slowed copy must outlast binkd's age for old flags.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402

HUB, NODE, OTHER = "2:250/1.0", "2:250/27.0", "2:250/28.0"
BASE, OTHER_BASE = "00fa001b", "00fa001c"
PASSWORD = "secret"
# binkd's bandwidth limit that keeps a session with a 1 MB file open for
# about five seconds.
SLOW = "-bw 200k"
# binkd takes a flag older than this for a stale one, in seconds. A copy made
# to take longer than that shows whether Vantrope keeps its flag fresh.
KILL_OLD_BSY = 30
# Each call that copies a block of the slow file waits this long: 12 blocks,
# a copy of about a minute.
SLOW_CALL_SECONDS = 5
# The calls that copy a file's bytes; Vantrope is stopped at the first.
COPY_CALLS = "copy_file_range,sendfile"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Binkd:
    """One binkd: its configuration, its server, its polls and its log."""

    def __init__(self, root, name, address, outbound, inbound, port, links):
        self.root, self.name, self.port = root, name, port
        self.log = f"{root}/{name}.log"
        self.server = None
        os.makedirs(inbound, exist_ok=True)
        os.makedirs(outbound, exist_ok=True)
        self.settings = (f"domain fidonet {outbound} 2\naddress {address}@fidonet\nsysname {name}\nsysop Sysop\n"
                         f"location Test\nnodeinfo 115200,TCP,BINKP\niport {port}\nlog {self.log}\nloglevel 6\n"
                         f"conlog 0\npercents\ninbound {inbound}\ninbound-nonsecure {inbound}\n"
                         f"temp-inbound {inbound}/partial\npid-file {root}/{name}.pid\n")
        os.makedirs(f"{inbound}/partial", exist_ok=True)
        self.links = links

    def config(self, extra="", slow=False):
        """A configuration file: the settings, extra lines, and the links (slow: with a bandwidth limit)."""
        path = f"{self.root}/{self.name}{'-slow' if slow else ''}{'-kill' if extra else ''}.cfg"
        links = "".join(f"node {address}@fidonet {SLOW + ' ' if slow else ''}{rest}\n"
                        for address, rest in self.links)
        with open(path, "w") as f:
            f.write(self.settings + extra + links)
        return path

    def serve(self):
        self.server = subprocess.Popen(["binkd", "-s", self.config()], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.STDOUT, start_new_session=True)

        def listening():
            if self.server.poll() is not None:
                raise RuntimeError(f"{self.name}'s binkd ended: {self.log_text()}")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        peers.wait_for(listening, 20, f"{self.name}'s binkd to listen")

    def poll(self, address, extra="", slow=False, wait=True):
        """binkd -p -P: call address once and quit. Returns the process."""
        process = subprocess.Popen(["binkd", "-p", "-P", address, self.config(extra, slow)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True)
        if wait:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                print(f"binkd's poll of {address} did not end within a minute: killed")
        return process

    def make_poll(self, address):
        """binkd -n -P: write a poll request for address, and call no one (it ends with status 1)."""
        subprocess.run(["binkd", "-n", "-P", address, self.config()], stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, timeout=30)

    def log_text(self):
        return open(self.log, errors="replace").read() if os.path.exists(self.log) else ""

    def stop(self):
        if self.server and self.server.poll() is None:
            os.killpg(self.server.pid, signal.SIGTERM)
            self.server.wait(timeout=20)


class Mail:
    """What waits in the hub's outbound, and the bytes every file must reach 2:250/27 with."""

    def __init__(self, root, outbound):
        self.root, self.outbound = root, outbound
        self.expected = []  # contents that must reach the node
        self.number = 0

    def content(self, size):
        self.number += 1
        return f"file {self.number}\n".encode() + os.urandom(size)

    def packet(self, base, flavour, size=2000, expected=True):
        body = self.content(size)
        with open(f"{self.outbound}/{base}.{flavour}ut", "ab") as f:
            f.write(body)
        if expected:
            self.expected.append(body)

    def listed(self, base, flavour, prefix, name, size, expected=True):
        """A file in the outbound listed in a flow file."""
        body = self.content(size)
        path = f"{self.root}/files/{name}"
        peers.write(path, body)
        with open(f"{self.outbound}/{base}.{flavour}lo", "a") as f:
            f.write(f"{prefix}{path}\n")
        if expected:
            self.expected.append(body)


def node_files(outbound, base):
    """A node's files in the outbound (not the flags that mailers raise and lower)."""
    return peers.snapshot(outbound, lambda name: name.startswith(base) and not name.endswith(("sy", ".try")))


def received(inbound):
    """The files that a binkd received whole: contents, in order of name."""
    return [peers.read(f"{inbound}/{name}") for name in sorted(os.listdir(inbound))
            if os.path.isfile(f"{inbound}/{name}") and not name.endswith((".hr", ".dt"))]


def flag_text(path):
    try:
        return peers.read(path)
    except FileNotFoundError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    peers.skip_unless_installed(["binkd", "strace"], "apt-get install binkd strace")

    problems = peers.Problems()
    root = tempfile.mkdtemp(prefix="vantrope-binkd-")
    hub = node = None
    stopped = None
    try:
        outbound, home = f"{root}/hub/out", f"{root}/home"
        box, other_box = f"{root}/boxes/n27", f"{root}/boxes/n28"
        for d in (box, other_box, home):
            os.makedirs(d)
        hub_port, node_port = free_port(), free_port()
        hub = Binkd(f"{root}/hub", "hub", HUB, outbound, f"{root}/hub/in", hub_port,
                    [(NODE, f"127.0.0.1:{node_port} {PASSWORD} - {box}")])
        node = Binkd(f"{root}/node", "node", NODE, f"{root}/node/out", f"{root}/node/in", node_port,
                     [(HUB, f"127.0.0.1:{hub_port} {PASSWORD}")])
        node_inbound = f"{root}/node/in"
        flag = f"{outbound}/{BASE}.bsy"
        peers.write_config(home, [f"{NODE} {box}", f"{OTHER} {other_box}"])
        mail = Mail(root, outbound)

        def vantrope():
            status, console = peers.run_vantrope(program, home, 2, outbound, outbound)
            problems.check(status == 0, f"vantrope ended with status {status}")
            return console

        hub.serve()
        node.serve()

        print("== a run delivers into the node's filebox; binkd sends it on, slowly", flush=True)
        mail.packet(BASE, "h")
        mail.listed(BASE, "f", "^", "first.zip", 1_000_000)
        mail.listed(BASE, "f", "^", "second.bin", 30_000)
        console = vantrope()
        problems.check("!Error" not in console and peers.free_line(NODE) in console, "the first run failed")
        session = hub.poll(NODE, slow=True, wait=False)
        peers.wait_for(lambda: os.path.exists(flag), 20, "binkd's flag for the session")
        binkd_flag = flag_text(flag)
        print(f"binkd's flag during its session: {binkd_flag!r}")

        print("== while binkd holds a session with the node, the node is busy and nothing of it is touched")
        mail.packet(BASE, "h")
        mail.packet(BASE, "o")
        mail.listed(BASE, "f", "^", "third.bin", 50_000)
        mail.listed(BASE, "h", "^", "fourth.bin", 60_000)
        mail.packet(OTHER_BASE, "o", expected=False)
        waiting, in_box = node_files(outbound, BASE), peers.snapshot(box)
        console = vantrope()
        problems.check(session.poll() is None, "binkd's session ended before the busy run was over")
        problems.check(peers.busy_line(NODE) in console, f"no busy line for {NODE} during binkd's session")
        problems.check(peers.free_line(OTHER) in console, f"no free line for {OTHER}")
        problems.check(node_files(outbound, BASE) == waiting, "the busy node's outbound files were changed")
        problems.check(set(peers.snapshot(box)) <= set(in_box), "something was delivered to the busy node")
        problems.check(flag_text(flag) == binkd_flag, "binkd's flag was changed")
        problems.check(sorted(os.listdir(other_box)) == [f"{OTHER_BASE}.pkt"], f"{OTHER}'s packet was not moved")

        print("== a flag left by a killed binkd is never removed")
        os.killpg(session.pid, signal.SIGKILL)
        session.wait()
        # It leaves its .bsy and the .csy of its call.
        left = peers.snapshot(outbound, lambda name: name.startswith(BASE) and name.endswith("sy"))
        problems.check(f"{BASE}.bsy" in left, "the killed binkd left no flag")
        print(f"the flags that the killed binkd left: {left!r}")
        for _ in range(2):
            console = vantrope()
            problems.check(peers.busy_line(NODE) in console, f"{NODE} is not busy under a killed binkd's flag")
        problems.check(peers.snapshot(outbound, lambda name: name in left) == left,
                       "Vantrope removed or changed a killed binkd's flag")
        # What the sysop does, as the README says: remove them by hand.
        for name in left:
            os.unlink(f"{outbound}/{name}")

        print("== while Vantrope holds the node's flag (its copy slowed to about a minute)")
        mail.listed(BASE, "f", "#", "slow.bin", 12 * 1024 * 1024)
        stopped = peers.StoppedRun([program, "2", outbound, outbound], home, COPY_CALLS, delay=SLOW_CALL_SECONDS)
        started = time.monotonic()
        peers.wait_for(lambda: any(name.startswith(".vantrope-") for name in os.listdir(box)), 30,
                       "Vantrope's copy into the filebox")
        stopped.pid = (peers.children(stopped.strace.pid) or [None])[0]
        ours = flag_text(flag)
        # A peer reads the pid on the first line; the run's boot id follows on a line of its own.
        with open("/proc/sys/kernel/random/boot_id", "rb") as boot:
            boot_id = boot.read().strip()
        problems.check(ours == f"{stopped.pid} vantrope\n".encode() + boot_id + b"\n", f"Vantrope's flag holds {ours!r}")
        node_log, hub_log = len(node.log_text()), len(hub.log_text())
        in_node = received(node_inbound)
        hub.poll(NODE)
        answer = hub.log_text()[hub_log:]
        problems.check("the queue is empty" in answer and "call to" not in answer
                       and "incoming session" not in node.log_text()[node_log:],
                       "binkd called the node while Vantrope held its flag")
        hub_log = len(hub.log_text())
        poll_request = f"{outbound}/{BASE}.dlo"
        problems.check(os.path.exists(poll_request) and os.path.getsize(poll_request) == 0,
                       "binkd's poll left no empty .dlo")
        node.poll(HUB)
        answer = hub.log_text()[hub_log:]
        problems.check("busy, drop the session" in answer, "the hub's binkd took a call from the node while Vantrope held its flag")
        problems.check(received(node_inbound) == in_node, "the node received files while Vantrope held its flag")
        problems.check(flag_text(flag) == ours, "Vantrope's flag was changed by binkd")

        print(f"== with kill-old-bsy {KILL_OLD_BSY}, the long copy keeps its flag")
        time.sleep(max(0.0, KILL_OLD_BSY + 10 - (time.monotonic() - started)))
        problems.check(os.path.exists(flag) and time.time() - os.path.getmtime(flag) < KILL_OLD_BSY,
                       f"Vantrope's flag was not refreshed within {KILL_OLD_BSY} s while its copy ran")
        hub_log = len(hub.log_text())
        hub.poll(NODE, extra=f"kill-old-bsy {KILL_OLD_BSY}\n")
        answer = hub.log_text()[hub_log:]
        problems.check(stopped.running(), "the copy ended before binkd's poll")
        problems.check("old" not in answer and "session with" not in answer,
                       "binkd took the flag of a running copy for a stale one")
        problems.check(flag_text(flag) == ours, "Vantrope's flag was replaced while its copy ran")
        status, console = stopped.finish()
        stopped = None
        print(console)
        problems.check(status == 0, f"the stopped run ended with status {status}")
        problems.check("!Error" not in console, "the stopped run reported an error")
        problems.check(peers.free_line(NODE) in console, f"the stopped run has no free line for {NODE}")
        problems.check(not os.path.exists(flag), "Vantrope left its flag, or removed binkd's")

        print("== the poll request stays")
        if not os.path.exists(poll_request):
            hub.make_poll(NODE)
        console = vantrope()
        problems.check(os.path.exists(poll_request) and os.path.getsize(poll_request) == 0,
                       "the poll request (an empty .dlo) was removed")

        print("== every file reaches the node, byte for byte")
        hub.poll(NODE)
        got = received(node_inbound)
        missing = [peers.digest(b) for b in mail.expected if got.count(b) != 1]
        extra = [peers.digest(b) for b in got if b not in mail.expected]
        problems.check(not missing, f"files that did not reach the node exactly once: {missing}")
        problems.check(not extra, f"files that reached the node changed or unexpected: {extra}")
        problems.check(not os.listdir(box), f"the filebox still holds {os.listdir(box)}")
        problems.check(not node_files(outbound, BASE), f"the outbound still holds {node_files(outbound, BASE)}")
        print(f"{len(got)} files received by the node")
    finally:
        if stopped:
            stopped.kill()
        for binkd in (hub, node):
            if binkd:
                binkd.stop()
        if args.keep:
            print("kept:", root)
        else:
            shutil.rmtree(root, ignore_errors=True)

    problems.finish("binkd and Vantrope kept out of each other's way; every file reached the node")


if __name__ == "__main__":
    main()
