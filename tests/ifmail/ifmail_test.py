#!/usr/bin/env python3
"""Vantrope beside a real gateway and packer.

Debian's ifmail gates mail from the Internet into packets in a hub's
outbound; with a packet size limit it stages them and ifpack packs them into
ZIP bundles listed in flow files. Installing the package pulls in a mail and
a news server, so the test fetches it with `apt-get download`, unpacks it
with `dpkg-deb -x` into a cache directory and runs copies of its programs
there with configurations of its own. Three nodes: 2:250/27 gets hold
packets, 2:250/29 normal packets, 2:250/28 hold bundles. Their directories lie
on another file system than the outbound where one is at hand (/dev/shm), so
that Vantrope copies. Each node collects with ifunpack and iftoss, which hand
every message to a "sendmail" of the test's own that keeps it.

- Two rounds before the nodes collect: ifpack names the second bundle like
  the first, which waits in the node's directory. The second must not replace
  it: "Destinationfile exists." and its line stays, until the node has
  collected the first.
- ifmail stopped while it writes a new packet (it holds an fcntl write lock on
  it): "Sourcefile in use." and the packet stays, to be moved once ifmail has
  finished it.
- Every message reaches its node exactly once, and nothing else does.

    tests/ifmail/ifmail_test.py --program build/vantrope --cache build/peers

Exit status 77 (skipped) when the package cannot be fetched, or zip, unzip,
strace or libgdbm-compat4 is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402

HUB = "2:250/1"
# Node: address, its outbound base name, ifmail's grade, whether its mail is bundled.
NODES = {
    "n27": ("2:250/27", "00fa001b", "h", False),
    "n28": ("2:250/28", "00fa001c", "h", True),
    "n29": ("2:250/29", "00fa001d", "n", False),
}
PACKET = {"h": "hut", "n": "out"}  # a packet's extension by ifmail's grade
PROGRAMS = ("ifmail", "ifpack", "iftoss", "ifunpack")


def fetch_ifgate(cache):
    """ifgate's programs, unpacked into cache once: the directory that holds copies of them.

    The packaged ifmail is set-user-ID to the ftn user: copies without that
    bit run as the test's own user."""
    unpacked, programs = f"{cache}/ifgate", f"{cache}/ifgate-bin"
    if not all(os.path.exists(f"{programs}/{name}") for name in PROGRAMS):
        peers.unpack_package(cache, "ifgate", unpacked)
        os.makedirs(programs, exist_ok=True)
        for name in PROGRAMS:
            shutil.copyfile(f"{unpacked}/usr/lib/ifmail/{name}", f"{programs}/{name}")
            os.chmod(f"{programs}/{name}", 0o755)
    return programs, f"{unpacked}/usr/lib/ifmail/maptabs"


def settings(root, address, outbound, inbound, maptabs, extra=""):
    """An ifmail configuration of the test's own: every file it writes is below root."""
    return (f"logfile {root}/iflog\ndebugfile {root}/ifdebug\nerrfile {root}/iferr\nverbose 0\n"
            f"address {address}\nmyfqdn {address.replace(':', '-').replace('/', '-')}.test\n"
            f"inbound {inbound}\nlistinbound {inbound}\nprotinbound {inbound}\noutbound {outbound}\n"
            f"nodelist {root}/nodelist\ndatabase {root}/ifdbm\nsequencer {root}/seq\nmsgidbm {root}/msgids\n"
            f"areas {root}/Areas\nmaptabdir {maptabs}\ndomtrans .fidonet .ftn\npacker /usr/bin/zip -q9 $F $P\n"
            f"unzip /usr/bin/unzip -Lojq $F\nrnews /bin/false\n{extra}")


def ftn_domain(address):
    zone, rest = address.split(":")
    net, node = rest.split("/")
    return f"f{node}.n{net}.z{zone}.fidonet"


