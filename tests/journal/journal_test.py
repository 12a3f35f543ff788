#!/usr/bin/env python3
"""What reaches the systemd journal: the built program is run with standard
output a file that JOURNAL_STREAM names, as systemd hands it to a service.
Each line is then read as journald reads a stream: a leading "<N>" is the
line's priority, and a line that is not printable UTF-8 text (a bell, an
escape) would be stored as binary data. Checks the exact bytes, that the
reports (and only they) carry the error priority, so that `journalctl -p err`
finds each, that no line is binary, and that each delivered file has its
line.

Then, where it can (as root, with unshare and systemd-journald), the same run
goes through a real systemd-journald started by hand in a mount namespace of
its own (a tmpfs over /run): `journalctl -p err` must list exactly the four
report lines, and no message may be stored as binary data."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile


def journald_fields(output):
    """(priority, text) per line, as journald's stream reader splits them."""
    fields = []
    for line in output.split(b"\n"):
        priority = 6
        if len(line) >= 3 and line[0:1] == b"<" and line[2:3] == b">" and line[1:2].isdigit():
            priority = int(line[1:2])
            line = line[3:]
        fields.append((priority, line))
    return fields


def is_binary(text):
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError:
        return True
    return any(ord(c) < 0x20 and c != "\t" or ord(c) == 0x7F for c in decoded)


def seed(scratch):
    for directory in ("outb", "files", "in27"):
        os.makedirs(os.path.join(scratch, directory))
    with open(os.path.join(scratch, "outb", "00fa001b.hut"), "wb") as packet:
        packet.write(b"hold packet\n")
    with open(os.path.join(scratch, "files", "news.zip"), "wb") as attached:
        attached.write(b"news")
    with open(os.path.join(scratch, "outb", "00fa001b.flo"), "wb") as flow:
        flow.write(b"^%s/files/news.zip\n^%s/files/gone\x1b[2J.zip\n" % (scratch.encode(), scratch.encode()))
    with open(os.path.join(scratch, "vantrope.cfg"), "wb") as config:
        config.write(b"2:250/27.0 %s/in27\n2:250/I7.0 %s/in27\n" % (scratch.encode(), scratch.encode()))


def check_stream(program):
    failures = []
    with tempfile.TemporaryDirectory(prefix="Vantrope-Journal-") as scratch:
        seed(scratch)
        log = os.path.join(scratch, "journal")
        with open(log, "wb") as stdout:
            status = os.fstat(stdout.fileno())
            environment = dict(os.environ, JOURNAL_STREAM="%d:%d" % (status.st_dev, status.st_ino))
            result = subprocess.run([program, "2", scratch + "/outb", scratch + "/outb"], cwd=scratch,
                                    stdout=stdout, env=environment)
        with open(log, "rb") as journal:
            output = journal.read()
        s = scratch.encode()
        expected_middle = (
            b"\n    2:250/27.0 is free...  "
            b"\n<3>    !Error:  Can't open sourcefile. (node 2:250/27.0)"
            b"\n<3>             tried: " + s + b"/files/gone?[2J.zip"
            b"\n<3>             reason: No such file or directory"
            b"\n    " + s + b"/outb/00fa001b.hut -> " + s + b"/in27/00fa001b.pkt (12 bytes)"
            b"\n    " + s + b"/files/news.zip -> " + s + b"/in27/news.zip (4 bytes)"
            b"\n<3>    !Error:  bad configline skipped.\n<3>             line 2: 2:250/I7.0 " + s + b"/in27"
            b"\n\n   \xe2\x94\x8c")
        if result.returncode != 2:
            failures.append("status %d" % result.returncode)
        if expected_middle not in output:
            failures.append("expected bytes not found:\n%r\nin\n%r" % (expected_middle, output))
        fields = journald_fields(output)
        binary = [text for _, text in fields if is_binary(text)]
        if binary:
            failures.append("lines stored as binary: %r" % binary)
        errors = [text for priority, text in fields if priority <= 3]
        if len(errors) != 5 or not all(b"!Error:" in text or b"tried:" in text or b"reason:" in text or
                                       b"line 2:" in text for text in errors):
            failures.append("lines at the error priority: %r" % errors)
        if not failures:
            print("journal stream: %d lines, %d at the error priority, none binary" % (len(fields), len(errors)))
    return failures


def check_journald(program):
    """Runs inside a mount namespace of its own: a tmpfs over /run, journald
    started there, the program's output handed to it as systemd would."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    os.makedirs("/run/systemd/journal")
    journald = subprocess.Popen(["/lib/systemd/systemd-journald"], stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists("/run/systemd/journal/stdout"):
                break
            subprocess.run(["sleep", "0.05"])
        else:
            return ["journald did not start"]
        with tempfile.TemporaryDirectory(prefix="Vantrope-Journald-") as scratch:
            seed(scratch)
            # systemd-cat hands the program a stream to journald; JOURNAL_STREAM
            # names it, as systemd does for a service.
            ran = subprocess.run(["systemd-cat", "-t", "vantrope", "--level-prefix=true", "sh", "-c",
                                  'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" "$@"',
                                  program, "2", scratch + "/outb", scratch + "/outb"], cwd=scratch)
        subprocess.run(["journalctl", "--sync"], stderr=subprocess.DEVNULL)
        subprocess.run(["sleep", "0.5"])

        def entries(*options):
            shown = subprocess.run(["journalctl", "-D", "/run/log/journal", "-t", "vantrope", "-o", "json",
                                    "--no-pager"] + list(options), capture_output=True, check=True)
            return [json.loads(line) for line in shown.stdout.splitlines() if line.strip()]

        everything = entries()
        errors = entries("-p", "err")
        failures = []
        if ran.returncode != 2:
            failures.append("status %d" % ran.returncode)
        binary = [entry["MESSAGE"] for entry in everything if not isinstance(entry.get("MESSAGE"), str)]
        if binary:
            failures.append("messages stored as binary: %r" % binary)
        texts = [entry["MESSAGE"].strip() for entry in errors if isinstance(entry.get("MESSAGE"), str)]
        if len(texts) != 5 or not (texts[0] == "!Error:  Can't open sourcefile. (node 2:250/27.0)" and
                                   texts[1].startswith("tried: ") and texts[1].endswith("?[2J.zip") and
                                   texts[2] == "reason: No such file or directory" and
                                   texts[3] == "!Error:  bad configline skipped." and
                                   texts[4].startswith("line 2: 2:250/I7.0 ")):
            failures.append("journalctl -p err shows: %r" % texts)
        delivered = [entry["MESSAGE"] for entry in everything
                     if isinstance(entry.get("MESSAGE"), str) and entry["MESSAGE"].endswith(" bytes)")]
        if len(delivered) != 2:
            failures.append("delivered files: %r" % delivered)
        if not failures:
            print("journald: %d messages, %d found by -p err, none binary" % (len(everything), len(texts)))
        return failures
    finally:
        journald.terminate()
        journald.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program)
    if arguments.inside_namespace:
        failures = check_journald(program)
        for failure in failures:
            print(failure)
        return 1 if failures else 0
    failures = check_stream(program)
    tools = all(shutil.which(tool) for tool in ("unshare", "systemd-cat", "journalctl", "mount"))
    if os.geteuid() == 0 and tools and os.path.exists("/lib/systemd/systemd-journald"):
        inside = subprocess.run(["unshare", "--mount", "--fork", sys.executable, os.path.abspath(__file__),
                                 "--program", program, "--inside-namespace"])
        if inside.returncode != 0:
            failures.append("through a real journald: failed")
    else:
        print("journald: not tried (it needs root, unshare and systemd-journald)")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
