#!/usr/bin/env python3
"""POP3S: the server behind stunnel in exec mode, with a self-signed
certificate made for the test; poplib and curl trust only that one."""

import poplib
import ssl
import subprocess

import harness

PASSWORD = "stunnel-e2e-secret"

MESSAGES = {
    "1700000301.M1.e2e": b"Subject: over TLS\r\n\r\n.hidden dot\r\nsecond line\r\n",
    "1700000302.M2.e2e": b"Subject: another\n\nbody",
}


class StunnelTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("carol", PASSWORD)])
        self.sandbox.mailbox("carol", MESSAGES)

    def test_poplib_and_curl_over_tls(self):
        with harness.Stunnel(self.sandbox) as daemon:
            context = ssl.create_default_context(cafile=daemon.certificate)
            client = poplib.POP3_SSL("127.0.0.1", daemon.port, context=context, timeout=harness.CLIENT_TIMEOUT)
            self.assertTrue(client.getwelcome().startswith(b"+OK Welcome to this Orvendal server! <"))
            client.user("carol")
            self.assertEqual(client.pass_(PASSWORD), b"+OK Authentication passed.")
            self.assertEqual(client.stat()[0], len(MESSAGES))
            _, uids, _ = client.uidl()
            names = {int(n): name.decode() for n, name in (line.split() for line in uids)}
            for number, name in names.items():
                _, lines, _ = client.retr(number)
                self.assertEqual(lines, harness.file_lines(self.sandbox.read(f"mail/carol/new/{name}")))
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
            self.assertEqual(self.sandbox.messages("carol"), [names[2]])

            run = subprocess.run(
                ["curl", "--silent", "--show-error", "--cacert", daemon.certificate,
                 f"pop3s://carol:{PASSWORD}@127.0.0.1:{daemon.port}/1"],
                capture_output=True, timeout=harness.CLIENT_TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stderr)
            remaining = harness.file_lines(self.sandbox.read(f"mail/carol/new/{names[2]}"))
            self.assertEqual(run.stdout, b"".join(line + b"\r\n" for line in remaining))

            # A client that trusts other certificates does not get through.
            with self.assertRaises(ssl.SSLCertVerificationError):
                poplib.POP3_SSL("127.0.0.1", daemon.port, context=ssl.create_default_context(),
                                timeout=harness.CLIENT_TIMEOUT)

        self.assert_no_lock("carol")
        log = self.sandbox.log_messages()
        self.assertEqual(log.count("Connection received from 127.0.0.1."), 2)
        self.assertEqual(log.count("Successfull (clear-text) authentication for user carol"), 1)
        self.assertEqual(log.count("Successfull AUTH/PLAIN authentication for carol."), 1)


if __name__ == "__main__":
    harness.main(("stunnel4", "stunnel4"), ("openssl", "openssl"), ("curl", "curl"))