class Hub:
    """ifmail and ifpack writing the hub's outbound."""

    def __init__(self, root, programs, maptabs):
        self.root, self.programs = root, programs
        self.outbound = f"{root}/out"
        os.makedirs(f"{root}/in")
        os.makedirs(self.outbound)
        open(f"{root}/Areas", "w").close()
        self.packets = f"{root}/packets.cfg"
        self.bundles = f"{root}/bundles.cfg"
        base = settings(root, HUB, self.outbound, f"{root}/in", maptabs)
        with open(self.packets, "w") as f:
            f.write(base)
        # With a packet size limit, ifmail stages its packets for ifpack.
        with open(self.bundles, "w") as f:
            f.write(base + "maxpsize 300000\n")
        self.number = 0

    def message(self, directory, subject):
        """A message for ifmail's standard input: (its file, its command line)."""
        self.number += 1
        address, _, grade, bundled = NODES[directory]
        path = f"{self.root}/message-{self.number}"
        with open(path, "w") as f:
            f.write(f"From: Poster <poster@example.org>\nTo: Sysop <sysop@{ftn_domain(address)}>\n"
                    f"Subject: {subject}\nMessage-ID: <{self.number}@example.org>\n\n{subject}, the text.\n")
        command = [f"{self.programs}/ifmail", "-I", self.bundles if bundled else self.packets,
                   "-r", ftn_domain(address), "-g", grade, f"sysop@{ftn_domain(address)}"]
        return path, command

    def gate(self, directory, subject):
        path, command = self.message(directory, subject)
        with open(path) as stdin:
            result = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            sys.exit(f"ifmail failed ({result.returncode}):\n{result.stdout}{self.log()}")

    def pack(self):
        subprocess.run([f"{self.programs}/ifpack", "-I", self.bundles], check=True)

    def log(self):
        return "".join(open(f"{self.root}/{name}", errors="replace").read()
                       for name in ("iflog", "iferr") if os.path.exists(f"{self.root}/{name}"))


