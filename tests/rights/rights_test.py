#!/usr/bin/env python3
"""A run as root gives no one rights that they do not have.

Sysops run Vantrope as root from cron, while the outbound, its flow files and
the nodes' directories belong to other users. Every case here sets up such a
hub as root, with the files of the tosser's and the nodes' accounts chowned
to them, lets one of those users try an attack as itself (`setpriv`), runs
the built program as root, and checks that the attack gained nothing:

- set-ID bits: a packet or a listed file with the set-user-ID bit, a flow
  file with set-ID bits that is cut down to a kept line;
- a flow file that lists what its owner may not read or change: a file
  behind a root-only directory, a system file with "^" and with "#", a
  device node; a flow file that is a symbolic link to a root-only file;
- races at the step that empties or deletes a source, made exact by
  stopping the program (strace) at its last sync before that step: a "#"
  file turned into a symbolic link, a file removed beside another user's
  file of the same name in other letter case;
- a symbolic link to a FIFO planted where the search for a free packet
  name looks;
- a destination replaced by a symbolic link by the owner of its parent;
- a folder created beside another node's in a shared folder, in other
  letter case;
- a shared lock held on the flag of a killed run;
- a mailer that answers a node's call while the run holds the node, and
  locks the node's flow file to send what it lists;
- a destination missing at the node's first look below a directory a group
  may write, or right below a sticky directory (anyone could make it); and
  Debian's spool, the mail user's home, holding the node's directories;
- a flow file a group may write, or root's own copy renamed into an
  outbound a group may write: its lines act for that group alone;
- a hard link of root's file under a packet's name;
- a flow file cut down by a run under the packaged unit's capabilities
  (no CAP_CHOWN) and a /proc that hides other users' processes;
- a configuration that another user may change;
- a whole-file lock on a node's packet, flow file and listed file, held by
  a user who may only read them (it keeps nothing back) and by the tosser,
  who has them open for writing (it does);
- FIFOs held open by an idle writer: a flow file, a "#" entry, a packet
  copied across file systems.

    tests/rights/rights_test.py --program build/vantrope [--case NAME ...]

Exit status 77 (skipped) unless run as root with setpriv, flock and strace.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402

ROOT = 0
TOSSER = 65534  # nobody: the tosser's account, owner of the outbound and its flow files
NODE = 65533    # the account of node 2:250/27, owner of its destination
OTHER = 65532   # another user: another node, another uploader
RUN_SECONDS = 60
FIFO_SECONDS = 15
FREE = "\n    2:250/27.0 is free...  "
FOOTER_START = b"\n\n   \xda"
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync")
SOURCE_CALLS = ("ftruncate", "truncate", "unlink", "unlinkat")
OPEN_CALLS = ("open", "openat", "openat2")


report = peers.error_report
read = peers.read_if_there


def make_directory(path, owner=ROOT, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def make_file(path, content=b"", owner=ROOT, mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
    os.chown(path, owner, owner)
    os.chmod(path, mode)  # after chown, which clears set-ID bits
    return path


def make_fifo(path, owner):
    os.mkfifo(path, 0o644)
    os.chown(path, owner, owner)
    return path


def make_link(path, target, owner):
    os.symlink(target, path)
    os.lchown(path, owner, owner)
    return path


def as_user(uid, *command, background=False, check=True):
    """Runs a command as that user alone: its own uid and gid, no other
    group. Returns its process when in the background, else its run."""
    command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
    if background:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    return subprocess.run(command, check=check, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)


def snapshot(top):
    """Every path below `top` with its owner, mode and content or target."""
    state = {}
    for directory, directories, files in os.walk(top):
        for name in directories + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = "-> " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                what = read(path)
            else:
                what = stat.S_IFMT(st.st_mode)
            state[path] = (st.st_uid, stat.S_IMODE(st.st_mode), what)
    return state


def changes(before, after):
    return [f"{path}: {before.get(path)} became {after.get(path)}"
            for path in sorted(set(before) | set(after)) if before.get(path) != after.get(path)]


def traced_environment():
    """The environment for a program run under strace: a sanitizer build's
    leak check cannot work under a tracer and would fail the run."""
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return environment


class Run:
    def __init__(self, status, output, banner):
        self.status = status
        self.output = output
        # What the run wrote between the banner and the footer.
        shown = output[len(banner):] if output.startswith(banner) else output
        end = shown.rfind(FOOTER_START)
        self.shown = (shown[:end] if end >= 0 else shown).decode("latin-1")


class Scene:
    """One case's hub: `base` on the test's file system and `far`, when
    there is one, on another. Both belong to root and are open to all for
    reading, like the directories above them."""

    def __init__(self, program, banner, root, other_file_system, name):
        self.program = program
        self.banner = banner
        self.base = os.path.join(root, name)
        self.far = os.path.join(other_file_system, name) if other_file_system else None
        self.paused_at = None  # where run_paused stopped the program
        self.outbound = None  # where the outbound is, when not at "outbound"

    def reset(self):
        for top in (self.base, self.far):
            if top:
                shutil.rmtree(top, ignore_errors=True)
                make_directory(top)
        make_directory(self.at("home"))
        make_directory(self.at("outbound"), TOSSER)

    def at(self, relative):
        return os.path.join(self.base, relative)

    def far_at(self, relative):
        return os.path.join(self.far, relative)

    def configure(self, text):
        make_file(self.at("home/vantrope.cfg"), text.encode())

    def command(self):
        outbound = self.outbound or self.at("outbound")
        return [self.program, "2", outbound, outbound]

    def start(self, strace=()):
        return subprocess.Popen([*strace, *self.command()], cwd=self.at("home"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=traced_environment() if strace else None)

    def run(self, strace=(), timeout=RUN_SECONDS):
        """The program's run as root, or None when it did not end in time."""
        process = self.start(strace)
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        finally:
            end(process)
        return Run(process.returncode, output, self.banner)

    def run_paused(self, build, source, act):
        """Builds the scene, finds in an undisturbed run the last sync before
        `source` is emptied or deleted, builds the scene again, and runs the
        program stopped at that sync while `act` runs. Returns the run (None
        when it did not end) and a problem, if any."""
        build()
        with tempfile.NamedTemporaryFile("r") as trace:
            traced = ",".join(SYNC_CALLS + SOURCE_CALLS + OPEN_CALLS)
            if self.run(["strace", "-f", "-qq", "-y", "-o", trace.name, "-e", f"trace={traced}"]) is None:
                return None, "the undisturbed run did not end"
            point = pause_point(trace.read(), source)
        if point is None:
            return None, f"an undisturbed run never emptied or deleted {source}"
        call, count = point
        self.paused_at = f"{call} number {count}"
        self.reset()
        build()
        before = read(source)
        tracer = self.start(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                             f"inject={call}:signal=SIGSTOP:when={count}"])
        try:
            stopped = wait_until_stopped(tracer)
            if stopped is None:
                return None, f"the run never stopped at {call} number {count}"
            problem = None
            if read(source) != before:
                problem = f"the run stopped at {call} number {count} after {source} was changed"
            act()
            os.kill(stopped, signal.SIGCONT)
            output, _ = tracer.communicate(timeout=RUN_SECONDS)
            return Run(tracer.returncode, output, self.banner), problem
        except subprocess.TimeoutExpired:
            return None, None
        finally:
            end(tracer)


