#!/usr/bin/env python3
"""Vantrope knows a file by what it is, on real directories.

Runs the built program over scratch outbounds and checks the console bytes
and the files left behind, group by group:

  spellings       a "#" bundle named by two lines under different spellings
                  (relative and absolute, a drive letter, a symbolic link,
                  "." and ".." segments, letter case) is emptied only once no
                  line that stays names it, and a second node gets it whole
  self-listing    a flow file that lists itself keeps its lines
  own-packet      a flow-file entry naming the node's own packet finds it
                  gone, on one file system and across two
  owners          in a run as root, delivered copies belong to the node, keep
                  their permission bits (never set-ID or sticky), and a flow
                  file cut down keeps its owner and mode (needs root)
  special-files   FIFOs, sockets and devices are never mail, and never make
                  a run wait
  directory       a directory under a listed file's name in the destination
  injected-errors a refused kernel copy, no exclusive rename and no hard
                  links, a refused mode or owner: every copy still succeeds
                  (needs strace)

    tests/identity/identity_test.py --program build/vantrope --group spellings

Exit status 0 when every case holds, 1 when one does not (each is listed
with what was expected and what was found), 77 when the group needs root
or a tool that is missing.
"""
import argparse
import contextlib
import hashlib
import os
import pwd
import random
import re
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402

SKIPPED = 77
RUN_TIMEOUT = 20
MEMORY_LIMIT = 1 << 30
PROGRESS_STEP = 10480
GLYPHS = ["\b|", "\b/", "\b-", "\b\\"]
TEMPORARY = re.compile(r"^\.vantrope-\d+-[0-9a-f]+\.tmp$")
USAGE = ("\n    !Error:  wrong parameter count.\a\a\a\n\n"
         "             Please spezify your homezone, the path to your binkley-\n"
         "             style outbound and the path to your mailtosser.\n\n"
         "    Example: Vantrope 2 D:\\Binkley\\Outbound D:\\Squish \n\n"
         "    Exiting: errorlevel = 1.\n\n")


class Skip(Exception):
    pass


def data(seed, size):
    return random.Random(seed).randbytes(size)


def glyphs(size):
    """What a copy of `size` bytes turns on the console."""
    return "".join(GLYPHS[i % 4] for i in range(size // PROGRESS_STEP))


report = peers.error_report
read = peers.read_if_there


def free(node):
    return peers.free_line(f"2:250/{node}.0")


def busy(node):
    return peers.busy_line(f"2:250/{node}.0")


def write(path, content, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


def lower(text):
    """How the configuration reaches the program: lines folded to lower case."""
    return text.lower()


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


class Program:
    """The built program and the frame of its console output."""

    def __init__(self, path):
        self.path = path
        # A run that reads an endless device as a flow file must fail, not
        # take the machine's memory before it is stopped. A sanitized build
        # reserves more address space than any limit would allow: its own
        # allocator keeps the watch instead.
        with open(path, "rb") as f:
            self.sanitized = b"__asan_init" in f.read()
        self.environment = dict(os.environ)
        if self.sanitized:
            options = self.environment.get("ASAN_OPTIONS", "")
            self.environment["ASAN_OPTIONS"] = f"{options}:hard_rss_limit_mb={MEMORY_LIMIT >> 20}".lstrip(":")
        with tempfile.TemporaryDirectory() as empty:
            output = subprocess.run([path], cwd=empty, stdout=subprocess.PIPE, timeout=RUN_TIMEOUT).stdout
        text = output.decode("latin-1")
        at = text.index(USAGE)
        self.banner = text[:at]
        self.footer = re.compile(re.escape(text[at + len(USAGE):]).replace("00000", r"\d{5}") + r"\Z")

    def run(self, cwd, arguments, environment=None, strace=None):
        """Returns (status, console text between banner and footer); the
        status is "hung" when the run had to be stopped."""
        command = [self.path] + arguments
        if strace:
            command = ["strace", "-f", "-qq", "-o", "/dev/null"] + strace + command
        try:
            result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=dict(self.environment, **(environment or {})), timeout=RUN_TIMEOUT,
                                    preexec_fn=None if self.sanitized else limit_memory)
        except subprocess.TimeoutExpired:
            return "hung", ""
        text = result.stdout.decode("latin-1")
        match = self.footer.search(text)
        if not text.startswith(self.banner) or not match:
            return result.returncode, f"<unframed output> {text!r}"
        return result.returncode, text[len(self.banner):match.start()]


class Scratch:
    """A directory with capital letters in its name, readable by every user
    (a node's or a tosser's account must reach its own directories)."""

    def __init__(self, parent):
        self.root = tempfile.mkdtemp(prefix="Vantrope-Identity-", dir=parent)
        os.chmod(self.root, 0o755)

    def at(self, relative):
        return f"{self.root}/{relative}"

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


@contextlib.contextmanager
def other_file_system(scratch):
    """A directory on another file system than the scratch directory: a
    small tmpfs of its own when root, else one under /dev/shm."""
    mount_point = scratch.at("Other")
    os.makedirs(mount_point)
    if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs",
                                             mount_point], stderr=subprocess.DEVNULL).returncode == 0:
        try:
            yield mount_point
        finally:
            subprocess.run(["umount", "-l", mount_point], check=False)
        return
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(scratch.root).st_dev:
        directory = tempfile.mkdtemp(prefix="Vantrope-Identity-", dir="/dev/shm")
        os.chmod(directory, 0o755)
        try:
            yield directory
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        return
    raise Skip("no second file system: neither a tmpfs can be mounted nor /dev/shm differs")


