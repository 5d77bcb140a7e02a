#!/usr/bin/env python3
"""Finds the test sources that can be compiled in unity batches and writes
them to cmake/unity_tests.txt.

    scripts/unity_check.py [scratch build folder, default build/unity-check]

Configures a clang tree like the one of scripts/test.sh with unity builds
off, so that every test source has its own command, and builds the tests'
precompiled header. Then, for each test binary, it takes the sources in the
binary's order and puts each in the current batch of eight if the batch
still compiles with it (-fsyntax-only with the binary's flags and -Werror),
otherwise leaves it to compile on its own. Binaries with fewer than two such
sources are left out.
"""
import collections
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

BATCH = 8  # UNITY_BUILD_BATCH_SIZE in cmake/q3.cmake
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/unity-check"))
env = dict(os.environ, CC="clang", CXX="clang++")
subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                "-DQ3_SANITIZE=ON", "-DQ3_FUZZ=ON", "-DQ3_WERROR=ON", "-DQ3_UNITY=OFF"],
               env=env, check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "q3_test_pch"], check=True,
               stdout=subprocess.DEVNULL)

# Test sources by binary, in the binary's order; q3_test's flags mark them.
sources = collections.OrderedDict()
commands = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    command = entry["command"]
    if "-fno-sanitize=fuzzer-no-link" not in command:
        continue
    output = re.search(r" -o (\S+)", command).group(1)
    binary = re.search(r"CMakeFiles/([^/]+)\.dir/", output).group(1)
    if binary == "q3_test_pch":
        continue
    sources.setdefault(binary, []).append(entry["file"])
    if binary not in commands:
        command = re.sub(r" -o \S+| -MD| -MT \S+| -MF \S+", "", command)
        commands[binary] = (entry["directory"], command.replace(" -c ", " -fsyntax-only ")
                            .replace(entry["file"], "@SOURCE@"))


def compiles(binary, files):
    directory, command = commands[binary]
    unity = os.path.join(build, "unity-check-%s.cxx" % binary)
    with open(unity, "w") as out:
        out.writelines('#include "%s"\n' % f for f in files)
    return subprocess.run(command.replace("@SOURCE@", unity), shell=True, cwd=directory,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def check(binary):
    together = []
    for f in sources[binary]:
        batch = together[len(together) // BATCH * BATCH:]
        if not batch or compiles(binary, batch + [f]):
            together.append(f)
    return binary, together if len(together) > 1 else []


with ThreadPoolExecutor(4) as pool:
    results = list(pool.map(check, sources))

lines = [(b, os.path.relpath(f, root)) for b, fs in results for f in fs]
width = max((len(b) for b, _ in lines), default=0)
with open(os.path.join(root, "cmake/unity_tests.txt"), "w") as out:
    out.write('# Test sources compiled in unity batches (see q3_test in q3.cmake), as\n'
              '# "<test binary> <source relative to the source root>". Every source listed\n'
              '# for a binary was built together with the others listed for it, eight at a\n'
              "# time in the binary's order (scripts/unity_check.py checks them).\n")
    out.writelines("%-*s %s\n" % (width, b, f) for b, f in lines)
left = sum(len(fs) for fs in sources.values()) - len(lines)
print("%d test sources in unity batches, %d on their own" % (len(lines), left))