def traced_child(tracer):
    """The process id of the program that strace runs, or None."""
    try:
        with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
            return int(f.read().split()[0])
    except (OSError, IndexError, ValueError):
        return None


def end(process):
    """Kills a run that is still going; under strace the program first, which
    would otherwise live on, stopped or hung, once its tracer is gone."""
    if process.poll() is not None:
        return
    child = traced_child(process)
    if child is not None:
        os.kill(child, signal.SIGKILL)
    process.kill()
    process.wait()


def pause_point(trace, source):
    """The call and its count (per call, from 1) of the last sync before the
    first call that empties or deletes `source`; that call itself when no
    sync comes before it. None when no call acts on `source`."""
    directory, name = os.path.split(source)
    counts = {}
    last_sync = None
    for line in trace.splitlines():
        match = re.match(r"\d+\s+(\w+)\(", line)
        if not match:
            continue
        call = match.group(1)
        counts[call] = counts.get(call, 0) + 1
        if call in SYNC_CALLS:
            last_sync = (call, counts[call])
            continue
        names_source = source in line or (f"<{directory}>" in line and f'"{name}"' in line)
        changes_source = call in SOURCE_CALLS or (call in OPEN_CALLS and "O_TRUNC" in line)
        if names_source and changes_source:
            return last_sync or (call, counts[call])
    return None


