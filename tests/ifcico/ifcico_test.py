#!/usr/bin/env python3
"""Vantrope beside a real answering mailer that takes no notice of its flag.

Debian's ifcico, answering a node's call (`ifcico -r 0` with the connection as
its standard input and output, as inetd starts it), locks the caller's
addresses after the handshake and ignores a failure: it sends the node's mail
even while Vantrope holds the node's flag. It skips a flow file that another
process holds under a write lock. The package depends on ifmail and an inetd,
so the test fetches it with `apt-get download`, unpacks it with `dpkg-deb -x`
into a cache directory and runs its programs there with configurations of
its own: a hub 2:250/1 whose outbound Vantrope serves, and node 2:250/27,
which calls the hub on 127.0.0.1.

- Vantrope, stopped while it holds node 2:250/27 (as it moves a listed file, after
  its flow file is read), and the node calls in: the hub sends nothing of the
  flow file. Vantrope then delivers every listed file once, and the node's
  call ends well.

    tests/ifcico/ifcico_test.py --program build/vantrope --cache build/peers

Exit status 77 (skipped) when the package cannot be fetched, or strace,
libfl2 or libgdbm-compat4 is missing.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402

HUB = "2:250/1"
NODE = "2:250/27"
NODE_BASE = "00fa001b"
NODELIST = (
    "Zone,2,Test_Zone,Test,Sysop,-Unpublished-,300,XA,IBN\n"
    "Host,250,Test_Net,Test,Sysop,-Unpublished-,300,XA,IBN\n"
    ",1,Hub,Test,Sysop,-Unpublished-,300,XA,IBN\n"
    ",27,Node_27,Test,Sysop,-Unpublished-,300,XA,IBN\n"
)
PROGRAMS = ("ifcico", "ifindex")


def fetch_ifcico(cache):
    """The directory that holds ifcico's programs, unpacked into cache once."""
    unpacked = f"{cache}/ifcico"
    programs = f"{unpacked}/usr/lib/ifmail"
    if not all(os.path.exists(f"{programs}/{name}") for name in PROGRAMS):
        peers.unpack_package(cache, "ifcico", unpacked)
    return programs


class System:
    """One ifcico system: its configuration, outbound and inbound below root."""

    def __init__(self, root, address, nodelist, programs):
        self.root, self.programs = root, programs
        self.outbound, self.inbound = f"{root}/out", f"{root}/in"
        os.makedirs(self.outbound)
        os.makedirs(self.inbound)
        self.config = f"{root}/config"
        with open(self.config, "w") as f:
            f.write(f"logfile {root}/iflog\ndebugfile {root}/ifdebug\nerrfile {root}/iferr\nverbose 0\n"
                    f"address {address}\ninbound {self.inbound}\nlistinbound {self.inbound}\n"
                    f"protinbound {self.inbound}\noutbound {self.outbound}\nnodelist {nodelist}\n"
                    f"database {root}/ifdbm\nsequencer {root}/seq\n")
        subprocess.run([f"{programs}/ifindex", "-I", self.config], check=True)

    def received(self):
        return peers.snapshot(self.inbound)

    def log(self):
        return "".join(open(f"{self.root}/{name}", errors="replace").read()
                       for name in ("iflog", "iferr") if os.path.exists(f"{self.root}/{name}"))


def answer_one_call(listener, hub, results):
    """Answers one call as inetd would: ifcico with the connection as its standard input and output."""
    connection, _ = listener.accept()
    with connection:
        answering = subprocess.Popen([f"{hub.programs}/ifcico", "-I", hub.config, "-r", "0"],
                                     stdin=connection.fileno(), stdout=connection.fileno(),
                                     stderr=subprocess.DEVNULL)
    try:
        results["answer"] = answering.wait(timeout=60)
    except subprocess.TimeoutExpired:
        answering.kill()
        answering.wait()
        results["answer"] = "killed after 60 s"


def call_hub(node, hub):
    """The node calls the hub: (the calling ifcico's status, the answering one's)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    results = {}
    answering = threading.Thread(target=answer_one_call, args=(listener, hub, results))
    answering.start()
    port = listener.getsockname()[1]
    try:
        call = subprocess.run([f"{node.programs}/ifcico", "-I", node.config, "-a", f"127.0.0.1:{port}", "f1.n250.z2"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60).returncode
    except subprocess.TimeoutExpired:
        call = "killed after 60 s"
    answering.join(timeout=70)
    listener.close()
    return call, results.get("answer")


def main():
    args = peers.package_test_arguments(__doc__)
    program = os.path.abspath(args.program)
    peers.skip_unless_installed(["strace", "apt-get", "dpkg-deb"], "apt-get install strace")
    libraries = subprocess.run(["/sbin/ldconfig", "-p"], stdout=subprocess.PIPE, text=True).stdout
    for library, package in (("libfl.so.2", "libfl2"), ("libgdbm_compat.so.4", "libgdbm-compat4")):
        if library not in libraries:
            print(f"skipped: {package} is not installed (apt-get install {package})")
            sys.exit(peers.SKIPPED)
    programs = fetch_ifcico(os.path.abspath(args.cache))

    problems = peers.Problems()
    root = tempfile.mkdtemp(prefix="vantrope-ifcico-")
    stopped = None
    try:
        nodelist = f"{root}/nodelist"
        with open(nodelist, "w") as f:
            f.write(NODELIST)
        hub = System(f"{root}/hub", HUB, nodelist, programs)
        node = System(f"{root}/node", NODE, nodelist, programs)
        files, destination, home = f"{root}/files", f"{root}/delivered", f"{root}/home"
        os.makedirs(destination)
        listed = {"mail.zip": b"the node's bundle\n", "news.txt": b"this week's news\n"}
        for name, content in listed.items():
            peers.write(f"{files}/{name}", content)
        flow_file = f"{hub.outbound}/{NODE_BASE}.flo"
        peers.write(flow_file, f"^{files}/mail.zip\n{files}/news.txt\n".encode())
        peers.write_config(home, [f"{NODE}.0 {destination}"])

        print("== the node calls in while Vantrope holds it")
        # Renamed where the volume puts a rename on disk whole, else linked.
        stopped = peers.StoppedRun([program, "2", hub.outbound, files], home, "renameat2,linkat",
                                   path=f"{files}/mail.zip")
        stopped.wait_until_stopped()
        call, answer = call_hub(node, hub)
        problems.check(call == 0, f"the node's call ended with {call}:\n{node.log()}")
        problems.check(answer == 0, f"the hub's answer ended with {answer}:\n{hub.log()}")
        status, console = stopped.finish()
        stopped = None
        print(console)
        problems.check(status == 0, f"vantrope ended with status {status}")
        part = peers.node_part(console, f"{NODE}.0")
        problems.check(part == peers.free_line(f"{NODE}.0"), f"the node's line is {part!r}")
        sent = node.received()
        problems.check(not any(name in sent for name in listed),
                       f"the hub sent what Vantrope delivers too: {sorted(sent)}")
        delivered = peers.snapshot(destination)
        problems.check(delivered == listed, f"Vantrope delivered {sorted(delivered)}, not {sorted(listed)}")
        problems.check(not os.path.exists(flow_file), "the flow file stayed")
        problems.check(not os.path.exists(f"{files}/mail.zip"), "the ^ file stayed")
        problems.finish("nothing was sent twice")
    finally:
        if stopped is not None:
            stopped.kill()
        if args.keep:
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
