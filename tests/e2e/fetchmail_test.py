#!/usr/bin/env python3
"""fetchmail against the server under xinetd over loopback TCP: it fetches
every message into a local file and deletes them on the server."""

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
        return harness.fetchmail(self.sandbox, daemon.port, "bob", password)

    def test_fetches_everything_and_empties_the_mailbox(self):
        with harness.Xinetd(self.sandbox) as daemon:
            refused = self.fetchmail(daemon, "wrong")
            self.assertEqual(refused.returncode, 3, refused.stdout)  # authentication failed
            self.assertEqual(self.sandbox.messages("bob"), sorted(MESSAGES))

            run = self.fetchmail(daemon, PASSWORD)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        fetched = self.sandbox.read("run/fetched.mbox").replace(b"\r\n", b"\n")
        for name, content in MESSAGES.items():
            self.assertTrue(harness.fetched_once(fetched, content), name)
        self.assertEqual(self.sandbox.messages("bob"), [])
        self.assert_no_lock("bob")
        log = self.sandbox.log_messages()
        self.assertIn("Clear-text auth failed for user bob.", log)
        self.assertIn("Successfull (clear-text) authentication for user bob", log)
        self.assertEqual(log[-1], f"{len(MESSAGES)} message(s) deleted.")


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"), ("fetchmail", "fetchmail"))