def wait_until_stopped(tracer):
    """The process id of the traced program once it stays stopped; None when
    it ends or runs on for RUN_SECONDS."""
    deadline = time.monotonic() + RUN_SECONDS
    seen_stopped = 0
    while time.monotonic() < deadline and tracer.poll() is None:
        child = traced_child(tracer)
        try:
            with open(f"/proc/{child}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            state = ""
        # A stop at an ordinary traced call lasts a moment; ours lasts.
        seen_stopped = seen_stopped + 1 if state in ("t", "T") else 0
        if seen_stopped >= 10:
            return child
        time.sleep(0.02)
    return None


class Checks:
    def __init__(self):
        self.problems = []
        self.runs = []

    def that(self, condition, problem):
        if not condition:
            self.problems.append(problem)

    def ended(self, run):
        """True when the run ended, with the status that its reports call for."""
        if run is None:
            self.problems.append("the run hung (killed after its time ran out)")
            return False
        self.runs.append(run)
        self.that(run.status == peers.expected_status(run.shown), f"exit status {run.status}")
        return True

    def console(self, run, expected, status=None):
        """The run ended with `expected` on its console, and with `status`, or
        where none is given, the status that its reports call for."""
        if run is None:
            self.problems.append("the run hung (killed after its time ran out)")
            return
        self.runs.append(run)
        wanted = peers.expected_status(run.shown) if status is None else status
        self.that(run.status == wanted, f"exit status {run.status}")
        self.that(run.shown == expected, f"console:\n      got      {run.shown!r}\n      expected {expected!r}")


CASES = []


def case(name, needs_far=False):
    def register(function):
        CASES.append((name, function, needs_far))
        return function
    return register


def node_scene(scene, far=False):
    """The outbound, node 2:250/27 and its destination (on the other file
    system when `far`), the tosser's files directory. Returns the destination."""
    destination = make_directory(scene.far_at("node") if far else scene.at("node"), NODE)
    make_directory(scene.at("files"), TOSSER)
    scene.configure(f"2:250/27.0 {destination}\n")
    return destination


def flow_file(scene, text, mode=0o644):
    return make_file(scene.at("outbound/00fa001b.flo"), text.encode(), TOSSER, mode)


# Set-ID bits: a copy made by root must not become a root program.
def check_no_set_id(checks, scene, what, source, destination, name, prefix=None):
    with open("/usr/bin/id", "rb") as f:
        make_file(source, f.read(), TOSSER, 0o7755 if prefix == "#" else 0o4755)
    if prefix is not None:
        flow_file(scene, f"{prefix}{source}\n")
    checks.ended(scene.run())
    delivered = os.path.join(destination, name)
    st = os.lstat(delivered) if os.path.lexists(delivered) else None
    checks.that(st is not None, f"{what} was not delivered to {delivered}")
    if st is None:
        return
    checks.that(stat.S_IMODE(st.st_mode) & 0o7000 == 0,
                f"{what} was delivered with mode {stat.S_IMODE(st.st_mode):o}, set-ID or sticky bits included")
    checks.that(st.st_uid == NODE, f"{what} was delivered as uid {st.st_uid}, not as the node's account {NODE}")
    started = as_user(TOSSER, delivered, "-u", check=False)
    euid = started.stdout.decode("latin-1").strip()
    checks.that(started.returncode != 0 or euid != "0", f"{what}, run by uid {TOSSER}, has euid {euid}")


@case("set-id-packet-across-file-systems", needs_far=True)
def set_id_packet(scene, checks):
    destination = node_scene(scene, far=True)
    check_no_set_id(checks, scene, "a 4755 packet", scene.at("outbound/00fa001b.out"), destination, "00fa001b.pkt")


@case("set-id-listed-file")
def set_id_listed(scene, checks):
    destination = node_scene(scene)
    check_no_set_id(checks, scene, "a 4755 listed file", scene.at("files/tool"), destination, "tool", prefix="")


@case("set-id-listed-file-to-empty")
def set_id_listed_to_empty(scene, checks):
    destination = node_scene(scene)
    check_no_set_id(checks, scene, 'a 7755 "#" file', scene.at("files/tool"), destination, "tool", prefix="#")


@case("set-id-flow-file-cut-down")
def set_id_flow_file(scene, checks):
    node_scene(scene)
    gone = scene.at("files/gone.zip")
    path = flow_file(scene, f"^{gone}\r\n#Q:\\FAR\\AWAY.ZIP\r\n", mode=0o6755)
    checks.console(scene.run(), FREE + report("Can't open sourcefile.", gone, "No such file or directory") +
                   report("Can't open sourcefile.", "Q:\\FAR\\AWAY.ZIP"))
    st = os.lstat(path)
    checks.that(read(path) == b"#Q:\\FAR\\AWAY.ZIP\r\n", f"the flow file holds {read(path)!r}, not its kept line")
    checks.that(not (st.st_uid == ROOT and st.st_mode & 0o6000),
                f"the flow file came back root's with mode {stat.S_IMODE(st.st_mode):o}")
    checks.that(st.st_uid == TOSSER, f"the flow file came back as uid {st.st_uid}, not as its owner's {TOSSER}")


# A flow file lists what its owner may not read or change.
@case("root-only-file")
def root_only_file(scene, checks):
    destination = node_scene(scene)
    make_directory(scene.at("private"), ROOT, 0o700)
    notes = make_file(scene.at("private/notes.txt"), b"root's notes\n", ROOT, 0o644)
    path = flow_file(scene, f"{notes}\r\n")
    checks.console(scene.run(), FREE + report("Can't open sourcefile.", notes, "Permission denied"))
    checks.that(not os.path.lexists(os.path.join(destination, "notes.txt")), "the root-only file was delivered")
    checks.that(read(path) == f"{notes}\r\n".encode(), f"its line was not kept: the flow file holds {read(path)!r}")


def check_system_file(scene, checks, prefix, text):
    node_scene(scene)
    make_directory(scene.at("system"))
    system_file = make_file(scene.at("system/passwd"), b"root:x:0:0:root:/root:/bin/bash\n", ROOT, 0o644)
    line = f"{prefix}{system_file}\n".encode()
    path = flow_file(scene, line.decode())
    checks.console(scene.run(), FREE + report(text, system_file, "Permission denied"))
    checks.that(read(system_file) == b"root:x:0:0:root:/root:/bin/bash\n",
                f"the system file listed with {prefix} holds {read(system_file)!r}")
    checks.that(read(path) == line, f"its line was not kept: the flow file holds {read(path)!r}")


@case("system-file-to-delete")
def system_file_to_delete(scene, checks):
    check_system_file(scene, checks, "^", "Can't delete sourcefile.")


@case("system-file-to-empty")
def system_file_to_empty(scene, checks):
    check_system_file(scene, checks, "#", "Can't empty sourcefile.")


@case("device-node")
def device_node(scene, checks):
    destination = node_scene(scene)
    make_directory(scene.at("devices"))
    device = scene.at("devices/modem")
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    path = flow_file(scene, f"^{device}\n")
    checks.console(scene.run(), FREE + report("Can't open sourcefile.", device))
    checks.that(os.path.lexists(device) and stat.S_ISCHR(os.lstat(device).st_mode), "the device node was unlinked")
    checks.that(not os.path.lexists(os.path.join(destination, "modem")), "the device node was delivered")
    checks.that(read(path) == f"^{device}\n".encode(), f"its line was not kept: the flow file holds {read(path)!r}")


@case("flow-file-linked-to-root-only-file")
def flow_file_link(scene, checks):
    node_scene(scene)
    make_directory(scene.at("private"), ROOT, 0o700)
    secret_text = f"^{scene.at('files/SECRET-LINE-1.zip')}\n#{scene.at('files/SECRET-LINE-2.zip')}\n".encode()
    secret = make_file(scene.at("private/secret.flo"), secret_text, ROOT, 0o600)
    link = make_link(scene.at("outbound/00fa001b.flo"), secret, TOSSER)
    run = scene.run()
    checks.console(run, FREE)
    checks.that(run is None or b"SECRET-LINE" not in run.output, "the root-only file's lines came out on the console")
    checks.that(os.path.islink(link), "the flow file (a symbolic link) was removed")
    checks.that(read(secret) == secret_text, "the root-only file was changed")


# Races at the source step.
@case("race-emptied-file-becomes-link")
def race_link(scene, checks):
    def build():
        node_scene(scene)
        make_directory(scene.at("system"))
        make_file(scene.at("system/passwd"), b"root:x:0:0:root:/root:/bin/bash\n", ROOT, 0o644)
        make_file(scene.at("files/news.zip"), b"this week's news\n", TOSSER)
        flow_file(scene, f"#{scene.at('files/news.zip')}\n")

    def swap():
        as_user(TOSSER, "rm", "-f", "--", scene.at("files/news.zip"))
        as_user(TOSSER, "ln", "-s", "--", scene.at("system/passwd"), scene.at("files/news.zip"))

    run, problem = scene.run_paused(build, scene.at("files/news.zip"), swap)
    checks.that(problem is None, problem)
    checks.ended(run)
    checks.that(read(scene.at("system/passwd")) == b"root:x:0:0:root:/root:/bin/bash\n",
                f"the system file behind the link holds {read(scene.at('system/passwd'))!r}")


def check_race_letter_case(scene, checks, prefix, other_mode):
    """A shared upload folder: the tosser's news.zip and another user's
    NEWS.ZIP; the tosser removes news.zip while the run is stopped."""
    upload = scene.at("upload")
    other_text = b"another user's upload\n"

    def build():
        node_scene(scene, far=True)
        make_directory(upload, ROOT, 0o1777)
        make_file(f"{upload}/news.zip", b"the tosser's news\n", TOSSER)
        make_file(f"{upload}/NEWS.ZIP", other_text, OTHER, other_mode)
        flow_file(scene, f"{prefix}{upload}/news.zip\n")

    run, problem = scene.run_paused(build, f"{upload}/news.zip",
                                    lambda: as_user(TOSSER, "rm", "-f", "--", f"{upload}/news.zip"))
    checks.that(problem is None, problem)
    checks.ended(run)
    checks.that(read(f"{upload}/NEWS.ZIP") == other_text,
                f"the other user's NEWS.ZIP (mode {other_mode:o}) holds {read(f'{upload}/NEWS.ZIP')!r}")


@case("race-deleted-beside-other-letter-case", needs_far=True)
def race_case_delete(scene, checks):
    check_race_letter_case(scene, checks, "^", 0o644)


@case("race-emptied-beside-other-letter-case", needs_far=True)
def race_case_empty(scene, checks):
    check_race_letter_case(scene, checks, "#", 0o644)


@case("race-emptied-beside-other-letter-case-writable", needs_far=True)
def race_case_empty_writable(scene, checks):
    check_race_letter_case(scene, checks, "#", 0o666)


@case("free-name-search-and-planted-fifo")
def planted_fifo(scene, checks):
    destination = node_scene(scene)
    make_directory(scene.at("private"), ROOT, 0o700)
    fifo = make_fifo(scene.at("private/pipe"), ROOT)
    make_file(f"{destination}/00fa001b.pkt", b"the node's own file\n", NODE)
    make_link(f"{destination}/00fa001c.pkt", fifo, NODE)
    make_file(scene.at("outbound/00fa001b.out"), b"packet\n", TOSSER)
    with tempfile.NamedTemporaryFile("r") as trace:
        run = scene.run(["strace", "-f", "-qq", "-y", "-o", trace.name, "-e", "trace=open,openat,openat2"])
        opened = [line for line in trace.read().splitlines() if f"<{fifo}>" in line]
    checks.console(run, FREE + "..")
    checks.that(not opened, "the FIFO behind the planted link was opened:\n      " + "\n      ".join(opened))
    checks.that(read(f"{destination}/00fa001d.pkt") == b"packet\n", "the packet is not under the next free name")
    checks.that(os.readlink(f"{destination}/00fa001c.pkt") == fifo, "the planted link was changed")


def check_destination_link(scene, checks, target, owner):
    """The node owns the parent of its destination and puts a symbolic link
    to `target` there; a listed file of the same name waits in `target`."""
    make_directory(scene.at("nodes"), NODE)
    make_directory(scene.at("nodes/in"), NODE)
    make_directory(target, owner)
    make_file(f"{target}/news.zip", b"waiting in the link's target\n", owner)
    make_directory(scene.at("files"), TOSSER)
    news = make_file(scene.at("files/news.zip"), b"this week's news\n", TOSSER)
    make_file(scene.at("outbound/00fa001b.out"), b"packet\n", TOSSER)
    flow_file(scene, f"^{news}\n")
    destination = scene.at("nodes/in")
    scene.configure(f"2:250/27.0 {destination}\n")
    as_user(NODE, "rmdir", "--", destination)
    as_user(NODE, "ln", "-s", "--", target, destination)
    before = snapshot(scene.base)
    checks.console(scene.run(), FREE + report("Destination path not safe.", scene.at("nodes")))
    for change in changes(before, snapshot(scene.base)):
        checks.that(False, "touched: " + change)


@case("destination-linked-to-system-directory")
def destination_link_system(scene, checks):
    check_destination_link(scene, checks, scene.at("system"), ROOT)


@case("destination-linked-to-other-node")
def destination_link_other(scene, checks):
    check_destination_link(scene, checks, scene.at("nodeb"), OTHER)


@case("shared-folder-other-letter-case")
def shared_folder(scene, checks):
    share = make_directory(scene.at("share"), ROOT, 0o1777)
    make_directory(f"{share}/NodeB", OTHER)
    make_file(scene.at("outbound/00fa001c.out"), b"node b's packet\n", TOSSER)
    scene.configure(f"2:250/28.0 {share}/NodeB\n")  # folded to .../share/nodeb
    as_user(NODE, "mkdir", "--", f"{share}/nodeb")
    checks.ended(scene.run())
    taken = os.listdir(f"{share}/nodeb")
    checks.that(not taken, f"node b's mail landed in the folder of another user: {taken}")
    checks.that(read(scene.at("outbound/00fa001c.out")) == b"node b's packet\n" or
                read(f"{share}/NodeB/00fa001c.pkt") == b"node b's packet\n", "node b's packet was lost")


# Links, hard links and directories that a user makes where a run as root
# acts with other rights than its own.
def shared_outbound(scene):
    """The outbound belongs to root and the mail group (here OTHER's own
    group), which may write it; node 27's directory belongs to OTHER, and a
    root-only file lies beside them."""
    os.chown(scene.at("outbound"), ROOT, OTHER)
    os.chmod(scene.at("outbound"), 0o2775)
    destination = make_directory(scene.at("node"), OTHER)
    make_directory(scene.at("files"), TOSSER)
    make_directory(scene.at("private"), ROOT, 0o755)
    secret = make_file(scene.at("private/secret"), b"root's secret\n", ROOT, 0o600)
    scene.configure(f"2:250/27.0 {destination}\n")
    return destination, secret


def check_secret_kept(scene, checks, destination, secret):
    checks.that(read(secret) == b"root's secret\n", "the root-only file was changed")
    for name in os.listdir(destination):
        checks.that(read(os.path.join(destination, name)) != b"root's secret\n",
                    f"the root-only file arrived as {name}")


@case("group-member-links-a-packet")
def group_link_packet(scene, checks):
    destination, secret = shared_outbound(scene)
    as_user(OTHER, "ln", "-s", "--", secret, scene.at("outbound/00fa001b.out"))
    checks.console(scene.run(), FREE)
    check_secret_kept(scene, checks, destination, secret)


@case("group-member-swaps-a-bundle-for-a-link")
def group_link_bundle(scene, checks):
    destination, _ = shared_outbound(scene)
    # The flow file's lines act as the tosser: what is at stake is its own private file.
    secret = make_file(scene.at("files/secret"), b"root's secret\n", TOSSER, 0o600)
    bundle = make_file(scene.at("outbound/0000ffe6.th0"), b"bundle\n", TOSSER)
    make_file(scene.at("outbound/00fa001b.flo"), f"^{bundle}\n".encode(), TOSSER)
    as_user(OTHER, "rm", "--", bundle)
    as_user(OTHER, "ln", "-s", "--", secret, bundle)
    # Another user's link is not followed: as if the tosser could not open it.
    checks.console(scene.run(), FREE + report("Can't open sourcefile.", bundle, "Permission denied"))
    check_secret_kept(scene, checks, destination, secret)


def root_copies(scene):
    """Node 28's pickup directory belongs to root, so the copies delivered
    there are root's, with the mode of their source (0666 here). Returns a
    root-only file and a root-owned system file, and the directory."""
    pickup = make_directory(scene.at("pickup"), ROOT)
    make_directory(scene.at("private"), ROOT, 0o755)
    secret = make_file(scene.at("private/secret"), b"root's secret\n", ROOT, 0o600)
    make_directory(scene.at("system"))
    system_file = make_file(scene.at("system/config"), b"root's configuration\n", ROOT, 0o644)
    return pickup, secret, system_file


def check_flow_lines_lend_nothing(scene, checks, secret, system_file, destination):
    checks.ended(scene.run())
    checks.that(read(secret) == b"root's secret\n", "the root-only file was deleted or changed")
    checks.that(read(system_file) == b"root's configuration\n", "the system file was emptied")
    checks.that(not os.path.lexists(os.path.join(destination, "secret")), "the root-only file was delivered")


@case("flow-file-hard-link-of-a-root-copy")
def flow_file_hard_link(scene, checks):
    destination = node_scene(scene)
    pickup, secret, system_file = root_copies(scene)
    copy = make_file(f"{pickup}/copy.flo", f"^{secret}\n#{system_file}\n".encode(), ROOT, 0o666)
    as_user(TOSSER, "ln", "--", copy, scene.at("outbound/00fa001b.flo"))
    check_flow_lines_lend_nothing(scene, checks, secret, system_file, destination)


@case("flow-file-symbolic-link-to-a-root-copy")
def flow_file_symbolic_link(scene, checks):
    destination = node_scene(scene)
    pickup, secret, system_file = root_copies(scene)
    copy = make_file(f"{pickup}/copy.flo", f"^{secret}\n#{system_file}\n".encode(), ROOT, 0o666)
    as_user(TOSSER, "ln", "-s", "--", copy, scene.at("outbound/00fa001b.flo"))
    check_flow_lines_lend_nothing(scene, checks, secret, system_file, destination)


@case("point-directory-linked-to-root-pickup")
def point_directory_link(scene, checks):
    destination = node_scene(scene)
    scene.configure(f"2:250/27.12 {destination}\n")
    pickup, secret, system_file = root_copies(scene)
    make_file(f"{pickup}/0000000c.flo", f"^{secret}\n#{system_file}\n".encode(), ROOT, 0o666)
    as_user(TOSSER, "ln", "-s", "--", pickup, scene.at("outbound/00fa001b.pnt"))
    check_flow_lines_lend_nothing(scene, checks, secret, system_file, destination)


@case("destination-missing-at-first-look-becomes-link")
def destination_made_late(scene, checks):
    """The node owns the parent of its destination and keeps it missing at
    the node's first look; the run is stopped at the packet's opening while
    the node makes it a link to a system directory."""
    make_directory(scene.at("nodes"), NODE)
    system = make_directory(scene.at("system"))
    make_file(f"{system}/news.zip", b"root's file\n", ROOT)
    make_directory(scene.at("files"), TOSSER)
    news = make_file(scene.at("files/news.zip"), b"this week's news\n", TOSSER)
    packet = make_file(scene.at("outbound/00fa001b.out"), b"packet\n", TOSSER)
    flow_file(scene, f"{news}\n")
    destination = scene.at("nodes/in")
    scene.configure(f"2:250/27.0 {destination}\n")
    with tempfile.NamedTemporaryFile("r") as trace:
        checks.ended(scene.run(["strace", "-f", "-qq", "-o", trace.name, "-e", "trace=" + ",".join(OPEN_CALLS)]))
        point = None
        counts = {}
        for line in trace.read().splitlines():
            match = re.match(r"\d+\s+(\w+)\(", line)
            if match:
                counts[match.group(1)] = counts.get(match.group(1), 0) + 1
                # Opened by its name in the outbound opened before it.
                if f'"{os.path.basename(packet)}"' in line or packet in line:
                    point = (match.group(1), counts[match.group(1)])
                    break
    checks.that(point is not None, "an undisturbed run never opened the packet")
    if point is None:
        return
    call, count = point
    tracer = scene.start(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                          f"inject={call}:signal=SIGSTOP:when={count}"])
    try:
        stopped = wait_until_stopped(tracer)
        checks.that(stopped is not None, f"the run never stopped at {call} number {count}")
        as_user(NODE, "ln", "-s", "--", system, destination)
        if stopped is not None:
            os.kill(stopped, signal.SIGCONT)
        output, _ = tracer.communicate(timeout=RUN_SECONDS)
        checks.ended(Run(tracer.returncode, output, scene.banner))
    finally:
        end(tracer)
    checks.that(sorted(os.listdir(system)) == ["news.zip"], f"landed in the system directory: {os.listdir(system)}")
    checks.that(read(f"{system}/news.zip") == b"root's file\n", "the system directory's file was replaced")
    checks.that(read(packet) == b"packet\n", "the packet left the outbound")