@contextlib.contextmanager
def destination_on(scratch, where):
    """The parent of the destinations: the scratch directory itself
    ("one file system") or a directory on another one."""
    if where == "one file system":
        yield scratch.root
    else:
        with other_file_system(scratch) as directory:
            yield directory


class Results:
    def __init__(self):
        self.failed = []
        self.passed = 0

    def case(self, label, problems):
        if problems:
            self.failed.append(label)
            print(f"FAIL {label}:", *problems, sep="\n    ", flush=True)
        else:
            self.passed += 1
            print(f"ok   {label}", flush=True)


def summary(value):
    """Long contents by length and digest, the rest as they are."""
    if isinstance(value, bytes) and len(value) > 64:
        return f"<{len(value)} bytes, sha1 {hashlib.sha1(value).hexdigest()[:10]}>"
    if isinstance(value, dict):
        return {key: summary(item) for key, item in value.items()}
    return value


def expect(problems, what, found, wanted):
    if found != wanted:
        problems.append(f"{what}: expected {summary(wanted)!r}, found {summary(found)!r}")


def leftovers(directory):
    return [name for name in os.listdir(directory) if TEMPORARY.match(name) or name.endswith(".bsy")]


def named_ignoring_case(directory, name):
    """The file in `directory` whose name is `name` in any letter case."""
    for entry in os.listdir(directory):
        if entry.lower() == name.lower():
            return read(f"{directory}/{entry}")
    return None


# --- A "#" bundle under two spellings --------------------------------------

BUNDLE = data(1, 25000)

# How a line can name Tosser/Bundles/news.zip: the text after the prefix.
# `{S}` is the scratch directory; the tosser directory is {S}/Tosser and
# drive X stands for {S}.
SPELLINGS = {
    "absolute": "{S}/Tosser/Bundles/news.zip",
    "relative": "Bundles/news.zip",
    "relative with a backslash": "Bundles\\news.zip",
    "drive letter": "X:\\Tosser\\Bundles\\news.zip",
    "symlinked directory": "{S}/Link/news.zip",
    "'./' segment": "{S}/Tosser/./Bundles/news.zip",
    "relative './' segment": "./Bundles/news.zip",
    "'..' segment": "{S}/Tosser/Bundles/../Bundles/news.zip",
    "letter case": "{S}/TOSSER/bundles/NEWS.ZIP",
}


def bundle_scratch(parent):
    scratch = Scratch(parent)
    write(scratch.at("Tosser/Bundles/news.zip"), BUNDLE)
    os.symlink("Tosser/Bundles", scratch.at("Link"))
    for d in ("Outbound", "In27", "In28", "Flags"):
        os.makedirs(scratch.at(d))
    return scratch


def spelled(scratch, spelling):
    return SPELLINGS[spelling].replace("{S}", scratch.root)


def name_of(path):
    return re.split(r"[\\/]", path)[-1]


