#!/usr/bin/env python3
"""Finds the sources that can be compiled in unity batches and writes them to
cmake/unity_tests.txt (test binaries) and cmake/unity_libraries.txt
(libraries).

    scripts/unity_check.py [--tests | --libraries] [scratch build folder,
                           default build/unity-check]

Configures a clang tree like the one of scripts/test.sh with unity builds
off, so that every source has its own command, and builds the tests'
precompiled header; for the libraries also a g++ tree like CI's (configured
only). Then, for each test binary or library, it takes the sources in the
target's order and puts each in the current batch of eight if the batch
still compiles with it (-fsyntax-only with the target's flags and -Werror;
a library's batch in both trees), otherwise leaves it to compile on its own.
Targets with fewer than two such sources are left out. --tests or
--libraries rewrites only that list.

    scripts/unity_check.py --add [--tests | --libraries] [scratch folder]

keeps every listed line and checks only the sources that are not listed yet:
each is added where it lands (a library's source after the library's listed
ones, in the batch that place falls in; a test source among the binary's
listed ones in the binary's order, so that every batch it changes is checked
again) if those batches still compile with it.
"""
import collections
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

BATCH = 8  # UNITY_BUILD_BATCH_SIZE and the batches of q3_unity_libraries in cmake/q3.cmake
args = [a for a in sys.argv[1:] if not a.startswith("--")]
add = "--add" in sys.argv
do_tests = "--libraries" not in sys.argv
do_libraries = "--tests" not in sys.argv
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(args[0] if args else os.path.join(root, "build/unity-check"))
build_gcc = build + "-gcc"
subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                "-DQ3_SANITIZE=ON", "-DQ3_FUZZ=ON", "-DQ3_WERROR=ON", "-DQ3_UNITY=OFF"],
               env=dict(os.environ, CC="clang", CXX="clang++"), check=True,
               stdout=subprocess.DEVNULL)
if do_tests:
    subprocess.run(["cmake", "--build", build, "--target", "q3_test_pch"], check=True,
                   stdout=subprocess.DEVNULL)
if do_libraries:
    subprocess.run(["cmake", "-S", root, "-B", build_gcc, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=",
                    "-DQ3_TESTS=OFF", "-DQ3_BENCH=ON", "-DQ3_WERROR=ON", "-DQ3_UNITY=OFF"],
                   env=dict(os.environ, CC="gcc", CXX="g++"), check=True,
                   stdout=subprocess.DEVNULL)


def read_commands(tree):
    """Sources by target, in the target's order, and one syntax-only command
    per target (with @SOURCE@ for the file), from a tree's compile_commands."""
    sources = collections.OrderedDict()
    commands = {}
    for entry in json.load(open(os.path.join(tree, "compile_commands.json"))):
        command = entry["command"]
        if not re.search(r"\.(cpp|cc|cxx)$", entry["file"]):
            continue
        output = re.search(r" -o (\S+)", command).group(1)
        target = re.search(r"CMakeFiles/([^/]+)\.dir/", output).group(1)
        if target == "q3_test_pch":
            continue
        sources.setdefault(target, []).append(entry["file"])
        if target not in commands:
            command = re.sub(r" -o \S+| -MD| -MT \S+| -MF \S+", "", command)
            commands[target] = (entry["directory"], command.replace(" -c ", " -fsyntax-only ")
                                .replace(entry["file"], "@SOURCE@"))
    return sources, commands


def is_test(command):
    # q3_test's flags mark the test sources.
    return "-fno-sanitize=fuzzer-no-link" in command[1]


clang_sources, clang_commands = read_commands(build)