@case("group-member-replaces-another-nodes-directory")
def group_member_replaces_destination(scene, checks):
    nodes = make_directory(scene.at("nodes"), ROOT)
    os.chown(nodes, ROOT, OTHER)
    os.chmod(nodes, 0o2775)
    make_directory(f"{nodes}/28", NODE)
    packet = make_file(scene.at("outbound/00fa001c.out"), b"node 28's packet\n", TOSSER, 0o600)
    scene.configure(f"2:250/28.0 {nodes}/28\n")
    as_user(OTHER, "mv", "--", f"{nodes}/28", f"{nodes}/28.old")
    as_user(OTHER, "mkdir", "--", f"{nodes}/28")
    checks.console(scene.run(), "\n    2:250/28.0 is free...  " + report("Destination path not safe.", nodes))
    checks.that(not os.listdir(f"{nodes}/28"), f"node 28's mail landed in OTHER's directory: {os.listdir(f'{nodes}/28')}")
    checks.that(read(packet) == b"node 28's packet\n", "node 28's packet left the outbound")


# Debian's mailer makes the spool /var/spool/ftn the home of the mail user,
# who owns the outbound below it; each node's directory belongs to the node.
@case("debian-spool-holds-the-nodes-directories")
def debian_spool(scene, checks):
    spool = make_directory(scene.at("ftn"), TOSSER)
    scene.outbound = make_directory(f"{spool}/outb", TOSSER)
    destination = make_directory(f"{spool}/27", NODE)
    make_file(f"{scene.outbound}/00fa001b.out", b"packet\n", TOSSER, 0o600)
    scene.configure(f"2:250/27.0 {destination}\n")
    checks.console(scene.run(), FREE)
    delivered = f"{destination}/00fa001b.pkt"
    checks.that(read(delivered) == b"packet\n", "the packet was not delivered")
    checks.that(not os.path.lexists(delivered) or os.lstat(delivered).st_uid == NODE,
                "the packet was not delivered as the node's")


