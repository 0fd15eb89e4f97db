#!/usr/bin/env python3
"""TLS session resumption with the ticket key file (TLSTICKETKEY): Python's
ssl client through xinetd on loopback, one confined server process per
connection, a ticket of one connection offered on the next. TLS 1.2 and 1.3,
key rotation, and key files that cannot be used."""

import ctypes
import os
import re
import socket
import ssl
import time

import harness
from tls_test import make_pair, read_to_end, read_until

PASSWORD = "resume-e2e-secret"
MESSAGE = b"Subject: resumed\n\nbody\n"
GREETING = re.compile(rb"^\+OK Welcome to this Orvendal server! <\d+\.[0-9.e+]+@Orvendal>\r\n$")
SESSION_END = b"+OK Tell me more.\r\n+OK Authentication passed.\r\n+OK 1 %d\r\n+OK See you later!\r\n" % len(MESSAGE)
VERSIONS = {"TLSv1.2": ssl.TLSVersion.TLSv1_2, "TLSv1.3": ssl.TLSVersion.TLSv1_3}
DONE = re.compile(r"^TLS handshake done: (TLSv1\.[23]) with [A-Z0-9_-]+(, session resumed|, new session)?\.$")


def new_key():
    return os.urandom(80).hex()


def landlock_abi():
    """The kernel's Landlock ABI version, 0 without Landlock (x86-64 call number)."""
    libc = ctypes.CDLL(None, use_errno=True)
    return max(libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1)), 0)


class TlsResumptionTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("alice", PASSWORD)])
        self.sandbox.mailbox("alice", {"1700000201.M1.resume": MESSAGE})
        self.certificate, self.key = make_pair(self.sandbox.path("run"), "server")
        self.keys = self.sandbox.path("run/ticket.keys")

    def configure(self, mode="implicit", tickets=True, level=2):
        text = (f"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL={level}\nTLSMODE={mode}\n"
                f"TLSCERT={self.certificate}\nTLSKEY={self.key}\n")
        if tickets:
            text += f"TLSTICKETKEY={self.keys}\n"
        self.sandbox.write("etc/orvendal.conf", text.encode())

    def write_keys(self, content, mode=0o600):
        self.sandbox.write("run/ticket.keys", content.encode())
        os.chmod(self.keys, mode)

    def clear_log(self):
        if os.path.exists(self.sandbox.path("log/orvendal.log")):
            os.remove(self.sandbox.path("log/orvendal.log"))

    def client_context(self, version):
        context = ssl.create_default_context(cafile=self.certificate)
        context.minimum_version = context.maximum_version = VERSIONS[version]
        return context

    def connect(self, daemon, context, mode, session=None, check_confined=False):
        """One whole session (login, STAT, QUIT) over TLS, offering the
        ticket session when given: (whether it resumed, the session to offer
        next, the handshake's log line)."""
        self.clear_log()
        plain = socket.create_connection(("127.0.0.1", daemon.port), timeout=harness.CLIENT_TIMEOUT)
        self.addCleanup(plain.close)
        if mode == "stls":
            self.assertRegex(read_until(plain, b"\r\n"), GREETING)
            plain.sendall(b"STLS\r\n")
            self.assertEqual(read_until(plain, b"\r\n"), b"+OK Begin TLS negotiation.\r\n")
        secure = context.wrap_socket(plain, server_hostname="127.0.0.1", session=session)
        if mode == "implicit":
            self.assertRegex(read_until(secure, b"\r\n"), GREETING)
        if check_confined:
            # At LOGLEVEL 4 the session names its confinement.
            self.assert_confined(self.session_pids()[-1])
            confinement = [line for line in self.sandbox.log_messages() if line.startswith("Confinement: ")]
            if landlock_abi() > 0:
                self.assertRegex(confinement[0], r"^Confinement: Landlock ABI \d+")
        secure.sendall(f"USER alice\r\nPASS {PASSWORD}\r\nSTAT\r\nQUIT\r\n".encode())
        self.assertEqual(read_to_end(secure), SESSION_END)
        resumed, offered_next = secure.session_reused, secure.session
        secure.close()
        done = [line for line in self.sandbox.log_messages() if line.startswith("TLS handshake done")]
        self.assertEqual(len(done), 1, self.sandbox.log_messages())
        return resumed, offered_next, done[0]

    def assert_handshake_line(self, line, version, suffix):
        match = DONE.match(line)
        self.assertIsNotNone(match, line)
        self.assertEqual((match.group(1), match.group(2)), (version, suffix))

    def test_second_connection_resumes_under_confinement(self):
        self.write_keys(new_key() + "\n")
        with harness.Xinetd(self.sandbox) as daemon:
            for mode, version in (("implicit", "TLSv1.2"), ("implicit", "TLSv1.3"), ("stls", "TLSv1.3")):
                with self.subTest(mode=mode, version=version):
                    self.configure(mode, level=4)
                    context = self.client_context(version)
                    resumed, ticket, line = self.connect(daemon, context, mode)
                    self.assertFalse(resumed)
                    self.assertTrue(ticket.has_ticket)
                    self.assert_handshake_line(line, version, ", new session")
                    self.assertEqual(ticket.ticket_lifetime_hint, 12 * 3600)
                    resumed, _, line = self.connect(daemon, context, mode, ticket, check_confined=True)
                    self.assertTrue(resumed)
                    self.assert_handshake_line(line, version, ", session resumed")

    def test_greeting_does_not_wait_behind_the_ticket(self):
        # TLS 1.3 sends the ticket right after the handshake and the greeting
        # follows at once; held back by Nagle's algorithm, the greeting
        # would wait for the client's delayed acknowledgement (40 ms or more
        # on Linux). The best of three tries, well below that.
        self.write_keys(new_key() + "\n")
        self.configure()
        context = self.client_context("TLSv1.3")
        waits = []
        with harness.Xinetd(self.sandbox) as daemon:
            for _ in range(3):
                plain = socket.create_connection(("127.0.0.1", daemon.port), timeout=harness.CLIENT_TIMEOUT)
                self.addCleanup(plain.close)
                secure = context.wrap_socket(plain, server_hostname="127.0.0.1")
                started = time.monotonic()
                self.assertRegex(read_until(secure, b"\r\n"), GREETING)
                waits.append(time.monotonic() - started)
                secure.sendall(b"QUIT\r\n")
                self.assertEqual(read_to_end(secure), b"+OK See you later!\r\n")
                self.assertTrue(secure.session.has_ticket)
        self.assertLess(min(waits), 0.025, waits)

    def test_without_the_setting_no_ticket_and_log_lines_as_before(self):
        self.write_keys(new_key() + "\n")
        self.configure(tickets=False)
        with harness.Xinetd(self.sandbox) as daemon:
            for version in VERSIONS:
                with self.subTest(version=version):
                    context = self.client_context(version)
                    resumed, session, line = self.connect(daemon, context, "implicit")
                    self.assertFalse(resumed)
                    self.assertFalse(session.has_ticket)
                    self.assert_handshake_line(line, version, None)
                    resumed, _, line = self.connect(daemon, context, "implicit", session)
                    self.assertFalse(resumed)
                    self.assert_handshake_line(line, version, None)

    def test_rotation_keeps_tickets_of_a_listed_key_and_drops_the_others(self):
        self.configure()
        with harness.Xinetd(self.sandbox) as daemon:
            for version in VERSIONS:
                with self.subTest(version=version):
                    old, new = new_key(), new_key()
                    context = self.client_context(version)
                    self.write_keys(old + "\n")
                    _, under_old, _ = self.connect(daemon, context, "implicit")
                    # A new key first, the old one kept: the old ticket resumes,
                    # and the ticket given then is under the new key.
                    self.write_keys(f"# rotated\n{new}\n\n{old}\n")
                    resumed, under_new, line = self.connect(daemon, context, "implicit", under_old)
                    self.assertTrue(resumed)
                    self.assert_handshake_line(line, version, ", session resumed")
                    # The old key dropped: its ticket gets a full handshake, and
                    # the session works; the renewed one still resumes.
                    self.write_keys(new + "\n")
                    resumed, _, line = self.connect(daemon, context, "implicit", under_old)
                    self.assertFalse(resumed)
                    self.assert_handshake_line(line, version, ", new session")
                    resumed, _, _ = self.connect(daemon, context, "implicit", under_new)
                    self.assertTrue(resumed)

    def test_unusable_key_file_logs_one_line_and_tls_goes_on_without_tickets(self):
        key = new_key()
        folder = self.sandbox.path("run/a-folder")
        os.mkdir(folder)
        path = self.keys
        cases = [
            ("missing", None, 0o600, f"the ticket key file {path} cannot be read: No such file or directory"),
            ("a folder", "folder", 0o700, f"the ticket key file {folder} is not a regular file"),
            ("readable by every account", key + "\n", 0o644,
             f"the ticket key file {path} is open to every account (chmod o-rw {path})"),
            ("no key", "# nothing yet\n\n", 0o600, f"the ticket key file {path} is not usable: it holds no key"),
            ("a bad second line", f"{key}\n{key[:-1]}\n", 0o600,
             f"the ticket key file {path} is not usable: line 2 is not 160 hexadecimal digits"),
        ]
        with harness.Xinetd(self.sandbox) as daemon:
            for name, content, mode, reason in cases:
                with self.subTest(name):
                    if os.path.exists(path):
                        os.remove(path)
                    self.configure()
                    if content == "folder":
                        self.sandbox.write("etc/orvendal.conf", self.sandbox.read("etc/orvendal.conf").replace(
                            path.encode(), folder.encode()))
                    elif content is not None:
                        self.write_keys(content, mode)
                    context = self.client_context("TLSv1.3")
                    resumed, session, line = self.connect(daemon, context, "implicit")
                    self.assertFalse(session.has_ticket)
                    self.assert_handshake_line(line, "TLSv1.3", None)
                    messages = self.sandbox.log_messages()
                    self.assertEqual(messages[1], f"TLS: {reason}. No session tickets.", messages)
                    self.assertEqual(sum(line.startswith("TLS: ") for line in messages), 1, messages)
                    self.assertNotIn(key[:32].encode(), self.sandbox.read("log/orvendal.log"))


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"), ("openssl", "openssl"))
