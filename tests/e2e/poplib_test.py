#!/usr/bin/env python3
"""Python's poplib against the server under xinetd over loopback TCP."""

import os
import poplib
import re

import harness

PASSWORD = "poplib-e2e-secret"

# LF lines, CR LF lines with lines that need dot-stuffing, and a last line
# without a line end.
MESSAGES = {
    "1700000001.M1.e2e": b"From: a@example.org\nSubject: plain\n\nfirst body line\nsecond body line\n",
    "1700000002.M2.e2e": (b"From: b@example.org\r\nSubject: dots\r\n\r\n.\r\n..two\r\n.signature\r\n"
                          b"text . inside\r\n\r\nafter an empty line\r\n"),
    "1700000003.M3.e2e": b"Subject: no end\n\nbody\nlast line without end",
}


class PoplibTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("alice", PASSWORD), ("bob", "other-secret")])
        self.sandbox.mailbox("alice", MESSAGES)

    def connect(self, daemon):
        client = poplib.POP3("127.0.0.1", daemon.port, timeout=harness.CLIENT_TIMEOUT)
        self.assertTrue(client.getwelcome().startswith(b"+OK Welcome to this Orvendal server! <"))
        return client

    def check_mailbox(self, client, names):
        """STAT, LIST, UIDL, TOP and RETR against the files named."""
        sizes = {name: os.path.getsize(self.sandbox.path(f"mail/alice/new/{name}")) for name in names}
        self.assertEqual(client.stat(), (len(names), sum(sizes.values())))

        response, listing, _ = client.list()
        self.assertEqual(response, f"+OK {len(names)} message(s).".encode())
        response, uids, _ = client.uidl()
        self.assertEqual(response, b"+OK UIDL map follows...")
        self.assertEqual([line.split()[0] for line in listing], [line.split()[0] for line in uids])
        number_to_name = {int(n): name.decode() for n, name in (line.split() for line in uids)}
        self.assertEqual(sorted(number_to_name.values()), sorted(names))
        for line in listing:
            number, size = (int(word) for word in line.split())
            self.assertEqual(size, sizes[number_to_name[number]])

        for number, name in number_to_name.items():
            expected = harness.file_lines(self.sandbox.read(f"mail/alice/new/{name}"))
            response, lines, _ = client.retr(number)
            self.assertEqual(response, b"+OK Here comes your message...")
            self.assertEqual(lines, expected, name)
            # TOP n 1: the header, the separator and one body line.
            response, lines, _ = client.top(number, 1)
            self.assertEqual(response, b"+OK Here is your stuff:")
            self.assertEqual(lines, expected[:expected.index(b"") + 2], name)
        return number_to_name

    def test_user_pass_session_deletes_what_was_marked(self):
        with harness.Xinetd(self.sandbox) as daemon:
            client = self.connect(daemon)
            self.assertEqual(client.user("alice"), b"+OK Tell me more.")
            self.assertEqual(client.pass_(PASSWORD), b"+OK Authentication passed.")
            self.assert_confined(self.session_pids()[-1])
            number_to_name = self.check_mailbox(client, list(MESSAGES))

            client.dele(1)
            with self.assertRaisesRegex(poplib.error_proto, "No such message"):
                client.retr(1)
            self.assertEqual(client.stat()[0], 2)
            client.rset()
            self.assertEqual(client.stat()[0], 3)
            client.dele(2)
            client.dele(3)
            self.assertEqual(client.quit(), b"+OK 2 message(s) deleted in this session. See you later!")

        self.assertEqual(self.sandbox.messages("alice"), [number_to_name[1]])
        self.assert_no_lock("alice")
        log = self.sandbox.log_messages()
        self.assertEqual(log[0], "Connection received from 127.0.0.1.")
        self.assertIn("Successfull (clear-text) authentication for user alice", log)
        self.assertEqual(log[-2:], ["Quit command received.", "2 message(s) deleted."])

    def test_apop_session_and_a_wrong_password(self):
        with harness.Xinetd(self.sandbox) as daemon:
            client = self.connect(daemon)
            with self.assertRaisesRegex(poplib.error_proto, re.escape("-ERR [AUTH] Authentication failed.")):
                client.apop("alice", "wrong")
            # poplib computes the digest over the greeting's timestamp.
            self.assertEqual(client.apop("alice", PASSWORD), b"+OK Authentication passed.")
            self.assertTrue(os.path.exists(self.sandbox.path("mail/alice/lockfile")))
            self.check_mailbox(client, list(MESSAGES))
            self.assertEqual(client.quit(), b"+OK See you later!")

            second = self.connect(daemon)
            second.user("bob")
            with self.assertRaisesRegex(poplib.error_proto, "Authentication failed"):
                second.pass_("not-bobs")
            second.quit()

        self.assertEqual(self.sandbox.messages("alice"), sorted(MESSAGES))
        self.assert_no_lock("alice")
        log = self.sandbox.log_messages()
        self.assertEqual(log.count("Connection received from 127.0.0.1."), 2)
        self.assertIn("APOP auth failed for user alice.", log)
        self.assertIn("Successfull APOP authentication for user alice", log)
        self.assertIn("Clear-text auth failed for user bob.", log)
        for line in log:
            self.assertNotIn(PASSWORD, line)

    def test_keepmails_moves_deleted_messages_into_cur(self):
        self.sandbox.write("etc/orvendal.conf", b"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nKEEPMAILS=1\n")
        with harness.Xinetd(self.sandbox) as daemon:
            client = self.connect(daemon)
            client.user("alice")
            client.pass_(PASSWORD)
            _, uids, _ = client.uidl()
            first = uids[0].split()[1].decode()
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
        self.assertEqual(self.sandbox.messages("alice"), sorted(set(MESSAGES) - {first}))
        self.assertEqual(self.sandbox.read(f"mail/alice/cur/{first}"), MESSAGES[first])
        self.assert_no_lock("alice")


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"))