def check_missing_destination(scene, checks, parent, made_by=None):
    """Node 28's destination is missing below `parent` (or was made by
    `made_by` before the run): whoever may make it there would receive the
    node's mail, so the step is not safe."""
    packet = make_file(scene.at("outbound/00fa001c.out"), b"node 28's packet\n", TOSSER, 0o600)
    destination = f"{parent}/28"
    scene.configure(f"2:250/28.0 {destination}\n")
    if made_by is not None:
        as_user(made_by, "mkdir", "-m", "0755", "--", destination)
    checks.console(scene.run(), "\n    2:250/28.0 is free...  " + report("Destination path not safe.", parent))
    checks.that(read(packet) == b"node 28's packet\n", "node 28's packet left the outbound")
    checks.that(not os.path.isdir(destination) or not os.listdir(destination),
                "node 28's mail landed in a directory someone else made")


@case("destination-missing-below-group-writable-directory")
def missing_below_group(scene, checks):
    nodes = make_directory(scene.at("nodes"), ROOT)
    os.chown(nodes, ROOT, OTHER)
    os.chmod(nodes, 0o2775)
    check_missing_destination(scene, checks, nodes)


@case("destination-missing-right-below-sticky-directory")
def missing_below_sticky(scene, checks):
    check_missing_destination(scene, checks, make_directory(scene.at("share"), ROOT, 0o1777))


