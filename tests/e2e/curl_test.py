#!/usr/bin/env python3
"""curl's POP3 client against the server under xinetd over loopback TCP:
its three ways of logging in, the listing, RETR and DELE (-X DELE)."""

import re
import subprocess

import harness

PASSWORD = "curl-e2e-secret"

MESSAGES = {
    "1700000101.M1.e2e": b"Subject: one\n\nbody of one\n.leading dot\n",
    "1700000102.M2.e2e": b"Subject: two\r\n\r\n.\r\nbody of two\r\n",
    "1700000103.M3.e2e": b"Subject: three\n\nno line end",
}


class CurlTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("alice", PASSWORD)])
        self.sandbox.mailbox("alice", MESSAGES)

    def curl(self, daemon, path, *options, password=PASSWORD):
        """Runs curl with its protocol trace; returns (exit status, body, trace)."""
        url = f"pop3://alice:{password}@127.0.0.1:{daemon.port}/{path}"
        run = subprocess.run(["curl", "--silent", "--show-error", "--verbose", *options, url],
                             capture_output=True, timeout=harness.CLIENT_TIMEOUT)
        return run.returncode, run.stdout, run.stderr.decode("latin-1")

    def uid_map(self, daemon):
        status, body, _ = self.curl(daemon, "", "-X", "UIDL")
        self.assertEqual(status, 0)
        return {int(number): name.decode() for number, name in (line.split() for line in body.splitlines())}

    def expected_body(self, name):
        lines = harness.file_lines(self.sandbox.read(f"mail/alice/new/{name}"))
        return b"".join(line + b"\r\n" for line in lines)

    def test_logins_listing_and_retrieval(self):
        with harness.Xinetd(self.sandbox) as daemon:
            names = self.uid_map(daemon)
            self.assertEqual(sorted(names.values()), sorted(MESSAGES))

            # The default login: AUTH PLAIN, credentials after the "+ " prompt.
            status, body, trace = self.curl(daemon, "")
            self.assertEqual(status, 0, trace)
            self.assertRegex(trace, r"(?m)^> AUTH PLAIN\r?$")
            sizes = [len(MESSAGES[names[number]]) for number in sorted(names)]
            self.assertEqual(body, b"".join(f"{n} {size}\r\n".encode() for n, size in enumerate(sizes, 1)))

            logins = {
                "default": (),
                "initial response": ("--sasl-ir",),
                "AUTH LOGIN": ("--login-options", "AUTH=LOGIN"),
            }
            for label, options in logins.items():
                for number, name in names.items():
                    with self.subTest(login=label, message=name):
                        status, body, trace = self.curl(daemon, str(number), *options)
                        self.assertEqual(status, 0, trace)
                        self.assertEqual(body, self.expected_body(name))
            self.assertRegex(trace, r"(?m)^> AUTH LOGIN\r?$")

            status, _, trace = self.curl(daemon, "1", password="wrong")
            self.assertEqual(status, 67, trace)  # login denied

        self.assertEqual(self.sandbox.messages("alice"), sorted(MESSAGES))
        self.assert_no_lock("alice")
        log = self.sandbox.log_messages()
        sessions = 2 + 3 * len(MESSAGES) + 1
        self.assertEqual(log.count("Connection received from 127.0.0.1."), sessions)
        self.assertEqual(log.count("Successfull AUTH/PLAIN authentication for alice."), 2 + 2 * len(MESSAGES))
        self.assertEqual(log.count("Successfull AUTH/LOGIN authentication for alice."), len(MESSAGES))
        self.assertIn("AUTH/PLAIN auth failed ().", log)
        self.assertFalse([line for line in log if PASSWORD in line])

    def test_dele_as_custom_command(self):
        # curl's quote commands (-Q) are FTP-only; POP3 deletes go through -X.
        with harness.Xinetd(self.sandbox) as daemon:
            for _ in range(2):
                names = self.uid_map(daemon)
                status, _, trace = self.curl(daemon, "1", "-X", "DELE", "-I")
                self.assertEqual(status, 0, trace)
                self.assertIn("< +OK Message has been marked as deleted.", trace)
                self.assertNotIn(names[1], self.sandbox.messages("alice"))
            left = self.uid_map(daemon)
            self.assertEqual(len(left), len(MESSAGES) - 2)
            status, body, _ = self.curl(daemon, "1")
            self.assertEqual(body, self.expected_body(left[1]))

        self.assertEqual(self.sandbox.messages("alice"), list(left.values()))
        self.assert_no_lock("alice")
        self.assertEqual(self.sandbox.log_messages().count("1 message(s) deleted."), 2)


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"), ("curl", "curl"))