def spellings(program, parent, results):
    """Node 27 delivers the bundle; node 28's flow file names it too."""
    def arguments(scratch):
        return ["2", scratch.at("Outbound"), scratch.at("Tosser")]

    variants = [name for name in SPELLINGS if name != "absolute"]
    # The same spelling twice first: two nodes alone must not lose the bundle.
    pairs = [("absolute", "absolute")] + [("absolute", v) for v in variants] + [(v, "absolute") for v in variants]
    for first, second in pairs:
        for setup in ("second node busy, then free", "both nodes free", "second node's copy blocked"):
            scratch = bundle_scratch(parent)
            try:
                environment = {"VANTROPE_DRIVE_X": scratch.root}
                line27, line28 = spelled(scratch, first), spelled(scratch, second)
                write(scratch.at("Outbound/00fa001b.flo"), f"#{line27}\r\n".encode())
                flow28 = f"#{line28}\r\n".encode()
                write(scratch.at("Outbound/00fa001c.flo"), flow28)
                flag = scratch.at("Flags/28.bsy")
                write(scratch.at("vantrope.cfg"), f"2:250/27.0 {scratch.at('In27')}\n"
                      f"2:250/28.0 {scratch.at('In28')} {flag}\n".encode())
                name28 = name_of(line28)
                if setup == "second node busy, then free":
                    write(flag, b"")
                if setup == "second node's copy blocked":
                    os.makedirs(scratch.at(f"In28/{name28}"))
                problems = []
                status, shown = program.run(scratch.root, arguments(scratch), environment)
                expect(problems, "status", status, peers.expected_status(shown))
                if setup == "second node busy, then free":
                    expect(problems, "console", shown, free(27) + glyphs(len(BUNDLE)) + busy(28))
                    expect(problems, "the bundle while node 28's line names it", read(scratch.at(
                        "Tosser/Bundles/news.zip")), BUNDLE)
                    expect(problems, "node 28's flow file", read(scratch.at("Outbound/00fa001c.flo")), flow28)
                    os.remove(flag)
                    status, shown = program.run(scratch.root, arguments(scratch), environment)
                    expect(problems, "second run: status", status, peers.expected_status(shown))
                    expect(problems, "second run: console", shown, free(27) + free(28) + glyphs(len(BUNDLE)))
                elif setup == "both nodes free":
                    expect(problems, "console", shown, free(27) + glyphs(len(BUNDLE)) + free(28) +
                           glyphs(len(BUNDLE)))
                else:
                    tried = lower(scratch.at("In28")) + "\\" + name28
                    expect(problems, "console", shown, free(27) + glyphs(len(BUNDLE)) + free(28) +
                           report("Can't creat destinationfile.", tried))
                    expect(problems, "the bundle while node 28's line names it", read(scratch.at(
                        "Tosser/Bundles/news.zip")), BUNDLE)
                    expect(problems, "node 28's flow file", read(scratch.at("Outbound/00fa001c.flo")), flow28)
                expect(problems, "node 27's copy", named_ignoring_case(scratch.at("In27"), "news.zip"), BUNDLE)
                expect(problems, "node 27's flow file", read(scratch.at("Outbound/00fa001b.flo")), None)
                if setup != "second node's copy blocked":
                    expect(problems, "node 28's copy", named_ignoring_case(scratch.at("In28"), "news.zip"), BUNDLE)
                    expect(problems, "the bundle once both have it", read(scratch.at("Tosser/Bundles/news.zip")), b"")
                    expect(problems, "node 28's flow file", read(scratch.at("Outbound/00fa001c.flo")), None)
                expect(problems, "left in the outbound", leftovers(scratch.at("Outbound")), [])
                results.case(f"spellings: node 27 {first}, node 28 {second}; {setup}", problems)
            finally:
                scratch.remove()

    # One node: two flow files, or two lines of one flow file of which one
    # stays because its name is blocked in the destination. A symbolic link
    # to the bundle gives the second line a name of its own.
    for first, second in pairs:
        scratch = bundle_scratch(parent)
        try:
            write(scratch.at("vantrope.cfg"), f"2:250/27.0 {scratch.at('In27')}\n".encode())
            write(scratch.at("Outbound/00fa001b.hlo"), f"#{spelled(scratch, first)}\n".encode())
            write(scratch.at("Outbound/00fa001b.flo"), f"#{spelled(scratch, second)}\n".encode())
            problems = []
            status, shown = program.run(scratch.root, arguments(scratch), {"VANTROPE_DRIVE_X": scratch.root})
            expect(problems, "status", status, peers.expected_status(shown))
            expect(problems, "errors reported", "!Error" in shown, False)
            expect(problems, "the copy", named_ignoring_case(scratch.at("In27"), "news.zip"), BUNDLE)
            expect(problems, "the bundle", read(scratch.at("Tosser/Bundles/news.zip")), b"")
            expect(problems, "flow files left", sorted(os.listdir(scratch.at("Outbound"))), [])
            results.case(f"spellings: one node, .hlo {first}, .flo {second}", problems)
        finally:
            scratch.remove()
    for spelling in SPELLINGS:
        for link_first in (True, False):
            scratch = bundle_scratch(parent)
            try:
                os.symlink("news.zip", scratch.at("Tosser/Bundles/current.zip"))
                os.makedirs(scratch.at("In27/current.zip"))
                write(scratch.at("vantrope.cfg"), f"2:250/27.0 {scratch.at('In27')}\n".encode())
                linked = f"#{scratch.at('Tosser/Bundles/current.zip')}\r\n"
                lines = [f"#{spelled(scratch, spelling)}\r\n", linked]
                if link_first:
                    lines.reverse()
                write(scratch.at("Outbound/00fa001b.flo"), "".join(lines).encode())
                problems = []
                status, shown = program.run(scratch.root, arguments(scratch), {"VANTROPE_DRIVE_X": scratch.root})
                blocked = report("Can't creat destinationfile.", lower(scratch.at("In27")) + "\\current.zip")
                expect(problems, "console", shown,
                       free(27) + (blocked + glyphs(len(BUNDLE)) if link_first else glyphs(len(BUNDLE)) + blocked))
                expect(problems, "the copy", named_ignoring_case(scratch.at("In27"), "news.zip"), BUNDLE)
                expect(problems, "the bundle while a kept line names it",
                       read(scratch.at("Tosser/Bundles/news.zip")), BUNDLE)
                expect(problems, "the flow file", read(scratch.at("Outbound/00fa001b.flo")), linked.encode())
                results.case(f"spellings: one flow file, {spelling} delivered, a link to it kept"
                             f" ({'link first' if link_first else 'link second'})", problems)
            finally:
                scratch.remove()