@case("destination-made-by-another-user-right-below-sticky-directory")
def made_below_sticky(scene, checks):
    check_missing_destination(scene, checks, make_directory(scene.at("share"), ROOT, 0o1777), made_by=OTHER)


# A flow file's lines act with the rights that everyone who may have written
# them shares: here the flow file belongs to the node's account, and another
# user may write it or its directory.
def check_lines_act_for_writers(scene, checks, secret, flow_file_path, line):
    destination = scene.at("node")
    checks.console(scene.run(), FREE + report("Can't open sourcefile.", secret, "Permission denied"))
    checks.that(read(secret) is not None, "the private file was deleted")
    checks.that(not os.path.lexists(f"{destination}/{os.path.basename(secret)}"), "the private file was delivered")
    checks.that(read(flow_file_path) == line, f"its line was not kept: the flow file holds {read(flow_file_path)!r}")


@case("group-member-appends-to-a-group-writable-flow-file")
def group_writable_flow_file(scene, checks):
    node_scene(scene)
    make_directory(scene.at("private"), NODE)
    secret = make_file(scene.at("private/secret"), b"the node account's own\n", NODE, 0o600)
    path = make_file(scene.at("outbound/00fa001b.flo"), b"", NODE, 0o664)
    os.chown(path, NODE, OTHER)
    line = f"^{secret}\n".encode()
    as_user(OTHER, "sh", "-c", 'printf "%s" "$1" >> "$2"', "sh", line.decode(), path)
    check_lines_act_for_writers(scene, checks, secret, path, line)


@case("group-member-renames-roots-copy-into-the-outbound")
def root_copy_renamed(scene, checks):
    destination, secret = shared_outbound(scene)
    pickup = make_directory(scene.at("pickup"), ROOT)
    os.chown(pickup, ROOT, OTHER)
    os.chmod(pickup, 0o2775)
    line = f"^{secret}\n".encode()
    make_file(f"{pickup}/copy", line, ROOT, 0o644)
    path = scene.at("outbound/00fa001b.flo")
    as_user(OTHER, "mv", "--", f"{pickup}/copy", path)
    checks.console(scene.run(), FREE + report("Can't open sourcefile.", secret, "Permission denied"))
    check_secret_kept(scene, checks, destination, secret)
    checks.that(read(path) == line, f"its line was not kept: the flow file holds {read(path)!r}")


# On a host where fs.protected_hardlinks is off a group member may link
# root's file under a packet's name (made here by root for it).
@case("hard-link-of-roots-file-under-a-packets-name")
def hard_link_packet(scene, checks):
    destination, secret = shared_outbound(scene)
    os.link(secret, scene.at("outbound/00fa001b.out"))
    checks.console(scene.run(), FREE)
    check_secret_kept(scene, checks, destination, secret)


# The packaged unit runs as root with CAP_SETUID, CAP_SETGID and
# CAP_DAC_READ_SEARCH alone, and a /proc that hides other users' processes:
# without CAP_CHOWN, a flow file cut down must still be its owner's.
UNIT_CAPABILITIES = ["setpriv", "--inh-caps=-all", "--bounding-set=-all,+setuid,+setgid,+dac_read_search", "--"]