def compiles(target, command, files, tag):
    directory, command = command
    unity = os.path.join(build, "unity-check-%s-%s.cxx" % (target, tag))
    with open(unity, "w") as out:
        out.writelines('#include "%s"\n' % f for f in files)
    return subprocess.run(command.replace("@SOURCE@", unity), shell=True, cwd=directory,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def check(target, sources, commands):
    together = []
    for f in sources:
        batch = together[len(together) // BATCH * BATCH:]
        if not batch or all(compiles(target, c, batch + [f], i) for i, c in enumerate(commands)):
            together.append(f)
    return target, together if len(together) > 1 else []


def listed(name):
    """The (target, absolute source) lines of a list, in order."""
    lines = []
    for line in open(os.path.join(root, "cmake", name)):
        if line.strip() and not line.startswith("#"):
            t, f = line.split()
            lines.append((t, os.path.join(root, f)))
    return lines


def add_library(target, sources, commands, have):
    """The unlisted sources of a library that compile in the batch their
    place after the listed ones falls in."""
    together = list(have)
    added = []
    for f in sources:
        if f in have:
            continue
        batch = together[len(together) // BATCH * BATCH:]
        if not batch or all(compiles(target, c, batch + [f], "add%d" % i)
                            for i, c in enumerate(commands)):
            together.append(f)
            added.append(f)
    return target, added if len(together) > 1 else []


def add_test(target, sources, commands, have):
    """The unlisted sources of a test binary that keep every batch they change
    compiling (the binary's listed sources in its order, eight at a time)."""
    def batches(chosen):
        s = [f for f in sources if f in chosen]
        return [tuple(s[i:i + BATCH]) for i in range(0, len(s), BATCH)]
    chosen = set(have)
    good = set(batches(chosen))
    added = []
    for f in sources:
        if f in chosen:
            continue
        changed = [b for b in batches(chosen | {f}) if len(b) > 1 and b not in good]
        if all(compiles(target, c, list(b), "add%d" % i)
               for b in changed for i, c in enumerate(commands)):
            chosen.add(f)
            good |= set(changed)
            added.append(f)
    return target, added if len(chosen) > 1 else []


def write(name, targets, header, kind):
    """Checks each (target, sources, commands) and writes the list (with
    --add: the listed lines and, after them, the sources added)."""
    if add:
        old = listed(name)
        have = collections.defaultdict(list)
        for t, f in old:
            have[t].append(f)
        step = add_test if kind == "test" else add_library
        with ThreadPoolExecutor(3) as pool:
            results = list(pool.map(lambda t: step(*t, have[t[0]]), targets))
        lines = [(t, os.path.relpath(f, root)) for t, f in old]
        lines += [(t, os.path.relpath(f, root)) for t, fs in results for f in fs]
        targets = [(t, [f for f in s if f not in have[t]], c) for t, s, c in targets]
    else:
        with ThreadPoolExecutor(3) as pool:
            results = list(pool.map(lambda t: check(*t), targets))
        lines = [(t, os.path.relpath(f, root)) for t, fs in results for f in fs]
    width = max((len(t) for t, _ in lines), default=0)
    path = os.path.join(root, "cmake", name)
    if add:
        # The listed lines stay as they are; the added ones follow them.
        text = open(path).read()
        new = lines[len(old):]
        with open(path, "w") as out:
            out.write(text if text.endswith("\n") or not text else text + "\n")
            out.writelines("%-*s %s\n" % (width, t, f) for t, f in new)
    else:
        with open(path, "w") as out:
            out.write(header)
            out.writelines("%-*s %s\n" % (width, t, f) for t, f in lines)
    added = sum(len(fs) for _, fs in results)
    left = sum(len(t[1]) for t in targets) - (added if add else len(lines))
    print("%d %s sources in unity batches (%d added), %d on their own"
          % (len(lines), kind, added, left))


if do_tests:
    write("unity_tests.txt",
          [(t, s, [clang_commands[t]]) for t, s in clang_sources.items()
           if is_test(clang_commands[t])],
          '# Test sources compiled in unity batches (see q3_test in q3.cmake), as\n'
          '# "<test binary> <source relative to the source root>". Every source listed\n'
          '# for a binary was built together with the others listed for it, eight at a\n'
          "# time in the binary's order (scripts/unity_check.py checks them).\n", "test")

if do_libraries:
    gcc_sources, gcc_commands = read_commands(build_gcc)
    # Every library of the clang tree but the tests and the fuzz targets,
    # checked with the flags of each tree that builds it.
    libraries = []
    for t, s in clang_sources.items():
        if is_test(clang_commands[t]) or t.endswith("_fuzz") or len(s) < 2:
            continue
        commands = [clang_commands[t]]
        if t in gcc_commands:
            commands.append(gcc_commands[t])
        libraries.append((t, s, commands))
    write("unity_libraries.txt", libraries,
          '# Library sources compiled in unity batches (see q3_unity_libraries in\n'
          '# q3.cmake), as "<library> <source relative to the source root>". The\n'
          '# sources listed for a library were built together eight at a time in the\n'
          '# listed order, with the flags of the clang and the g++ trees\n'
          '# (scripts/unity_check.py checks them).\n', "library")
