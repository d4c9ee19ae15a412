"""scripts/demo builds what the README's next steps use: every program the README runs from
build/linux/bin before its "Building by hand" section, and every file of the build tree that
`cmake --install` copies. The demo's build step runs for real, with a cmake on PATH that only
writes down what it was asked to build; the install rules are read from the configured tree.

Run by ctest (tests/install/CMakeLists.txt):
    KW_BUILD_DIR=... KW_SOURCE_DIR=... /usr/bin/python3 test_demo_build.py
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.path.abspath(os.environ.get("KW_BUILD_DIR", "build/linux"))
SOURCE_DIR = os.path.abspath(os.environ.get(
    "KW_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))

# Records each call's arguments, one line each, NUL-separated.
FAKE_CMAKE = """#!/bin/sh
for a in "$@"; do printf '%s\\0' "$a"; done >>"$KW_FAKE_CMAKE_LOG"
printf '\\n' >>"$KW_FAKE_CMAKE_LOG"
"""


def demo_build_targets():
    work = tempfile.mkdtemp(prefix="kw-demo-build-")
    try:
        fake = os.path.join(work, "cmake")
        with open(fake, "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(fake, 0o755)
        log = os.path.join(work, "calls")
        env = dict(os.environ, PATH=work + os.pathsep + os.environ["PATH"], KW_DEMO_BUILD_ONLY="1",
                   KW_FAKE_CMAKE_LOG=log)
        env.pop("KW_DEMO_SKIP_BUILD", None)
        r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "demo")], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        if r.returncode != 0:
            raise AssertionError("scripts/demo's build step failed (%d):\n%s" %
                                 (r.returncode, r.stdout.decode(errors="replace")))
        with open(log, "rb") as f:
            calls = [line.decode().split("\0")[:-1] for line in f.read().splitlines()]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    builds = [c for c in calls if c[:1] == ["--build"]]
    if len(builds) != 1 or "--target" not in builds[0]:
        raise AssertionError("one cmake --build with --target expected: %r" % calls)
    args = builds[0]
    return set(args[args.index("--target") + 1:])


def installed_build_outputs():
    """Names of the files under the build tree's bin/ (where every target's output lands) that
    the install rules copy."""
    names = set()
    prefix = re.escape(os.path.join(BUILD_DIR, "bin") + "/")
    # From the top script along its include()s: a walk of the tree would wander into the wine
    # prefix under tests/win32, whose drive links lead to /.
    todo, seen = [os.path.join(BUILD_DIR, "cmake_install.cmake")], set()
    while todo:
        script = todo.pop()
        if script in seen or not os.path.isfile(script):
            continue
        seen.add(script)
        with open(script) as f:
            text = f.read()
        names.update(re.findall(r'FILES "%s([^"/]+)"' % prefix, text))
        todo.extend(re.findall(r'include\("([^"]+/cmake_install\.cmake)"\)', text))
    return names


def readme_programs():
    """The programs the README runs from build/linux/bin up to "Building by hand" (past it the
    reader builds everything)."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    before = text.split("\n## Building by hand\n")[0]
    return set(re.findall(r"build/linux/bin/([A-Za-z0-9_]+)", before))


def target_of(output):
    """libkwDllNode.so.0.1 -> kwDllNode; kwping -> kwping."""
    m = re.match(r"^lib(.+?)\.so(\.[0-9.]+)?$", output)
    return m.group(1) if m else output


class DemoBuild(unittest.TestCase):
    def test_the_demo_builds_what_the_readme_and_the_install_need(self):
        targets = demo_build_targets()
        installed = installed_build_outputs()
        self.assertIn("kwping", installed, "the install rules were not read")
        for output in sorted(installed):
            with self.subTest(installed=output):
                self.assertIn(target_of(output), targets)
        programs = readme_programs()
        self.assertIn("kwping", programs, "the README's commands were not read")
        for program in sorted(programs):
            with self.subTest(readme=program):
                self.assertIn(program, targets)


if __name__ == "__main__":
    unittest.main(verbosity=2)
