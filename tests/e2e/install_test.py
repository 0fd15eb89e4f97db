#!/usr/bin/env python3
"""cmake --install into a staging folder: the files an administrator gets,
units that systemd accepts, man pages clean under mandoc's lint."""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

EXPECTED_FILES = {
    "usr/sbin/orvendal",
    "usr/share/man/man8/orvendal.8",
    "usr/share/man/man5/orvendal.conf.5",
    "usr/share/man/man5/orvendal.auth.5",
    "usr/lib/systemd/system/orvendal.socket",
    "usr/lib/systemd/system/orvendal@.service",
    "usr/lib/sysusers.d/orvendal.conf",
    "usr/lib/tmpfiles.d/orvendal.conf",
    "usr/share/doc/orvendal/README.md",
    "usr/share/doc/orvendal/examples/orvendal.conf",
    "usr/share/doc/orvendal/examples/orvendal.auth",
    "usr/share/doc/orvendal/examples/orvendal.xinetd",
    "usr/share/doc/orvendal/examples/orvendal-stunnel.conf",
    "usr/share/doc/orvendal/examples/orvendal-stunnel-stls.conf",
    "usr/share/doc/orvendal/examples/orvendal.logrotate",
}


def install(build_dir, prefix, destdir=None):
    environment = dict(os.environ)
    environment.pop("DESTDIR", None)
    if destdir:
        environment["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], env=environment, check=True,
                   capture_output=True, timeout=120)