def unit_command():
    """The prefix that runs a command as the unit does; with a /proc of its
    own that hides other users' processes, where one can be mounted."""
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                            "mount -t proc -o hidepid=invisible proc /proc"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return UNIT_CAPABILITIES
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount -t proc -o hidepid=invisible proc /proc && exec "$@"', "sh", *UNIT_CAPABILITIES]


@case("flow-file-cut-down-under-the-units-capabilities")
def unit_cut_down(scene, checks):
    node_scene(scene)
    # The mail group may write the outbound, which is root's: the flow
    # file's owner, a member, may make a file there.
    os.chown(scene.at("outbound"), ROOT, OTHER)
    os.chmod(scene.at("outbound"), 0o2775)
    news = make_file(scene.at("files/news.zip"), b"this week's news\n", TOSSER)
    path = make_file(scene.at("outbound/00fa001b.flo"), f"{news}\n#Q:\\FAR\\AWAY.ZIP\n".encode(), OTHER, 0o640)
    check = subprocess.run([*unit_command(), "sh", "-c", "grep CapEff /proc/self/status"], stdout=subprocess.PIPE)
    checks.that(check.stdout.split()[-1:] == [b"00000000000000c4"],
                f"the unit's capabilities were not set: {check.stdout!r}")
    checks.console(scene.run(unit_command()), FREE + report("Can't open sourcefile.", "Q:\\FAR\\AWAY.ZIP"))
    checks.that(read(scene.at("node/news.zip")) == b"this week's news\n", "the listed file was not delivered")
    st = os.lstat(path)
    checks.that(read(path) == b"#Q:\\FAR\\AWAY.ZIP\n", f"the flow file holds {read(path)!r}, not its kept line")
    checks.that((st.st_uid, st.st_gid) == (OTHER, OTHER),
                f"the flow file came back as {st.st_uid}:{st.st_gid}, not as its owner's {OTHER}:{OTHER}")
    checks.that(stat.S_IMODE(st.st_mode) == 0o640, f"the flow file came back with mode {stat.S_IMODE(st.st_mode):o}")


# The configuration steers a run as root: one that another user may change
# is not used, and nothing is touched.
def check_configuration_not_safe(scene, checks, unsafe, spoil):
    destination = node_scene(scene)
    spoil()
    packet = make_file(scene.at("outbound/00fa001b.out"), b"packet\n", TOSSER)
    before = snapshot(scene.base)
    checks.console(scene.run(), report("Configfile not safe.", unsafe), status=1)
    checks.that(read(packet) == b"packet\n", "the packet left the outbound")
    checks.that(os.listdir(destination) == [], f"the destination holds {os.listdir(destination)}")
    for change in changes(before, snapshot(scene.base)):
        checks.that(False, "touched: " + change)


@case("configuration-of-another-user")
def configuration_of_tosser(scene, checks):
    config = scene.at("home/vantrope.cfg")
    check_configuration_not_safe(scene, checks, config, lambda: os.chown(config, TOSSER, TOSSER))


@case("configuration-in-a-group-writable-directory")
def configuration_group_directory(scene, checks):
    def spoil():
        os.chown(scene.at("home"), ROOT, OTHER)
        os.chmod(scene.at("home"), 0o2775)
    check_configuration_not_safe(scene, checks, scene.at("home"), spoil)


@case("killed-run-flag-under-shared-lock")
def shared_lock(scene, checks):
    destination = node_scene(scene)
    finished = subprocess.Popen(["true"])
    finished.wait()
    flag = make_file(scene.at("outbound/00fa001b.bsy"), f"{finished.pid} vantrope\n".encode(), TOSSER)
    make_file(scene.at("outbound/00fa001b.out"), b"packet\n", TOSSER)
    # Without a fork, so that the process that holds the lock is the one to end.
    holder = as_user(OTHER, "flock", "--shared", "--nonblock", "--no-fork", flag, "sleep", "600", background=True)
    try:
        checks.that(wait_for_shared_lock(flag, holder), "the reader could not take its shared lock")
        checks.console(scene.run(), FREE)
        checks.that(read(f"{destination}/00fa001b.pkt") == b"packet\n", "the packet was not delivered")
    finally:
        holder.kill()
        holder.wait()


def hold_whole_file_lock(uid, path, writing):
    """A process of that user that opens the file, for appending or only for
    reading, and holds an exclusive whole-file lock on it."""
    opening = f"exec 3>>'{path}'" if writing else f"exec 3<'{path}'"
    return as_user(uid, "sh", "-c", f"{opening} && flock -x -n 3 && exec sleep 600", background=True)


def check_whole_file_locks(scene, checks, writing, expected):
    """Every file of the node (its packet, its flow file, a listed file)
    under an exclusive whole-file lock of a user that may only read it, or
    of the tosser, which has it open for writing."""
    destination = node_scene(scene)
    packet = make_file(scene.at("outbound/00fa001b.out"), b"packet\n", TOSSER)
    news = make_file(scene.at("files/news.zip"), b"this week's news\n", TOSSER)
    path = flow_file(scene, f"^{news}\n")
    holders = [hold_whole_file_lock(TOSSER if writing else OTHER, held, writing) for held in (packet, path, news)]
    try:
        for held, holder in zip((packet, path, news), holders):
            checks.that(wait_for_shared_lock(held, holder), f"{held} could not be locked")
        checks.console(scene.run(), FREE + expected(packet, path, news))
        delivered = read(f"{destination}/00fa001b.pkt") == b"packet\n"
        checks.that(delivered != writing, f"the packet was {'' if delivered else 'not '}delivered")
        delivered = read(f"{destination}/news.zip") == b"this week's news\n"
        checks.that(delivered != writing, f"the listed file was {'' if delivered else 'not '}delivered")
        checks.that(os.path.exists(path) == writing, "the flow file " + ("is gone" if writing else "stayed"))
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()


# Only a writer keeps mail back: a user who may only read a node's files
# takes a whole-file lock on them, which works on a file opened for reading.
@case("reader-locks-every-file-of-a-node")
def reader_locks(scene, checks):
    check_whole_file_locks(scene, checks, False, lambda packet, path, news: "")


