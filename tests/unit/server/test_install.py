#!/usr/bin/python3
"""kwserver as installed: `cmake --install` of its component into a temporary prefix gives a
program that runs from there, its man page, a systemd unit that systemd accepts, and an example
configuration file that the installed server starts from.

Usage: test_install.py BUILD_DIR (the configured and built tree)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("KW_BUILD_DIR", "")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, **kw)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kwserver-install-")
        cls.prefix = os.path.join(cls.dir, "prefix")
        r = run("cmake", "--install", BUILD, "--prefix", cls.prefix, "--component", "kwserver")
        if r.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_files_are_where_an_operator_looks(self):
        for rel in ("bin/kwserver", "share/man/man8/kwserver.8",
                    "lib/systemd/system/kwserver.service", "share/doc/kwnode/kwserver.conf.example"):
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(self.path(rel)), rel)
        self.assertTrue(os.access(self.path("bin/kwserver"), os.X_OK))

    def test_the_installed_program_runs(self):
        r = run(self.path("bin/kwserver"), "--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^kwserver \d+\.\d+\.\d+\n$")

    def test_man_page_renders_without_warnings(self):
        if not shutil.which("groff"):
            self.skipTest("needs groff (apt-get install groff-base)")
        r = run("groff", "-man", "-Tutf8", "-ww", "-z", self.path("share/man/man8/kwserver.8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_systemd_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("needs systemd-analyze (apt-get install systemd)")
        with open(self.path("lib/systemd/system/kwserver.service")) as f:
            unit = f.read()
        for line in ("DynamicUser=yes", "StateDirectory=kwserver", "ProtectSystem=strict",
                     "NoNewPrivileges=yes", "ExecReload=/bin/kill -HUP $MAINPID",
                     "LoadCredential=turn-secret:kwserver.turn-secret",
                     "LoadCredential=nats.creds:kwserver.nats.creds"):
            with self.subTest(line):
                self.assertIn("\n" + line + "\n", unit)
        # ExecStart names the configured prefix; point it at this tree for the check.
        exec_line = next(l for l in unit.splitlines() if l.startswith("ExecStart="))
        program, _, options = exec_line[len("ExecStart="):].partition(" ")
        self.assertTrue(program.endswith("/bin/kwserver"), exec_line)
        self.assertEqual(options, "--turn-secret-file ${CREDENTIALS_DIRECTORY}/turn-secret "
                                  "--cluster-creds ${CREDENTIALS_DIRECTORY}/nats.creds")
        copy = os.path.join(self.dir, "kwserver.service")
        with open(copy, "w") as f:
            f.write(unit.replace(exec_line, "ExecStart=%s %s" % (self.path("bin/kwserver"),
                                                                 options)))
        r = run("systemd-analyze", "verify", "--man=no", copy)
        complaints = [l for l in (r.stdout + r.stderr).splitlines() if l.strip()]
        self.assertEqual(complaints, [], "\n".join(complaints))

    def test_the_example_configuration_starts_the_server(self):
        # Its listen and db point at the system; the command line wins over both.
        port_file = os.path.join(self.dir, "port")
        server = subprocess.Popen(
            [self.path("bin/kwserver"), "--config",
             self.path("share/doc/kwnode/kwserver.conf.example"), "--listen", "127.0.0.1:0",
             "--db", os.path.join(self.dir, "accounts.db"), "--port-file", port_file],
            stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and server.poll() is None:
                if os.path.exists(port_file):
                    break
                time.sleep(0.02)
            self.assertTrue(os.path.exists(port_file), "the server did not start")
        finally:
            server.terminate()
            _, err = server.communicate(timeout=10)
        self.assertEqual(server.returncode, 0, err)
        self.assertIn("objects kwConnectSvr", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
