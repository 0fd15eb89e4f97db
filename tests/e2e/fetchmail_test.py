#!/usr/bin/env python3
"""fetchmail against the server under xinetd over loopback TCP: it fetches
every message into a local file and deletes them on the server."""

import os
import subprocess

import harness

PASSWORD = "fetchmail-e2e-secret"

MESSAGES = {
    f"17000002{n:02d}.M{n}.e2e": (f"From: sender{n}@example.org\nTo: bob@example.org\n"
                                  f"Subject: message {n}\n\nbody of message {n}\n.dotted line {n}\n").encode()
    for n in range(1, 6)
}


class FetchmailTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("bob", PASSWORD)])
        self.sandbox.mailbox("bob", MESSAGES)

    def fetchmail(self, daemon, password):
        home = self.sandbox.path("run")
        spool = self.sandbox.path("run/fetched.mbox")
        rcfile = self.sandbox.write("run/fetchmailrc", (
            "set no bouncemail\n"
            f"poll 127.0.0.1 protocol pop3 port {daemon.port} auth password\n"
            f"  user \"bob\" password \"{password}\" is \"{harness.pwd.getpwuid(os.getuid()).pw_name}\" here\n"
            f"  sslproto '' fetchall nokeep mda \"cat >> {spool}\"\n"
        ).encode())
        os.chmod(rcfile, 0o600)
        environment = dict(os.environ, HOME=home, FETCHMAILHOME=home)
        # Its own lock file: as root, fetchmail locks /var/run/fetchmail.pid,
        # which another test's fetchmail may hold at the same time.
        return subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "--fetchmailrc", rcfile,
                               "--pidfile", self.sandbox.path("run/fetchmail.pid")],
                              env=environment, capture_output=True, text=True, timeout=harness.CLIENT_TIMEOUT)

    def test_fetches_everything_and_empties_the_mailbox(self):
        with harness.Xinetd(self.sandbox) as daemon:
            refused = self.fetchmail(daemon, "wrong")
            self.assertEqual(refused.returncode, 3, refused.stdout)  # authentication failed
            self.assertEqual(self.sandbox.messages("bob"), sorted(MESSAGES))

            run = self.fetchmail(daemon, PASSWORD)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        fetched = self.sandbox.read("run/fetched.mbox").replace(b"\r\n", b"\n")
        for name, content in MESSAGES.items():
            self.assertEqual(fetched.count(content.split(b"\n\n", 1)[1]), 1, name)
            self.assertIn(content.split(b"\n\n", 1)[0], fetched)
        self.assertEqual(self.sandbox.messages("bob"), [])
        self.assert_no_lock("bob")
        log = self.sandbox.log_messages()
        self.assertIn("Clear-text auth failed for user bob.", log)
        self.assertIn("Successfull (clear-text) authentication for user bob", log)
        self.assertEqual(log[-1], f"{len(MESSAGES)} message(s) deleted.")


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"), ("fetchmail", "fetchmail"))
