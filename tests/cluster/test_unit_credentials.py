#!/usr/bin/python3
"""The shipped systemd unit's ExecStart line, run as systemd would run it: as a user of its own
that owns no file (DynamicUser=), with the secrets in a credentials directory laid out as
systemd lays it out (LoadCredential=), against a real nats-server. TURN and cluster mode must
start; a missing credential means "not configured"; a secret file open to others outside the
credentials directory is still refused.

Usage: test_unit_credentials.py BUILD_DIR (the configured and built tree). Needs root, to hand
files to another user and to become it."""

import glob
import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("KW_BUILD_DIR", "")
KWSERVER = os.path.join(BUILD, "bin", "kwserver")
UNIT = os.path.join(BUILD, "server", "kwserver.service")
# Inside the range that systemd gives dynamic users (61184-65519), owned by nothing here.
SERVICE_UID = 61999
NATS_USER, NATS_PASSWORD = "kwmember", "unit-test-nats-password"
TURN_SECRET = "unit-test-turn-secret"

# POSIX ACL entries as the kernel stores them in system.posix_acl_access (acl_ea.h).
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def set_acl(path, owner_perm, uid, user_perm):
    """owner rwx bits, plus read for one more user: what systemd's fd_add_uid_acl_permission
    leaves on a credential (stat then shows the mask as the group bits)."""
    entries = [(ACL_USER_OBJ, owner_perm, NO_ID), (ACL_USER, user_perm, uid),
               (ACL_GROUP_OBJ, 0, NO_ID), (ACL_MASK, user_perm, NO_ID), (ACL_OTHER, 0, NO_ID)]
    blob = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)
    os.setxattr(path, "system.posix_acl_access", blob)


def exec_start(unit_text):
    """The ExecStart= command of the unit as a list, continuation lines joined."""
    text = unit_text.replace("\\\n", " ")
    line = next(l for l in text.splitlines() if l.startswith("ExecStart="))
    return shlex.split(line[len("ExecStart="):])


def expand(word, env):
    for name in ("CREDENTIALS_DIRECTORY", "STATE_DIRECTORY"):
        word = word.replace("${%s}" % name, env[name]).replace("$" + name, env[name])
    return word.replace("%d", env["CREDENTIALS_DIRECTORY"])