def installed_files(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


class InstallTest(unittest.TestCase):
    build_dir = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvendal-install-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def read(self, relative):
        with open(os.path.join(self.root, relative)) as source:
            return source.read()

    def test_destdir_install_lays_out_every_file_and_nothing_in_etc(self):
        install(self.build_dir, "/usr", destdir=self.root)
        self.assertEqual(installed_files(self.root), EXPECTED_FILES)
        self.assertTrue(os.access(os.path.join(self.root, "usr/sbin/orvendal"), os.X_OK))

        service = self.read("usr/lib/systemd/system/orvendal@.service")
        self.assertIn("\nExecStart=/usr/sbin/orvendal\n", service)
        self.assertIn("\nUser=orvendal\n", service)
        self.assertIn("\nStandardInput=socket\n", service)
        socket = self.read("usr/lib/systemd/system/orvendal.socket")
        for line in ("ListenStream=110", "Accept=yes", "KeepAlive=yes"):
            self.assertIn(f"\n{line}\n", socket)
        self.assertRegex(socket, r"\nMaxConnections=\d+\n")
        self.assertRegex(self.read("usr/share/doc/orvendal/examples/orvendal.xinetd"),
                         r"server\s*= /usr/sbin/orvendal\n")
        for snippet in ("orvendal-stunnel.conf", "orvendal-stunnel-stls.conf"):
            self.assertIn("\nexec = /usr/sbin/orvendal\n", self.read(f"usr/share/doc/orvendal/examples/{snippet}"))

        # The example user table holds no account that would work as it stands.
        for line in self.read("usr/share/doc/orvendal/examples/orvendal.auth").splitlines():
            self.assertTrue(line == "" or line.startswith("#"), line)
        # The example settings are the defaults, with the idle limit on.
        settings = [line for line in self.read("usr/share/doc/orvendal/examples/orvendal.conf").splitlines()
                    if line and not line.lstrip().startswith("#")]
        self.assertEqual(settings, ["LOGLEVEL=1", "FAKEBOXTRAP=13", "LOGFILE=/var/log/orvendal.log",
                                    "MAILDIR=/var/mail/$USER/", "KEEPMAILS=0", "COMMANDPAUSE=100", "IDLETIMEOUT=600",
                                    "LOCKSTALEAGE=900"])

    def test_systemd_accepts_the_units(self):
        # A real prefix, so that the units name a server that exists.
        install(self.build_dir, self.root)
        units = os.path.join(self.root, "lib/systemd/system")
        run = subprocess.run(["systemd-analyze", "verify", "--man=no",
                              os.path.join(units, "orvendal.socket"), os.path.join(units, "orvendal@.service")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        # systemd's own exposure rating of the sandboxing, 0 (best) to 10:
        # the session unit must stay at 2.0 or below.
        run = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", "--no-pager",
                              os.path.join(units, "orvendal@.service")], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout[-300:])

    def test_sysusers_and_tmpfiles_make_the_account_and_the_log(self):
        install(self.build_dir, "/usr", destdir=self.root)
        os.makedirs(os.path.join(self.root, "etc"))
        os.makedirs(os.path.join(self.root, "var/log"))
        for command in (["systemd-sysusers", f"--root={self.root}"],
                        ["systemd-tmpfiles", f"--root={self.root}", "--create"]):
            run = subprocess.run(command, capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
        account = [line.split(":") for line in self.read("etc/passwd").splitlines() if line.startswith("orvendal:")]
        self.assertEqual(len(account), 1)
        self.assertNotEqual(account[0][2], "0")
        self.assertEqual(account[0][5:], ["/var/mail", "/usr/sbin/nologin"])
        log = os.stat(os.path.join(self.root, "var/log/orvendal.log"))
        self.assertEqual((log.st_mode & 0o777, log.st_uid), (0o640, int(account[0][2])))

    def test_logrotate_snippet_rotates_the_log(self):
        install(self.build_dir, "/usr", destdir=self.root)
        log = os.path.join(self.root, "orvendal.log")
        with open(log, "w") as out:
            out.write("[1] 22 Dec 2026 09:05:03 > Connection received.\n")
        # The shipped snippet, for a log in the staging folder owned by the
        # current account.
        owner = f"{pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name}"
        snippet = self.read("usr/share/doc/orvendal/examples/orvendal.logrotate")
        self.assertIn("create 0640 orvendal orvendal", snippet)
        config = os.path.join(self.root, "logrotate.conf")
        with open(config, "w") as out:
            out.write(snippet.replace("/var/log/orvendal.log", log).replace("orvendal orvendal", owner))
        run = subprocess.run([harness.tool("logrotate"), "--force", "--state", os.path.join(self.root, "state"), config],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        with open(log + ".1") as rotated:
            self.assertIn("Connection received.", rotated.read())
        self.assertEqual((os.path.getsize(log), os.stat(log).st_mode & 0o777), (0, 0o640))

    def test_man_pages_are_clean_under_mandoc_lint(self):
        install(self.build_dir, "/usr", destdir=self.root)
        man = os.path.join(self.root, "usr/share/man")
        pages = [os.path.join(man, page) for page in ("man8/orvendal.8", "man5/orvendal.conf.5", "man5/orvendal.auth.5")]
        run = subprocess.run(["mandoc", "-Tlint", *pages], capture_output=True, text=True, timeout=60)
        # Cross references are looked up among the manuals installed on this
        # machine, where these pages (and those of other packages) may be
        # missing; every other message is a fault.
        messages = [line for line in (run.stdout + run.stderr).splitlines()
                    if line and "referenced manual not found" not in line and "mandoc.db" not in line]
        self.assertEqual(messages, [])


# The tools each test needs besides cmake.
TOOLS = {
    "test_destdir_install_lays_out_every_file_and_nothing_in_etc": [],
    "test_systemd_accepts_the_units": [("systemd-analyze", "systemd")],
    "test_sysusers_and_tmpfiles_make_the_account_and_the_log": [("systemd-sysusers", "systemd"),
                                                                 ("systemd-tmpfiles", "systemd")],
    "test_logrotate_snippet_rotates_the_log": [("logrotate", "logrotate")],
    "test_man_pages_are_clean_under_mandoc_lint": [("mandoc", "mandoc")],
}

# systemd-tmpfiles gives the log to the account.
NEEDS_ROOT = {"test_sysusers_and_tmpfiles_make_the_account_and_the_log"}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in TOOLS:
        sys.exit(f"usage: {sys.argv[0]} BUILD-DIR {'|'.join(TOOLS)}")
    harness.require_tools(*TOOLS[sys.argv[2]])
    if sys.argv[2] in NEEDS_ROOT and os.geteuid() != 0:
        print("SKIPPED: giving files to the orvendal account needs root")
        sys.exit(harness.SKIP)
    InstallTest.build_dir = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", f"InstallTest.{sys.argv[2]}"])