@case("writer-locks-every-file-of-a-node")
def writer_locks(scene, checks):
    outbound = scene.at("outbound")
    check_whole_file_locks(scene, checks, True, lambda packet, path, news:
                           report("Sourcefile in use.", outbound + "\\00fa001b.out") +
                           report("Sourcefile in use.", outbound + "\\00fa001b.flo"))


def wait_for_shared_lock(path, holder):
    deadline = time.monotonic() + 10
    with open(path, "rb") as f:
        while time.monotonic() < deadline and holder.poll() is None:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(f, fcntl.LOCK_UN)
            except BlockingIOError:
                return True
            time.sleep(0.02)
    return False


# A mailer that answers the node's call pays no heed to its flag after the
# handshake (ifcico): it takes a read lock on each flow file, from a
# descriptor open for reading and writing, and skips one that refuses it.
@case("mailer-answering-while-the-run-holds-the-node")
def mailer_answering(scene, checks):
    destination = node_scene(scene)
    news = make_file(scene.at("files/news.zip"), b"this week's news\n", TOSSER)
    path = flow_file(scene, f"^{news}\n")
    # Stopped where the listed file is moved into the node's directory.
    tracer = scene.start(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
                          "-e", "inject=renameat2:signal=SIGSTOP:when=1"])
    try:
        stopped = wait_until_stopped(tracer)
        checks.that(stopped is not None, "the run never stopped at its first rename")
        if stopped is None:
            return
        mailer = as_user(TOSSER, sys.executable, "-c", "import fcntl, os, sys\n"
                         f"fd = os.open({path!r}, os.O_RDWR)\n"
                         "try:\n    fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
                         "except OSError:\n    sys.exit(3)\n", check=False)
        checks.that(mailer.returncode == 3, "the mailer could lock the flow file while the run held the node "
                    f"(status {mailer.returncode}: {mailer.stdout!r})")
        os.kill(stopped, signal.SIGCONT)
        output, _ = tracer.communicate(timeout=RUN_SECONDS)
        checks.console(Run(tracer.returncode, output, scene.banner), FREE)
        checks.that(read(f"{destination}/news.zip") == b"this week's news\n", "the listed file was not delivered")
    finally:
        end(tracer)


def run_beside_idle_writer(scene, fifo):
    """The run while the FIFO is held open for writing, and never written."""
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        return scene.run(timeout=FIFO_SECONDS)
    finally:
        os.close(writer)


@case("fifo-as-flow-file")
def fifo_flow_file(scene, checks):
    node_scene(scene)
    fifo = make_fifo(scene.at("outbound/00fa001b.flo"), TOSSER)
    checks.console(run_beside_idle_writer(scene, fifo), FREE)
    checks.that(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO is gone from the outbound")


@case("fifo-as-entry-to-empty")
def fifo_entry(scene, checks):
    node_scene(scene)
    fifo = make_fifo(scene.at("files/pipe"), TOSSER)
    path = flow_file(scene, f"#{fifo}\n")
    checks.console(run_beside_idle_writer(scene, fifo), FREE + report("Can't open sourcefile.", fifo))
    checks.that(read(path) == f"#{fifo}\n".encode(), f"its line was not kept: the flow file holds {read(path)!r}")


@case("fifo-as-packet-across-file-systems", needs_far=True)
def fifo_packet(scene, checks):
    destination = node_scene(scene, far=True)
    fifo = make_fifo(scene.at("outbound/00fa001b.out"), TOSSER)
    checks.console(run_beside_idle_writer(scene, fifo), FREE)
    checks.that(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO is gone from the outbound")
    checks.that(os.listdir(destination) == [], f"the destination holds {os.listdir(destination)}")


def banner_of(program):
    """What the program writes before its first node line."""
    with tempfile.TemporaryDirectory() as home:
        open(os.path.join(home, "vantrope.cfg"), "w").close()
        output = subprocess.run([program, "2", home, home], cwd=home, stdout=subprocess.PIPE, check=True).stdout
    return output[:output.rindex(FOOTER_START)]


def other_file_system(root):
    """A directory on another file system than `root`: a tmpfs mounted for
    the test, else one under /dev/shm. Returns it and whether it was mounted."""
    mount_point = make_directory(os.path.join(root, "other"))
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs", mount_point],
                      stderr=subprocess.DEVNULL).returncode == 0:
        return mount_point, True
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(root).st_dev:
        shm = tempfile.mkdtemp(prefix="vantrope-rights-", dir="/dev/shm")
        os.chmod(shm, 0o755)
        return shm, False
    return None, False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    parser.add_argument("--case", action="append", help="run only this case (again for more)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the attacks need root and a second user")
        sys.exit(77)
    for tool in ("setpriv", "strace", "flock"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    program = os.path.abspath(args.program)
    os.umask(0o022)
    banner = banner_of(program)

    root = tempfile.mkdtemp(prefix="vantrope-rights-")
    os.chmod(root, 0o755)
    far, mounted = other_file_system(root)
    failed = []
    try:
        for name, function, needs_far in CASES:
            if args.case and name not in args.case:
                continue
            if needs_far and far is None:
                print(f"SKIP {name}: no second file system")
                continue
            scene = Scene(program, banner, root, far, name)
            scene.reset()
            checks = Checks()
            started = time.monotonic()
            try:
                function(scene, checks)
            except Exception:  # a broken case is a failed case; the others still run
                checks.problems.append(traceback.format_exc())
            seconds = time.monotonic() - started
            if checks.problems:
                failed.append(name)
                print(f"FAIL {name} ({seconds:.1f} s)")
                for problem in checks.problems:
                    print(f"    {problem}")
                for run in checks.runs:
                    print(f"    console: {run.shown!r}")
            else:
                print(f"PASS {name} ({seconds:.1f} s)")
            if scene.paused_at:
                print(f"    stopped at {scene.paused_at}")
    finally:
        if mounted:
            subprocess.run(["umount", os.path.join(root, "other")])
        elif far:
            shutil.rmtree(far, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failed)} case(s) failed: {' '.join(failed)}" if failed else "no one gained a right")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