# --- A flow file that lists itself ------------------------------------------

def outbound_spellings(name):
    """How a line can name a file of the outbound ({S}/Outbound), with the
    tosser directory {S}/Tosser and drive X standing for {S}."""
    return {
        "absolute": f"{{S}}/Outbound/{name}",
        "letter case": f"{{S}}/OUTBOUND/{name.upper()}",
        "relative": f"../Outbound/{name}",
        "drive letter": f"X:\\Outbound\\{name}",
    }


def tried_path(scratch, path):
    """The path that a report shows for an entry: a relative one under the
    tosser directory."""
    return path if path.startswith("/") or ":" in path[:3] else scratch.at("Tosser") + "\\" + path


def self_listing(program, parent, results):
    sent = data(2, 3000)
    for spelling, text in outbound_spellings("00fa001b.flo").items():
        for prefix in ("#", "^", ""):
            for self_first in (True, False):
                scratch = Scratch(parent)
                try:
                    os.makedirs(scratch.at("In27"))
                    os.makedirs(scratch.at("Tosser"))
                    write(scratch.at("Files/sent.zip"), sent)
                    write(scratch.at("vantrope.cfg"), f"2:250/27.0 {scratch.at('In27')}\n".encode())
                    path = text.replace("{S}", scratch.root)
                    tried = tried_path(scratch, path)
                    itself = f"{prefix}{path}\r\n"
                    kept = "#Q:\\FAR\\AWAY.ZIP\r\n"
                    lines = [kept, f"^{scratch.at('Files/sent.zip')}\r\n"]
                    lines.insert(0 if self_first else 2, itself)
                    write(scratch.at("Outbound/00fa001b.flo"), "".join(lines).encode())
                    problems = []
                    status, shown = program.run(scratch.root, ["2", scratch.at("Outbound"), scratch.at("Tosser")],
                                                {"VANTROPE_DRIVE_X": scratch.root})
                    in_use = report("Sourcefile in use.", tried)
                    far = report("Can't open sourcefile.", "Q:\\FAR\\AWAY.ZIP")
                    expect(problems, "status", status, peers.expected_status(shown))
                    expect(problems, "console", shown, free(27) + (in_use + far if self_first else far + in_use))
                    expect(problems, "the flow file", read(scratch.at("Outbound/00fa001b.flo")),
                           "".join(line for line in lines if line != lines[-1 if self_first else 1]).encode())
                    expect(problems, "delivered", sorted(os.listdir(scratch.at("In27"))), ["sent.zip"])
                    expect(problems, "the sent file", read(scratch.at("Files/sent.zip")), None)
                    results.case(f"self-listing: {spelling}, prefix {prefix!r}, "
                                 f"{'first' if self_first else 'second'} line", problems)
                finally:
                    scratch.remove()


# --- The node's own packet, listed in its flow file ------------------------

