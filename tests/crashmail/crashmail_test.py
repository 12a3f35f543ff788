#!/usr/bin/env python3
"""Vantrope between a real tosser and its nodes.

A hub's crashmail writes netmail and echomail for several nodes into a
Binkley-style outbound: a hold node, a direct point, a node whose mail is
packed into a ZIP bundle, a node of another zone, a file attach, and crash
mail that must stay. Vantrope moves it into a directory per node. Then
crashmail, set up as each receiving node, tosses what arrived there, and
the test checks that every message reached the right node and nothing else
did, that the attached file arrived with its bytes, and that the outbound
holds only what must stay. It runs twice: with the flow-file lines that
crashmail ends in LF, and with those it ends in CR LF (FLOWCRLF).

    tests/crashmail/crashmail_test.py --program build/vantrope

Exit status 77 (skipped) when crashmail or zip is not installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402
from peers import files_below  # noqa: E402

HUB = "2:250/1.0"
POSTER = "2:250/99.0"
# Receiving nodes: directory name, address, how the hub sends to them.
NODES = [
    ("n27", "2:250/27.0", '"" "" HOLD'),
    ("n27p12", "2:250/27.12", '"" "" DIRECT'),
    ("n28", "2:250/28.0", '"ZIP" "" PACKNETMAIL'),
    ("n21", "21:291/175.0", '"" ""'),
]
CRASH_NODE = "2:250/29.0"
ECHO_SUBJECT = "echo for every link"
ATTACHED = "report.bin"


def prefs(root, aka, inbound, outbound, nodes, areas, extra=""):
    return f"""SYSOP "Sysop"
