"""The outbound that the reliability trials and the power-cut trials work
on, and the promises checked after every trial."""
import os
import random
import re
import shutil
import subprocess

TEMPORARY = re.compile(r"^\.vantrope-\d+-[0-9a-f]{16}\.tmp$")


def data(seed, size):
    return random.Random(seed).randbytes(size)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


class Fixture:
    """The outbound, its files and the nodes' destinations.

    `mail` holds the outbound, the listed files and the tosser directory;
    `home` the destinations and vantrope.cfg. On two file systems the
    program copies; on one it renames. Given `far`, a directory elsewhere
    (on the destinations' file system, say), the point of the first node
    gets a flow file of its own that lists one "#" file there: a flow file
    that is removed whole while its "#" file waits to be emptied."""

    def __init__(self, home, mail, nodes=1, far=None):
        self.home = home
        self.mail = mail
        self.nodes = nodes
        self.far = far

    def build(self):
        for root in (self.home, self.mail) + ((self.far,) if self.far else ()):
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(root)
        self.packets = []  # (source, content, destination)
        self.listed = []   # (prefix, source, content, destination, line, flow file)
        self.untouched = {}
        self.flow_files = {}
        out = f"{self.mail}/outbound"
        config = []
        if self.far:
            # A node with a packet alone, before the nodes with "#" lines: its
            # destination gets no copy to sync, only the packet that the
            # outbound's sync for those lines takes out of the outbound.
            lone = f"{self.home}/in26"
            os.makedirs(lone)
            config.append(f"2:250/26.0 {lone}\n")
            self.add_packet(f"{out}/00fa001a.hut", data(261, 20000), lone)
        for n in range(self.nodes):
            node = 27 + n
            base = f"{out}/00fa{node:04x}"
            dest = f"{self.home}/in{node}"
            point_dest = f"{self.home}/in{node}p"
            for d in (dest, point_dest):
                os.makedirs(d)
            config.append(f"2:250/{node}.0 {dest}\n2:250/{node}.12 {point_dest}\n")
            self.add_packet(f"{base}.hut", data(node * 10 + 1, 30000), dest)
            self.add_packet(f"{base}.out", data(node * 10 + 2, 5000), dest)
            self.add_packet(f"{base}.pnt/0000000c.dut", data(node * 10 + 3, 12000), point_dest)
            self.untouched[f"{base}.cut"] = data(node * 10 + 4, 100)
            files = f"{self.mail}/files{node}"
            tosser = f"{self.mail}/tosser"
            # news.zip is listed by both flow files, under two spellings.
            self.add_flow_file(f"{base}.hlo", dest, [
                ("^", f"{files}/hold.zip", f"^{files}/hold.zip\n", data(node * 10 + 5, 4000)),
                ("#", f"{files}/news.zip", f"#{files}/news.zip\n", data(node * 10 + 6, 25000)),
            ])
            self.add_flow_file(f"{base}.flo", dest, [
                # news.zip again, spelled relative to the tosser directory.
                ("#", f"{files}/news.zip", f"#../files{node}/news.zip\r\n", data(node * 10 + 6, 25000)),
                ("^", f"{files}/mail.zip", f"^{files}/mail.zip\r\n", data(node * 10 + 7, 9000)),
                ("", f"{tosser}/info{node}.txt", f"info{node}.txt\n", data(node * 10 + 8, 300)),
                ("^", f"{tosser}/bundles/00fa{node:04x}.mo0", f"^bundles/00fa{node:04x}.mo0\n",
                 data(node * 10 + 9, 7000)),
                ("^", f"{files}/missing.zip", f"^{files}/missing.zip\n", None),
                ("#", "Q:\\FAR\\AWAY.ZIP", "#Q:\\FAR\\AWAY.ZIP\r\n", None),
            ])
            if self.far and n == 0:
                self.add_flow_file(f"{base}.pnt/0000000c.flo", point_dest, [
                    ("#", f"{self.far}/weekly.zip", f"#{self.far}/weekly.zip\n", data(node * 10 + 10, 6000)),
                ])
        if self.nodes == 1:
            os.makedirs(f"{self.home}/in21")
            config.append(f"21:291/175.0 {self.home}/in21\n")
            self.add_packet(f"{out}.015/012300af.out", data(21, 8000), f"{self.home}/in21")
        for path, content in self.untouched.items():
            write(path, content)
        os.makedirs(f"{self.mail}/tosser", exist_ok=True)
        write(f"{self.home}/vantrope.cfg", "".join(config).encode())

    def add_packet(self, source, content, destination):
        write(source, content)
        self.packets.append((source, content, destination))

    def add_flow_file(self, path, destination, entries):
        lines = []
        for prefix, source, line, content in entries:
            if content is not None:
                write(source, content)
            self.listed.append((prefix, source, content, destination, line, path))
            lines.append(line)
        write(path, "".join(lines).encode())
        self.flow_files[path] = lines

    def arguments(self):
        return ["2", f"{self.mail}/outbound", f"{self.mail}/tosser"]

    def run(self, program, strace=None, timeout=60):
        command = [program] + self.arguments()
        if strace:
            command = ["strace", "-f", "-qq", "-o", "/dev/null"] + strace + command
        result = subprocess.run(command, cwd=self.home, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=timeout)
        return result.returncode, result.stdout

    def delivered(self, destination, name, content):
        """True when `content` stands under a final name in the destination:
        its own name for a listed file, any .pkt for a packet."""
        if name is not None:
            return read(f"{destination}/{name}") == content
        return any(read(f"{destination}/{f}") == content for f in os.listdir(destination) if f.endswith(".pkt"))

    def check(self, final=False, leftovers_allowed=(), disturbed=False):
        """Returns (violations, bytes lost).

        After a disturbed run, a listed file that was delivered and whose line
        is gone may still stand at its source: the run was stopped, or failed
        to act on it, after its flow file had been rewritten. Nothing is lost,
        and no mailer sends it again."""
        problems = []
        lost = 0
        # Nothing partial or foreign under a final name.
        for destination in sorted({p[2] for p in self.packets} | {entry[3] for entry in self.listed}):
            packets = {content for _, content, d in self.packets if d == destination}
            listed = {os.path.basename(e[1]): e[2] for e in self.listed if e[3] == destination and e[2] is not None}
            for name in sorted(os.listdir(destination)):
                if TEMPORARY.match(name):
                    if final:
                        problems.append(f"a temporary file is left: {destination}/{name}")
                    continue
                content = read(f"{destination}/{name}")
                if name.endswith(".pkt") and content in packets:
                    continue
                if listed.get(name) == content:
                    continue
                problems.append(f"partial or foreign file under a final name: {destination}/{name}")
        for source, content, destination in self.packets:
            at_source = read(source)
            if at_source is not None and at_source != content:
                problems.append(f"packet changed at its source: {source}")
            delivered = self.delivered(destination, None, content)
            if at_source != content and not delivered:
                problems.append(f"packet lost: {source}")
                lost += len(content)
            if final and (at_source is not None or not delivered):
                problems.append(f"packet not moved: {source}")
        for path, content in self.untouched.items():
            if read(path) != content:
                problems.append(f"crash mail touched: {path}")
        flow_lines = {path: (read(path) or b"").decode("latin-1") for path in self.flow_files}
        # A "#" file is emptied only once no line that stays names it, however spelled.
        for prefix, source, content, _, _, _ in self.listed:
            if prefix != "#" or not content or read(source) != b"":
                continue
            for _, other, _, _, line, flow_file in self.listed:
                if os.path.realpath(other) == os.path.realpath(source) and line in flow_lines[flow_file]:
                    problems.append(f"# file emptied while a line still names it: {line.strip()} in {flow_file}")
        for prefix, source, content, destination, line, flow_file in self.listed:
            if content is None:
                continue
            at_source = read(source)
            delivered = self.delivered(destination, os.path.basename(source), content)
            intact = at_source == content
            if at_source is not None and not intact and not (prefix == "#" and at_source == b""):
                problems.append(f"listed file changed: {source}")
            if prefix == "#" and at_source is None:
                problems.append(f"# file deleted: {source}")
            if prefix == "#" and at_source == b"" and not delivered:
                problems.append(f"# file emptied before its copy was safe: {source}")
            if prefix == "^" and at_source is None and not delivered:
                problems.append(f"^ file deleted before its copy was safe: {source}")
            if prefix == "" and not intact:
                problems.append(f"a file without prefix was changed: {source}")
            if line not in flow_lines[flow_file] and not delivered:
                problems.append(f"flow-file entry lost: {line.strip()}")
            if not intact and not delivered:
                lost += len(content)
            if final:
                gone_ok = source in leftovers_allowed or (
                    disturbed and intact and delivered and line not in flow_lines[flow_file])
                if not delivered:
                    problems.append(f"listed file not delivered: {source}")
                if prefix == "#" and at_source != b"" and not gone_ok:
                    problems.append(f"# file not emptied: {source}")
                if prefix == "^" and at_source is not None and not gone_ok:
                    problems.append(f"^ file not deleted: {source}")
        for path, lines in self.flow_files.items():
            text = flow_lines[path]
            kept = [line for line in lines if line in text]
            if text != "".join(kept):
                problems.append(f"flow file holds foreign bytes: {path}")
            if final:
                waiting = "".join(line for line in lines if line.startswith("#Q:"))
                if text != waiting:
                    problems.append(f"flow file not worked through: {path}")
        if final:
            for root, _, names in os.walk(f"{self.mail}/outbound"):
                for name in names:
                    if name.endswith(".bsy") or TEMPORARY.match(name):
                        problems.append(f"left in the outbound: {root}/{name}")
        return problems, lost


def busy_nodes(output):
    """The addresses that a run's console output reports busy."""
    return re.findall(rb"\n    (\S+) is busy\.\.\.  ", output)
