#!/usr/bin/python3
"""kwserver under journald: when $JOURNAL_STREAM names its standard error (systemd.exec(5)),
every line starts with its syslog priority (<3> error ... <7> debug) and has no time of its
own; when it names another stream, or is unset, the lines are as on a terminal. The first
line names the version and the settings, never a secret.

Usage: test_journal.py BUILD_DIR (the configured and built tree)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("KW_BUILD_DIR", "")
KWSERVER = os.path.join(BUILD, "bin", "kwserver")
STAMPED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug) kwserver: \S")
PREFIXED = re.compile(r"^<[3467]>\S")


def run(args, journal):
    """kwserver's standard error into a file; JOURNAL_STREAM: "match" names that file,
    "other" another file, None leaves it unset."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as other:
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        env["KWSERVER_CONFIG"] = "/dev/null"
        if journal:
            st = os.fstat(err.fileno() if journal == "match" else other.fileno())
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        code = subprocess.run([KWSERVER] + args, stderr=err, stdout=subprocess.DEVNULL,
                              env=env, timeout=30).returncode
        err.seek(0)
        return code, err.read().decode()


class Journal(unittest.TestCase):
    def test_priorities_under_journald_and_stamps_elsewhere(self):
        secret_dir = tempfile.mkdtemp(prefix="kwserver-journal-")
        self.addCleanup(shutil.rmtree, secret_dir, ignore_errors=True)
        secret = os.path.join(secret_dir, "turn-secret")
        with open(secret, "w") as f:
            f.write("journal-test-secret\n")
        # A TURN secret that loads, then a metrics address that cannot be served: an info
        # line, the settings, and an error line, then exit 1.
        args = ["--listen", "127.0.0.1:0", "--turn-secret-file", secret,
                "--metrics", "192.0.2.1:9100"]
        cases = [("match", 1, PREFIXED, ["<6>kwserver ", "<3>cannot listen on 192.0.2.1:9100"]),
                 ("other", 1, STAMPED, [" info kwserver: kwserver ", " error kwserver: cannot"]),
                 (None, 1, STAMPED, [" info kwserver: kwserver ", " error kwserver: cannot"])]
        for journal, code, shape, texts in cases:
            with self.subTest(journal=journal):
                got, log = run(args, journal)
                self.assertEqual(got, code, log)
                lines = log.splitlines()
                self.assertTrue(lines, log)
                for line in lines:
                    self.assertRegex(line, shape)
                for text in texts:
                    self.assertIn(text, log)
                self.assertIn("turn-secret-file=" + secret, log)
                self.assertIn("kwserver 0.", lines[0])
                self.assertNotIn("journal-test-secret", log)

    def test_a_usage_error_is_an_error_in_the_journal(self):
        code, log = run(["--listen", "nonsense"], "match")
        self.assertEqual(code, 2, log)
        self.assertRegex(log, r"^<3>kwserver: ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
