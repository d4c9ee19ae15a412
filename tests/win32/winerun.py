#!/usr/bin/python3
"""Runs programs of the win32 build under wine, headless, in a wine prefix of the test tree.

    winerun.py boot --prefix DIR           creates the prefix once (wineboot -i)
    winerun.py run --prefix DIR EXE [ARG]  runs EXE under wine, exits with its exit code

Also imported by the end-to-end tests for the same environment (wine_env, wine_command).
"""
import argparse
import os
import shutil
import subprocess
import sys

# The wine32 package of Debian installs only the 32-bit loader; a 32-bit prefix needs no WoW64.
WINEARCH = "win32"


def wine_program():
    return shutil.which("wine")


def require_wine():
    wine = wine_program()
    if not wine:
        sys.exit("wine is not installed, so the Windows tests cannot run: scripts/setup installs it "
                 "(Debian packages wine and wine32:i386, after dpkg --add-architecture i386)")
    return wine


def wine_env(prefix, debug="-all"):
    """The environment of every wine process: a private prefix, no display, no prompts."""
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.abspath(prefix)
    env["WINEARCH"] = WINEARCH
    env["WINEDEBUG"] = debug
    # No Mono (mscoree) and no Gecko (mshtml): wineboot would otherwise offer to download them.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # Headless: without DISPLAY wine uses its null display driver, so console programs run
    # without X and no window ever opens.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def prefix_ready(prefix):
    return os.path.exists(os.path.join(prefix, "system.reg"))


def boot(prefix):
    wine = require_wine()
    if prefix_ready(prefix):
        return 0
    os.makedirs(prefix, exist_ok=True)
    env = wine_env(prefix)
    result = subprocess.run([wine, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, timeout=600)
    # wineboot returns before the registry reaches the disk; wineserver -w waits for that.
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    subprocess.run([wineserver, "-w"], env=env, timeout=600)
    if result.returncode != 0 or not prefix_ready(prefix):
        sys.exit("wineboot -i failed to create the wine prefix %s (exit %d)" % (prefix, result.returncode))
    return 0


def wine_command(exe, args=()):
    return [require_wine(), exe, *args]


def run(prefix, exe, args):
    if not os.path.isfile(exe):
        sys.exit("%s is missing: build the win32 preset first "
                 "(cmake --preset win32 && cmake --build --preset win32)" % exe)
    if not prefix_ready(prefix):
        boot(prefix)
    # Run from the program's folder, where its DLLs are, with a plain pipe as standard input.
    result = subprocess.run(wine_command(exe, args), env=wine_env(prefix),
                            cwd=os.path.dirname(os.path.abspath(exe)), stdin=subprocess.DEVNULL)
    return result.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("boot")
    b.add_argument("--prefix", required=True)
    r = sub.add_parser("run")
    r.add_argument("--prefix", required=True)
    r.add_argument("exe")
    r.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.command == "boot":
        return boot(options.prefix)
    return run(options.prefix, options.exe, options.args)


if __name__ == "__main__":
    sys.exit(main())