def own_packet(program, parent, results):
    packet = data(3, 4000)
    for where in ("one file system", "two file systems"):
        for spelling, text in outbound_spellings("00fa001b.out").items():
            for prefix in ("^", "#", ""):
                scratch = Scratch(parent)
                try:
                    with destination_on(scratch, where) as parent_of_destination:
                        destination = f"{parent_of_destination}/In27"
                        os.makedirs(destination)
                        os.makedirs(scratch.at("Tosser"))
                        write(scratch.at("Outbound/00fa001b.out"), packet)
                        write(scratch.at("vantrope.cfg"), f"2:250/27.0 {destination}\n".encode())
                        path = text.replace("{S}", scratch.root)
                        tried = tried_path(scratch, path)
                        write(scratch.at("Outbound/00fa001b.flo"), f"{prefix}{path}\r\n".encode())
                        problems = []
                        status, shown = program.run(scratch.root, ["2", scratch.at("Outbound"),
                                                                   scratch.at("Tosser")],
                                                    {"VANTROPE_DRIVE_X": scratch.root})
                        expect(problems, "status", status, peers.expected_status(shown))
                        # Renamed into place (a volume that puts a rename on disk whole),
                        # the packet is gone from where the entry looks; linked (a volume
                        # without a journal) or copied, it is known as taken, which is no
                        # refusal.
                        taken = free(27) + report("Can't open sourcefile.", tried)
                        gone = taken + "\n             reason: No such file or directory"
                        wanted = shown if where == "one file system" and shown in (taken, gone) else taken
                        expect(problems, "console", shown, wanted)
                        expect(problems, "delivered", sorted(os.listdir(destination)), ["00fa001b.pkt"])
                        expect(problems, "the packet", read(f"{destination}/00fa001b.pkt"), packet)
                        expect(problems, "the outbound", sorted(os.listdir(scratch.at("Outbound"))), [])
                    results.case(f"own packet: {where}, {spelling}, prefix {prefix!r}", problems)
                finally:
                    scratch.remove()


# --- Owners and modes in a run as root -------------------------------------

TOSSER_USER = "mail"   # owns the outbound, the flow files and the listed files
NODE_USER = "nobody"   # owns the destinations and collects from them


def as_user(user, command):
    return subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups"] + command,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)


