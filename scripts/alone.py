#!/usr/bin/env python3
"""Compiles every unit of a compilation database alone, for syntax only, and names each that fails.

    scripts/alone.py [--part K/N] build-alone/compile_commands.json [build-asan/compile_commands.json]

Each unit's own command runs with -fsyntax-only in place of -c and without its output, so nothing is
written and the tree's state does not matter; a failure prints the source, the compiler's first
error, and the head of its output. ALONE_JOBS units run at a time (one per core unless set). With
--part K/N, only the K-th of every N units is compiled, so that N runs share the work.

Given the database of a unity tree configured alike (one already built), the sources that tree
compiled alone are not compiled again: those it lists as units of their own, and the first source of
each of its unity units, which nothing comes before. Sources generated into the build tree are left
out as well: one generator writes each of them from one template, so the first of their unity unit,
which that tree compiled alone, shows the template's includes, and the headers they include are
compiled alone by every hand-written source that includes them.
"""
import concurrent.futures
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time

# Options that name an output, which a syntax check has none of; each takes the next argument.
WITH_OUTPUT = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-MD", "-MMD"}
SHOWN_LINES = 30


def syntax_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in WITH_OUTPUT:
            skip = True
        elif a not in DROPPED:
            out.append("-fsyntax-only" if a == "-c" else a)
    return out


def first_error(output):
    lines = output.splitlines()
    for line in lines:
        if ": error: " in line or ": fatal error: " in line:
            return line
    return lines[0] if lines else "(no output)"


def check(entry):
    run = subprocess.run(syntax_command(entry), cwd=entry["directory"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return entry["file"], run.returncode, run.stdout


UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def compiled_alone(database):
    """The sources that the unity tree of this database compiled alone."""
    with open(database) as f:
        entries = json.load(f)
    alone = set()
    for entry in entries:
        source = os.path.join(entry["directory"], entry["file"])
        if "/Unity/unity_" not in source:
            alone.add(os.path.realpath(source))
            continue
        with open(source) as f:
            first = UNITY_INCLUDE.search(f.read())
        if first:
            alone.add(os.path.realpath(first.group(1)))
    return alone


USAGE = "usage: scripts/alone.py [--part K/N] compile_commands.json [unity-tree/compile_commands.json]"


def main():
    args = sys.argv[1:]
    part, parts = 1, 1
    if args[:1] == ["--part"]:
        match = re.fullmatch(r"([1-9][0-9]*)/([1-9][0-9]*)", args[1] if len(args) > 1 else "")
        if not match or int(match.group(1)) > int(match.group(2)):
            sys.exit(USAGE)
        part, parts = int(match.group(1)), int(match.group(2))
        args = args[2:]
    if len(args) not in (1, 2):
        sys.exit(USAGE)
    with open(args[0]) as f:
        entries = json.load(f)
    if not entries:
        sys.exit(f"alone: {args[0]} has no units")  # an empty list must not pass as a clean one
    skipped = generated = 0
    if len(args) == 2:
        done = compiled_alone(args[1])
        build = os.path.realpath(os.path.dirname(args[0])) + os.sep
        kept = []
        for e in entries:
            source = os.path.realpath(os.path.join(e["directory"], e["file"]))
            if source in done:
                skipped += 1
            elif source.startswith(build):
                generated += 1
            else:
                kept.append(e)
        entries = kept
    entries.sort(key=lambda e: e["file"])
    entries = entries[part - 1::parts]
    root = os.getcwd() + os.sep
    jobs = int(os.environ.get("ALONE_JOBS") or len(os.sched_getaffinity(0)))  # the cores nproc counts
    start = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for source, status, output in pool.map(check, entries):
            if status == 0:
                continue
            source = source.removeprefix(root)
            failed.append(source)
            print(f"alone: {source} does not compile alone: {first_error(output).removeprefix(root)}", flush=True)
            lines = output.splitlines()
            print("\n".join(lines[:SHOWN_LINES]))
            if len(lines) > SHOWN_LINES:
                print(f"... ({len(lines) - SHOWN_LINES} more lines)")
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    share = f", part {part} of {parts}" if parts > 1 else ""
    print(f"alone: {len(entries)} units{share} ({skipped} compiled alone in the unity tree already, "
          f"{generated} generated from the template of one it compiled) in "
          f"{time.monotonic() - start:.0f} s, "
          f"{usage.ru_utime + usage.ru_stime:.0f} processor seconds")
    if failed:
        print(f"alone: {len(failed)} do not compile alone: {' '.join(failed)}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