def wait_for(predicate, deadline):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class NatsServer:
    """One nats-server with JetStream and a user/password, on a port it chooses itself."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "nats")
        os.makedirs(self.dir)
        conf = os.path.join(self.dir, "n1.conf")
        with open(conf, "w") as f:
            f.write('server_name: n1\nlisten: 127.0.0.1:-1\n'
                    'jetstream { store_dir: "%s/js" }\n'
                    'authorization { users: [ { user: %s, password: "%s" } ] }\n'
                    % (self.dir, NATS_USER, NATS_PASSWORD))
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen([shutil.which("nats-server") or "nats-server", "-c", conf,
                                      "--ports_file_dir", self.dir],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        # "<program>_<pid>.ports", written once it listens.
        ports = lambda: glob.glob(os.path.join(self.dir, "*_%d.ports" % self.proc.pid))
        if not wait_for(lambda: ports() and os.path.getsize(ports()[0]) > 0, 10):
            self.stop()
            raise RuntimeError("nats-server did not start")
        with open(ports()[0]) as f:
            self.url = json.load(f)["nats"][0]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root to run kwserver as another user")
class UnitCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(UNIT) as f:
            cls.command = exec_start(f.read())
        cls.workdir = tempfile.mkdtemp(prefix="kwserver-unit-")
        os.chmod(cls.workdir, 0o755)
        cls.nats = NatsServer(cls.workdir)

    @classmethod
    def tearDownClass(cls):
        cls.nats.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def credentials_dir(self, case, layout, files):
        """/run/credentials/<unit> as systemd makes it: on tmpfs, root's, read-only to the
        service's user through an ACL ("acl"), or handed to that user where the file system
        has no ACLs ("owner", systemd's fallback on ramfs)."""
        base = tempfile.mkdtemp(prefix="kwserver-creds-", dir="/dev/shm"
                                if os.path.isdir("/dev/shm") else None)
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o755)
        creds = os.path.join(base, "kwserver.service")
        os.mkdir(creds, 0o700)
        for name, text in files.items():
            path = os.path.join(creds, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o400)
            if layout == "acl":
                set_acl(path, 4, SERVICE_UID, 4)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o440, case)
            else:
                os.chown(path, SERVICE_UID, SERVICE_UID)
        os.chmod(creds, 0o500)
        if layout == "acl":
            set_acl(creds, 5, SERVICE_UID, 5)
        else:
            os.chown(creds, SERVICE_UID, SERVICE_UID)
        return creds

    def run_unit(self, creds, settings, service_uid=SERVICE_UID):
        """The unit's ExecStart as the service's user, with the environment systemd gives it;
        returns (exit status, log, started) after it served or ended."""
        state = tempfile.mkdtemp(prefix="kwserver-state-", dir=self.workdir)
        os.chown(state, service_uid, service_uid)
        config = os.path.join(state, "kwserver.conf")
        port_file = os.path.join(state, "port")
        with open(config, "w") as f:
            f.write("listen = 127.0.0.1:0\nport-file = %s\n%s" % (port_file, settings))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CREDENTIALS_DIRECTORY": creds,
               "STATE_DIRECTORY": state, "KWSERVER_CONFIG": config}
        argv = [expand(w, env) for w in self.command]
        argv[0] = KWSERVER  # the unit names the installed program
        if service_uid != 0:
            argv = ["setpriv", "--reuid=%d" % service_uid, "--regid=%d" % service_uid,
                    "--clear-groups", "--"] + argv
        log_path = os.path.join(state, "log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        started = wait_for(lambda: proc.poll() is not None or os.path.exists(port_file), 20)
        started = started and proc.poll() is None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=10)
        with open(log_path) as f:
            return code, f.read(), started

    def test_the_unit_starts_turn_and_cluster_mode_as_its_own_user(self):
        files = {"turn-secret": TURN_SECRET + "\n",
                 "nats.creds": "user %s\npassword %s\n" % (NATS_USER, NATS_PASSWORD)}
        cluster = "cluster = %s\nmember = m1\n" % self.nats.url
        for layout in ("acl", "owner"):
            with self.subTest(layout):
                creds = self.credentials_dir(layout, layout, files)
                code, log, started = self.run_unit(creds, cluster)
                self.assertTrue(started, log)
                self.assertEqual(code, 0, log)
                for text in ("TURN credentials issued", "cluster member",
                             "cluster: connected to NATS through " + self.nats.url,
                             "turn-secret-file=" + creds + "/turn-secret",
                             "cluster-creds=" + creds + "/nats.creds"):
                    self.assertIn(text, log)
                for secret in (TURN_SECRET, NATS_PASSWORD):
                    self.assertNotIn(secret, log)

    def test_a_missing_credential_is_not_configured(self):
        creds = self.credentials_dir("empty", "acl", {})
        code, log, started = self.run_unit(creds, "")
        self.assertTrue(started, log)
        self.assertEqual(code, 0, log)
        for option, name in (("--turn-secret-file", "turn-secret"), ("--cluster-creds", "nats.creds")):
            self.assertIn("%s %s/%s: the service has no such credential" % (option, creds, name),
                          log)
        self.assertIn("turn-secret-file=none", log)
        self.assertIn("no TURN credentials", log)
        self.assertNotIn("cluster member", log)

    def test_credentials_for_a_cluster_that_is_not_set_are_left_unused(self):
        creds = self.credentials_dir("unused", "acl", {
            "nats.creds": "user %s\npassword %s\n" % (NATS_USER, NATS_PASSWORD)})
        code, log, started = self.run_unit(creds, "")
        self.assertTrue(started, log)
        self.assertEqual(code, 0, log)
        self.assertIn("--cluster-creds %s/nats.creds: not used, no cluster is set" % creds, log)

    def test_a_secret_open_to_others_outside_the_credentials_directory_is_refused(self):
        # The same ACL'd file, but not where systemd puts credentials: group bits are set.
        creds = self.credentials_dir("acl", "acl", {
            "nats.creds": "user %s\npassword %s\n" % (NATS_USER, NATS_PASSWORD)})
        other = tempfile.mkdtemp(prefix="kwserver-other-", dir=self.workdir)
        code, log, started = self.run_unit(
            other, "cluster = %s\ncluster-creds = %s/nats.creds\n" % (self.nats.url, creds),
            service_uid=0)
        self.assertFalse(started, log)
        self.assertEqual(code, 2, log)
        self.assertIn("nats.creds is open to other users; make it private with chmod 600", log)

    def test_a_file_that_cannot_be_read_names_the_reason(self):
        secret = os.path.join(self.workdir, "root-only-turn-secret")
        with open(secret, "w") as f:
            f.write(TURN_SECRET + "\n")
        os.chmod(secret, 0o600)
        # No credential: the settings file's turn-secret-file counts, a file of root's.
        creds = self.credentials_dir("none", "acl", {})
        code, log, started = self.run_unit(creds, "turn-secret-file = %s\n" % secret)
        self.assertFalse(started, log)
        self.assertEqual(code, 1, log)
        self.assertIn("cannot open the TURN secret file " + secret + ": Permission denied", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