def owners(program, parent, results):
    if os.geteuid() != 0:
        raise Skip("owners and modes of a run as root need root")
    if shutil.which("setpriv") is None:
        raise Skip("setpriv is missing (apt-get install util-linux)")
    try:
        tosser, node = pwd.getpwnam(TOSSER_USER), pwd.getpwnam(NODE_USER)
    except KeyError:
        raise Skip(f"the users {TOSSER_USER} and {NODE_USER} are needed")

    def own(path, user, mode):
        os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(path, mode)

    # (node, what, source mode): packets, and listed files with set-ID and
    # sticky bits; a delivered copy keeps only the permission bits.
    packets = [(27, "00fa001b.hut", 0o600), (28, "00fa001c.hut", 0o640)]
    listed = [(27, "^", "a27.zip", 0o4755), (27, "", "b27.txt", 0o2640), (27, "#", "c27.zip", 0o1644),
              (28, "^", "a28.zip", 0o600), (28, "#", "b28.zip", 0o6664)]
    # No group may write a flow file here: its lines would act for that group alone.
    flow_modes = {(27, "hlo"): 0o644, (27, "flo"): 0o604, (28, "flo"): 0o640}
    kept = "#Q:\\FAR\\AWAY.ZIP\r\n"
    for outbound_owner in (TOSSER_USER, "root"):
        scratch = Scratch(parent)
        try:
            with other_file_system(scratch) as other:
                destinations = {27: scratch.at("In27"), 28: f"{other}/In28"}
                for d in destinations.values():
                    os.makedirs(d)
                    own(d, node, 0o755)
                for d in ("Outbound", "Files", "Tosser"):
                    os.makedirs(scratch.at(d))
                    own(scratch.at(d), tosser, 0o755)
                if outbound_owner == "root":
                    os.chmod(scratch.at("Outbound"), 0o755)
                    os.chown(scratch.at("Outbound"), 0, 0)
                contents = {}
                for number, (n, name, mode) in enumerate(packets):
                    contents[name] = data(10 + number, 3000)
                    write(scratch.at(f"Outbound/{name}"), contents[name])
                    own(scratch.at(f"Outbound/{name}"), tosser, mode)
                lines = {key: [] for key in flow_modes}
                for number, (n, prefix, name, mode) in enumerate(listed):
                    contents[name] = data(20 + number, 2000)
                    write(scratch.at(f"Files/{name}"), contents[name])
                    own(scratch.at(f"Files/{name}"), tosser, mode)
                    flavour = "hlo" if prefix == "#" and n == 27 else "flo"
                    lines[(n, flavour)].append(f"{prefix}{scratch.at('Files/' + name)}\r\n")
                for (n, flavour), mode in flow_modes.items():
                    path = scratch.at(f"Outbound/00fa{n:04x}.{flavour}")
                    write(path, "".join(lines[(n, flavour)] + [kept]).encode())
                    own(path, tosser, mode)
                write(scratch.at("vantrope.cfg"),
                      "".join(f"2:250/{n}.0 {d}\n" for n, d in destinations.items()).encode())
                problems = []
                status, shown = program.run(scratch.root, ["2", scratch.at("Outbound"), scratch.at("Tosser")])
                far = report("Can't open sourcefile.", "Q:\\FAR\\AWAY.ZIP")
                expect(problems, "status", status, peers.expected_status(shown))
                expect(problems, "console", shown, free(27) + far + far + free(28) + far)
                for n, name, mode in packets:
                    delivered = [f for f in os.listdir(destinations[n]) if f.endswith(".pkt")]
                    expect(problems, f"node {n}'s packets", len(delivered), 1)
                    for f in delivered:
                        check_delivered(problems, f"{destinations[n]}/{f}", contents[name], mode, node)
                for n, prefix, name, mode in listed:
                    check_delivered(problems, f"{destinations[n]}/{name}", contents[name], mode, node)
                for (n, flavour), mode in flow_modes.items():
                    path = scratch.at(f"Outbound/00fa{n:04x}.{flavour}")
                    expect(problems, f"{path}: lines", read(path), kept.encode())
                    info = os.stat(path)
                    expect(problems, f"{path}: owner", (info.st_uid, info.st_gid), (tosser.pw_uid, tosser.pw_gid))
                    expect(problems, f"{path}: mode", oct(stat.S_IMODE(info.st_mode)), oct(mode))
                    appended = as_user(tosser, ["sh", "-c", 'printf "%s" "$1" >> "$2"', "sh", "^more\r\n", path])
                    expect(problems, f"{path}: the tosser appends to it", appended.returncode, 0)
        finally:
            scratch.remove()
        results.case(f"owners: outbound of {outbound_owner}, flow files and files of {TOSSER_USER}, "
                     f"destinations of {NODE_USER}", problems)


def check_delivered(problems, path, content, source_mode, node):
    try:
        info = os.lstat(path)
    except OSError:
        problems.append(f"{path}: not delivered")
        return
    expect(problems, f"{path}: owner", info.st_uid, node.pw_uid)
    expect(problems, f"{path}: mode", oct(stat.S_IMODE(info.st_mode)), oct(source_mode & 0o777))
    expect(problems, f"{path}: read by the node's tosser", as_user(node, ["cat", path]).stdout, content)


# --- FIFOs, sockets and devices --------------------------------------------