LOGFILE "{root}/crashmail.log"
LOGLEVEL 3
DUPEFILE "{root}/dupes" 200
DUPEMODE BAD
DEFAULTZONE 2
INBOUND "{inbound}"
OUTBOUND "{outbound}"
TEMPDIR "{root}/tmp"
CREATEPKTDIR "{root}/tmp"
PACKETDIR "{outbound}"
STATSFILE "{root}/stats"
PACKER "ZIP" "/usr/bin/zip -j %a %f" "/usr/bin/unzip -j %a" "PK"
AKA {aka}
DOMAIN "FidoNet"
{nodes}NETMAIL "NETMAIL" {aka} MSG "{root}/netmail"
AREA "BAD" {aka} MSG "{root}/bad"
AREA "TEST.ECHO" {aka} MSG "{root}/echo"
{areas}{extra}"""


def crashmail(settings, *arguments):
    result = subprocess.run(["crashmail", "SETTINGS", settings, *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    if result.returncode != 0:
        sys.exit(f"crashmail {' '.join(arguments)} failed:\n{result.stdout}")
    return result.stdout


def write_message(directory, number, to_address, subject, area=None, attach=False):
    """One message in a packet of its own, as if from the poster's node."""
    scratch = tempfile.mkdtemp(dir=directory)
    text = os.path.join(scratch, "text")
    with open(text, "w") as f:
        f.write(f"{subject}\n")
    command = ["crashwrite", "DIR", scratch, "FROMNAME", "Poster", "FROMADDR", POSTER, "TONAME", "Sysop",
               "TOADDR", to_address, "PKTTOADDR", HUB, "SUBJECT", subject, "TEXT", text]
    if area:
        command += ["AREA", area]
    if attach:
        command += ["FILEATTACH"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    (packet,) = [name for name in os.listdir(scratch) if name.endswith(".pkt")]
    os.rename(os.path.join(scratch, packet), os.path.join(directory, f"{number:08x}.pkt"))
    shutil.rmtree(scratch)


def subjects(area):
    """The subjects of the *.msg messages in an area."""
    found = []
    if os.path.isdir(area):
        for name in os.listdir(area):
            if name.endswith(".msg"):
                with open(os.path.join(area, name), "rb") as f:
                    header = f.read(190)
                found.append(header[72:144].split(b"\0")[0].decode("latin-1"))
    return sorted(found)


def trial(program, line_end, switches):
    """One hub, one Vantrope run, one toss per node; returns what went wrong."""
    problems = []
    root = tempfile.mkdtemp(prefix="vantrope-crashmail-")
    try:
        hub, outbound, written = f"{root}/hub", f"{root}/outbound", f"{root}/written"
        for d in (hub, f"{hub}/tmp", f"{hub}/inbound", outbound, written):
            os.makedirs(d)

        # The hub: the poster's node and every receiving node are links of the
        # echo area; netmail is routed straight to its node, crash mail stays.
        links = "".join(f"NODE {address} {how}\n" for _, address, how in NODES)
        links = f'NODE {POSTER} "" ""\nNODE {CRASH_NODE} "" ""\n' + links
        routes = (f'{switches}FILEATTACH "*:*/*.*"\nCHANGE * {CRASH_NODE} Crash\n'
                  f'ROUTE "2:250/27.12" "2:250/27.12" {HUB}\nROUTE "2:250/*.0" "2:250/*.0" {HUB}\n'
                  f'ROUTE "21:*/*.*" "21:291/175.0" {HUB}\n')
        export = " ".join([POSTER] + [address for _, address, _ in NODES])
        with open(f"{hub}/crashmail.prefs", "w") as f:
            f.write(prefs(hub, HUB, f"{hub}/inbound", outbound, links, f"EXPORT {export}\n", routes))

        number = 1
        write_message(written, number, HUB, ECHO_SUBJECT, area="TEST.ECHO")
        for _, address, _ in NODES + [("", CRASH_NODE, "")]:
            number += 1
            write_message(written, number, address, f"netmail to {address}")
        # A file attach: the tosser takes the file from its inbound.
        attached = os.urandom(300_000)
        with open(f"{hub}/inbound/{ATTACHED}", "wb") as f:
            f.write(attached)
        write_message(written, number + 1, "2:250/27.0", ATTACHED, attach=True)
        crashmail(f"{hub}/crashmail.prefs", "TOSSDIR", written, "NOSECURITY")

        waiting = {}
        for path in files_below(outbound) + [f"../outbound.015/{p}" for p in files_below(f"{outbound}.015")]:
            with open(os.path.join(outbound, path), "rb") as f:
                waiting[path] = f.read()
        print("the hub's outbound:", *sorted(waiting), sep="\n    ")
        for path, content in sorted(waiting.items()):
            if path.endswith("lo"):
                print(f"    {path}: {content!r}")
                if not content.endswith(line_end) or content.count(b"\n") != content.count(line_end):
                    problems.append(f"{path} does not end its lines with {line_end!r}")

        # Vantrope moves it.
        home = f"{root}/home"
        os.makedirs(home)
        for directory, _, _ in NODES:
            os.makedirs(f"{home}/{directory}")
        peers.write_config(home, [f"{address} {home}/{directory}" for directory, address, _ in NODES])
        status, console = peers.run_vantrope(program, home, 2, outbound, outbound)
        print(console)
        if status != 0:
            problems.append(f"vantrope ended with status {status}")
        if "!Error" in console:
            problems.append("vantrope reported an error")
        for _, address, _ in NODES:
            if peers.free_line(address) not in console:
                problems.append(f"no line for {address}")

        # The outbound holds only the crash mail and the tosser's own index.
        left = [p for p in files_below(outbound) + files_below(f"{outbound}.015") if p != "cmindex"]
        if left != ["00fa001d.cut"]:
            problems.append(f"the outbound holds {left}")
        if waiting.get("00fa001d.cut") != open(f"{outbound}/00fa001d.cut", "rb").read():
            problems.append("the crash mail was changed")
        # The tosser moves an attached file from its inbound to the outbound.
        if os.path.exists(f"{hub}/inbound/{ATTACHED}") or os.path.exists(f"{outbound}/{ATTACHED}"):
            problems.append("the attached file, listed with ^, was not deleted")
        with open(f"{home}/n27/{ATTACHED}", "rb") as f:
            if f.read() != attached:
                problems.append("the attached file arrived changed")

        # Each node's crashmail tosses what arrived for it.
        for directory, address, _ in NODES:
            node = f"{root}/receive/{directory}"
            for d in (node, f"{node}/tmp", f"{node}/outbound"):
                os.makedirs(d)
            with open(f"{node}/crashmail.prefs", "w") as f:
                f.write(prefs(node, address, f"{home}/{directory}", f"{node}/outbound", f'NODE {HUB} "ZIP" ""\n',
                              f"EXPORT {HUB}\n", "NOROUTE\n"))
            crashmail(f"{node}/crashmail.prefs", "TOSS")
            netmail = [f"netmail to {address}"] + ([ATTACHED] if address == "2:250/27.0" else [])
            for area, expected in (("netmail", sorted(netmail)), ("echo", [ECHO_SUBJECT]), ("bad", [])):
                got = subjects(f"{node}/{area}")
                if got != expected:
                    problems.append(f"{address}'s {area} area holds {got}, not {expected}")
            left = [name for name in os.listdir(f"{home}/{directory}") if name != ATTACHED]
            if left:
                problems.append(f"{address}: not tossed: {left}")
    finally:
        shutil.rmtree(root, ignore_errors=True)

    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/vantrope")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    peers.skip_unless_installed(["crashmail", "crashwrite", "zip", "unzip"], "apt-get install crashmail zip unzip")

    problems = []
    # crashmail ends flow-file lines with LF, or with CR LF when told to.
    for line_end, switches in ((b"\n", ""), (b"\r\n", "FLOWCRLF\n")):
        print(f"== flow-file lines ending in {line_end!r}")
        problems += trial(program, line_end, switches)
    for problem in problems:
        print("FAIL", problem)
    print("every message reached its node, and only its node" if not problems else "")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