class Node:
    """A node that collects its directory with ifunpack and iftoss."""

    def __init__(self, root, directory, destination, programs, maptabs):
        self.address = NODES[directory][0]
        self.root, self.destination, self.programs = root, destination, programs
        self.mail = f"{root}/mail"
        for d in (self.mail, f"{root}/out"):
            os.makedirs(d)
        open(f"{root}/Areas", "w").close()
        keep = f"{root}/sendmail"
        with open(keep, "w") as f:
            f.write('#!/bin/sh\ncat > "$(mktemp "$1/msg.XXXXXX")"\n')
        os.chmod(keep, 0o755)
        self.config = f"{root}/node.cfg"
        with open(self.config, "w") as f:
            f.write(settings(root, self.address, f"{root}/out", destination, maptabs,
                             f"sendmail {keep} {self.mail} $F $T\niftoss {programs}/iftoss\n"))

    def collect(self):
        result = subprocess.run([f"{self.programs}/ifunpack", "-I", self.config], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            sys.exit(f"ifunpack for {self.address} failed:\n{result.stdout}")

    def subjects(self):
        found = []
        for name in os.listdir(self.mail):
            for line in open(f"{self.mail}/{name}", errors="replace"):
                if line.startswith("Subject: "):
                    found.append(line[len("Subject: "):].rstrip("\n"))
                    break
        return sorted(found)


def show_outbound(outbound):
    """What the peers wrote: names, modes, and the flow files' bytes."""
    for path in peers.files_below(outbound):
        full = f"{outbound}/{path}"
        text = f"    {path} ({oct(os.stat(full).st_mode & 0o777)}, {os.path.getsize(full)} bytes)"
        if path.endswith("lo"):
            text += f": {peers.read(full)!r}"
        print(text)


def main():
    args = peers.package_test_arguments(__doc__)
    program = os.path.abspath(args.program)
    peers.skip_unless_installed(["zip", "unzip", "strace", "apt-get", "dpkg-deb"],
                                "apt-get install zip unzip strace")
    if "libgdbm_compat.so.4" not in subprocess.run(["/sbin/ldconfig", "-p"], stdout=subprocess.PIPE,
                                                    text=True).stdout:
        print("skipped: libgdbm-compat4 is not installed (apt-get install libgdbm-compat4)")
        sys.exit(peers.SKIPPED)
    programs, maptabs = fetch_ifgate(os.path.abspath(args.cache))

    problems = peers.Problems()
    root = tempfile.mkdtemp(prefix="vantrope-ifmail-")
    # The nodes' directories on another file system, so that packets are copied.
    elsewhere = tempfile.mkdtemp(prefix="vantrope-ifmail-", dir="/dev/shm") if os.path.isdir("/dev/shm") else root
    stopped = None
    try:
        hub = Hub(f"{root}/hub", programs, maptabs)
        outbound, home = hub.outbound, f"{root}/home"
        destinations = {d: f"{elsewhere}/{d}" for d in NODES}
        for destination in destinations.values():
            os.makedirs(destination)
        nodes = {d: Node(f"{root}/{d}", d, destinations[d], programs, maptabs) for d in NODES}
        peers.write_config(home, [f"{NODES[d][0]}.0 {destinations[d]}" for d in NODES])
        sent = {d: [] for d in NODES}

        def gate_round(number, to=tuple(NODES)):
            for d in to:
                for k in (1, 2):
                    subject = f"round {number} message {k} to {NODES[d][0]}"
                    hub.gate(d, subject)
                    sent[d].append(subject)
            hub.pack()
            print(f"the hub's outbound after round {number}:")
            show_outbound(outbound)

        def vantrope(expected_reports):
            """A run; expected_reports: node directory -> the error reports its line must show."""
            status, console = peers.run_vantrope(program, home, 2, outbound, outbound)
            print(console)
            problems.check(status == peers.expected_status(console), f"vantrope ended with status {status}")
            for d, (address, _, _, _) in NODES.items():
                part = peers.node_part(console, f"{address}.0") or ""
                problems.check(part.startswith(peers.free_line(f"{address}.0")), f"no free line for {address}")
                reports = [line for line in part.split("\n") if "!Error" in line or "tried:" in line]
                expected = expected_reports.get(d, "").split("\n")[1:]
                problems.check(reports == expected, f"{address}'s reports are {reports}, not {expected}")

        print("== two rounds before the nodes collect: a bundle name used again")
        gate_round(1)
        flow = f"{outbound}/{NODES['n28'][1]}.hlo"
        first_flow = peers.read(flow)
        bundle = os.path.basename(first_flow.decode().strip().lstrip("^"))
        vantrope({})
        first_bundle = peers.read(f"{destinations['n28']}/{bundle}")
        gate_round(2)
        second_flow = peers.read(flow)
        problems.check(second_flow == first_flow, f"ifpack did not use the bundle name again: {second_flow!r}")
        vantrope({"n28": peers.error_report("Destinationfile exists.", f"{destinations['n28']}\\{bundle}")})
        problems.check(peers.read(f"{destinations['n28']}/{bundle}") == first_bundle,
                       "the second bundle replaced the first in the node's directory")
        problems.check(os.path.exists(flow) and peers.read(flow) == second_flow, "the second bundle's line is gone")
        problems.check(os.path.exists(f"{outbound}/{bundle}"), "the second bundle left the outbound")
        for node in nodes.values():
            node.collect()

        print("== ifmail stopped while it writes a new packet, under its lock")
        gate_round(3, to=("n27", "n28"))
        address, base, grade, _ = NODES["n29"]
        packet = f"{outbound}/{base}.{PACKET[grade]}"
        problems.check(not os.path.exists(packet), f"{packet} is there before ifmail writes it")
        message, command = hub.message("n29", f"round 3 stopped message to {address}")
        with open(message) as stdin:
            # The packet is created and locked; the first seek comes before its first byte.
            stopped = peers.StoppedRun(command, hub.root, "lseek", path=packet, stdin=stdin)
            stopped.wait_until_stopped()
        sent["n29"].append(f"round 3 stopped message to {address}")
        problems.check(os.path.getsize(packet) == 0, "ifmail wrote its packet before its stop")
        vantrope({"n29": peers.error_report("Sourcefile in use.", f"{outbound}\\{base}.{PACKET[grade]}")})
        problems.check(os.path.exists(packet), "the packet in use left the outbound")
        status, output = stopped.finish()
        stopped = None
        problems.check(status == 0, f"the stopped ifmail ended with status {status}: {output}")
        print(f"the packet that ifmail finished: {os.path.getsize(packet) if os.path.exists(packet) else None} bytes")
        vantrope({})

        print("== every message reaches its node exactly once")
        for d, node in nodes.items():
            node.collect()
            got = node.subjects()
            problems.check(got == sorted(sent[d]), f"{node.address} got {got}, not {sorted(sent[d])}")
            left = os.listdir(destinations[d])
            problems.check(not left, f"{node.address} did not collect {left}")
        left = peers.files_below(outbound)
        problems.check(not left, f"the outbound still holds {left}")
        if problems:
            print("the hub's log:\n" + hub.log())
    finally:
        if stopped:
            stopped.kill()
        if args.keep:
            print("kept:", root, elsewhere)
        else:
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(elsewhere, ignore_errors=True)

    problems.finish("every message reached its node exactly once")


if __name__ == "__main__":
    main()