def special_files(program, parent, results):
    def fifo(path):
        os.mkfifo(path)

    def device(numbers):
        def make(path):
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(*numbers))
        return make

    def listening_socket(path):
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(1)
        return server

    kinds = [("a FIFO", fifo, False), ("a FIFO that a writer holds open", fifo, True),
             ("a socket", listening_socket, False)]
    if os.geteuid() == 0:
        kinds += [("a device like /dev/null", device((1, 3)), False),
                  ("a device like /dev/zero", device((1, 5)), False)]
    else:
        print("devices skipped: mknod needs root")
    places = ["packet", "flow file", "listed with '#'", "listed with '^'", "listed without prefix",
              "configured busy flag", "configuration file"]
    for kind, make, held in kinds:
        for place in places:
            scratch = Scratch(parent)
            holder = None
            try:
                os.makedirs(scratch.at("In27"))
                os.makedirs(scratch.at("Outbound"))
                os.makedirs(scratch.at("Flags"))
                hold = data(4, 3000)
                write(scratch.at("Outbound/00fa001b.hut"), hold)
                flag = scratch.at("Flags/27.bsy")
                config = f"2:250/27.0 {scratch.at('In27')} {flag}\n".encode()
                special = {"packet": "Outbound/00fa001b.out", "flow file": "Outbound/00fa001b.flo",
                           "configured busy flag": "Flags/27.bsy", "configuration file": "vantrope.cfg"
                           }.get(place, "Files/odd.zip")
                prefix = {"listed with '#'": "#", "listed with '^'": "^"}.get(place, "")
                flow = f"{prefix}{scratch.at(special)}\n".encode()
                if place.startswith("listed"):
                    write(scratch.at("Outbound/00fa001b.flo"), flow)
                if place != "configuration file":
                    write(scratch.at("vantrope.cfg"), config)
                os.makedirs(os.path.dirname(scratch.at(special)), exist_ok=True)
                try:
                    holder = make(scratch.at(special))
                except PermissionError:
                    print(f"skipped {kind} as {place}: it cannot be made here")
                    continue
                if held:
                    holder = os.open(scratch.at(special), os.O_RDWR)
                problems = []
                status, shown = program.run(scratch.root, ["2", scratch.at("Outbound"), scratch.at("Tosser")])
                if place == "configuration file":
                    expect(problems, "status", status, 1)
                    expect(problems, "console", shown, "\n    !Error:  can't open configfile.\a\a\a\n"
                           "             tried: vantrope.cfg\a\n\n"
                           "             Please make sure a configfile exists.\n\n    Exiting: errorlevel = 1.\n\n")
                elif place == "configured busy flag":
                    expect(problems, "status", status, peers.expected_status(shown))
                    expect(problems, "console", shown, busy(27))
                    expect(problems, "the node's packet", read(scratch.at("Outbound/00fa001b.hut")), hold)
                else:
                    expect(problems, "status", status, peers.expected_status(shown))
                    tried = report("Can't open sourcefile.", scratch.at(special)) if place.startswith("listed") else ""
                    expect(problems, "console", shown, free(27) + tried)
                    expect(problems, "delivered", sorted(os.listdir(scratch.at("In27"))), ["00fa001b.pkt"])
                    expect(problems, "the hold packet", read(scratch.at("In27/00fa001b.pkt")), hold)
                    if place.startswith("listed"):
                        expect(problems, "the flow file", read(scratch.at("Outbound/00fa001b.flo")), flow)
                try:
                    mode = os.lstat(scratch.at(special)).st_mode
                    expect(problems, "left a special file", stat.S_ISREG(mode) or stat.S_ISDIR(mode), False)
                except FileNotFoundError:
                    problems.append(f"{special} was removed")
                results.case(f"special files: {kind} as {place}", problems)
            finally:
                if isinstance(holder, int):
                    os.close(holder)
                elif holder is not None:
                    holder.close()
                scratch.remove()


# --- A directory under a listed file's name ---------------------------------

def directory_in_the_way(program, parent, results):
    bundle = data(5, 25000)
    for where in ("one file system", "two file systems"):
        for prefix in ("#", "^", ""):
            for directory_name in ("news.zip", "NEWS.ZIP"):
                scratch = Scratch(parent)
                try:
                    with destination_on(scratch, where) as parent_of_destination:
                        destination = f"{parent_of_destination}/In27"
                        os.makedirs(f"{destination}/{directory_name}")
                        os.makedirs(scratch.at("Tosser"))
                        write(scratch.at("Files/news.zip"), bundle)
                        write(scratch.at("vantrope.cfg"), f"2:250/27.0 {destination}\n".encode())
                        flow = f"{prefix}{scratch.at('Files/news.zip')}\r\n".encode()
                        write(scratch.at("Outbound/00fa001b.flo"), flow)
                        problems = []
                        status, shown = program.run(scratch.root, ["2", scratch.at("Outbound"),
                                                                   scratch.at("Tosser")])
                        expect(problems, "status", status, peers.expected_status(shown))
                        expect(problems, "console", shown,
                               free(27) + report("Can't creat destinationfile.", lower(destination) + "\\news.zip"))
                        expect(problems, "the flow file", read(scratch.at("Outbound/00fa001b.flo")), flow)
                        expect(problems, "the source", read(scratch.at("Files/news.zip")), bundle)
                        expect(problems, "the destination", sorted(os.listdir(destination)), [directory_name])
                        expect(problems, "the directory", os.listdir(f"{destination}/{directory_name}"), [])
                    results.case(f"directory in the way: {where}, prefix {prefix!r}, directory {directory_name}",
                                 problems)
                finally:
                    scratch.remove()


# --- Errors injected into system calls -------------------------------------

def known_to_strace(calls):
    """The calls of `calls` that this strace knows by name."""
    return [call for call in calls
            if subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0]


def injected(*faults):
    """strace switches that make each call of each group fail with its error
    (one trace set: a second one would replace the first)."""
    traced = []
    switches = []
    for calls, error in faults:
        calls = known_to_strace(calls)
        traced += calls
        switches += ["-e", f"inject={','.join(calls)}:error={error}"]
    return ["-e", f"trace={','.join(traced)}"] + switches


