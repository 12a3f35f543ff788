#!/usr/bin/env python3
"""What reaches the systemd journal: the built program is run with standard
output a file that JOURNAL_STREAM names, as systemd hands it to a service.
Each line is then read as journald reads a stream: a leading "<N>" is the
line's priority, and a line that is not printable UTF-8 text (a bell, an
escape) would be stored as binary data. Checks the exact bytes, that the
reports (and only they) carry the error priority, so that `journalctl -p err`
finds each, that no line is binary, and that each delivered file has its
line."""
import argparse
import os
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    program = os.path.abspath(parser.parse_args().program)
    with tempfile.TemporaryDirectory(prefix="Vantrope-Journal-") as scratch:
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
            b"\n<3>    !Error:  Can't open sourcefile.\n<3>             tried: " + s + b"/files/gone?[2J.zip"
            b"\n    " + s + b"/outb/00fa001b.hut -> " + s + b"/in27/00fa001b.pkt (12 bytes)"
            b"\n    " + s + b"/files/news.zip -> " + s + b"/in27/news.zip (4 bytes)"
            b"\n<3>    !Error:  bad configline skipped.\n<3>             line 2: 2:250/I7.0 " + s + b"/in27"
            b"\n\n   \xe2\x94\x8c")
        failures = []
        if result.returncode != 0:
            failures.append("status %d" % result.returncode)
        if expected_middle not in output:
            failures.append("expected bytes not found:\n%r\nin\n%r" % (expected_middle, output))
        fields = journald_fields(output)
        binary = [text for _, text in fields if is_binary(text)]
        if binary:
            failures.append("lines stored as binary: %r" % binary)
        errors = [text for priority, text in fields if priority <= 3]
        if len(errors) != 4 or not all(b"!Error:" in text or b"tried:" in text or b"line 2:" in text
                                       for text in errors):
            failures.append("lines at the error priority: %r" % errors)
        if failures:
            print("\n".join(failures))
            return 1
        print("journal: %d lines, %d at the error priority, none binary" % (len(fields), len(errors)))
        return 0


if __name__ == "__main__":
    sys.exit(main())