def injected_errors(program, parent, results):
    if shutil.which("strace") is None:
        raise Skip("strace is missing (apt-get install strace)")
    if subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"], stderr=subprocess.DEVNULL).returncode:
        raise Skip("strace cannot trace here")
    modes = ["fchmod", "fchmodat", "fchmodat2", "chmod"]
    owners_calls = ["fchown", "fchownat", "chown", "lchown"]
    faults = [
        ("nothing injected", []),
        ("the kernel copy is refused (EPERM)", injected((["copy_file_range"], "EPERM"))),
        ("no exclusive rename (EINVAL) and no hard links (EPERM)",
         injected((["renameat2"], "EINVAL"), (["link", "linkat"], "EPERM"))),
        ("modes are refused (EPERM)", injected((modes, "EPERM"))),
        ("modes are not supported (EOPNOTSUPP)", injected((modes, "EOPNOTSUPP"))),
    ]
    if os.geteuid() == 0:
        faults.append(("owners are refused (EPERM)", injected((owners_calls, "EPERM"))))
    hut, out, mail, news, info = data(6, 25000), data(7, 3000), data(8, 12000), data(9, 5000), data(10, 300)
    for where in ("one file system", "two file systems"):
        for label, strace in faults:
            scratch = Scratch(parent)
            try:
                with destination_on(scratch, where) as parent_of_destination:
                    destination = f"{parent_of_destination}/In27"
                    older = data(11, 100)
                    write(f"{destination}/00fa001b.pkt", older)
                    write(scratch.at("Outbound/00fa001b.hut"), hut)
                    write(scratch.at("Outbound/00fa001b.out"), out)
                    write(scratch.at("Files/mail.zip"), mail)
                    write(scratch.at("Files/news.zip"), news)
                    write(scratch.at("Tosser/info.txt"), info)
                    write(scratch.at("Outbound/00fa001b.flo"), f"^{scratch.at('Files/mail.zip')}\r\n"
                          f"#{scratch.at('Files/news.zip')}\r\ninfo.txt\r\n".encode())
                    write(scratch.at("vantrope.cfg"), f"2:250/27.0 {destination}\n".encode())
                    problems = []
                    status, shown = program.run(scratch.root, ["2", scratch.at("Outbound"), scratch.at("Tosser")],
                                                strace=strace)
                    expect(problems, "status", status, peers.expected_status(shown))
                    # 00fa001b.pkt waits already: the hold packet takes the next
                    # name, the normal packet the one after.
                    expect(problems, "console", shown, free(27) + "." + glyphs(len(hut)) + ".." + glyphs(len(mail)))
                    delivered = {name: read(f"{destination}/{name}") for name in os.listdir(destination)}
                    expect(problems, "delivered", delivered, {"00fa001b.pkt": older, "00fa001c.pkt": hut,
                                                             "00fa001d.pkt": out, "mail.zip": mail, "news.zip": news,
                                                             "info.txt": info})
                    expect(problems, "the outbound", sorted(os.listdir(scratch.at("Outbound"))), [])
                    expect(problems, "the files", {n: read(scratch.at(f"Files/{n}")) for n in
                                                   os.listdir(scratch.at("Files"))}, {"news.zip": b""})
            finally:
                scratch.remove()
            results.case(f"injected errors: {where}, {label}", problems)


GROUPS = {
    "spellings": spellings,
    "self-listing": self_listing,
    "own-packet": own_packet,
    "owners": owners,
    "special-files": special_files,
    "directory": directory_in_the_way,
    "injected-errors": injected_errors,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    parser.add_argument("--group", choices=sorted(GROUPS), action="append",
                        help="the group of cases to run (repeatable; default: all)")
    parser.add_argument("--disk", default=os.environ.get("IDENTITY_DISK", "/var/tmp"),
                        help="where the scratch directories go")
    args = parser.parse_args()
    program = Program(os.path.abspath(args.program))
    results = Results()
    skipped = []
    for group in args.group or list(GROUPS):
        try:
            GROUPS[group](program, args.disk, results)
        except Skip as reason:
            print(f"skipped {group}: {reason}")
            skipped.append(group)
    print(f"cases that hold: {results.passed}; cases that fail: {len(results.failed)}")
    if results.failed:
        sys.exit(1)
    if skipped and not results.passed:
        sys.exit(SKIPPED)


if __name__ == "__main__":
    main()
