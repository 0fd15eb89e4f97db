#!/usr/bin/env python3
"""TLS inside the server: real clients (poplib, curl, openssl s_client)
through xinetd on loopback, on an implicit-TLS port and on a plain port with
STLS; and raw sessions on one end of a socket pair where the bytes on the
wire and the exit status count. Certificates are made for the test."""

import os
import poplib
import re
import shutil
import socket
import ssl
import subprocess
import time

import harness

PASSWORD = "tls-e2e-secret"
# A message of a few MiB: RETR goes through many TLS records.
BIG = b"".join(b"line %07d of a long message\n" % n for n in range(120_000))
MESSAGES = {"1700000101.M1.tls": b"Subject: one\n\n.dot line\nbody\n", "1700000102.M2.tls": BIG}
GREETING = re.compile(rb"^\+OK Welcome to this Orvendal server! <\d+\.[0-9.e+]+@Orvendal>\r\n$")
CAPA_TAIL = b"TOP\r\nUIDL\r\nAUTH-RESP-CODE\r\nIMPLEMENTATION Orvendal v0.51\r\n.\r\n"
CAPA_WITH_LOGIN = b"+OK Capability list follows:\r\nUSER\r\nSASL LOGIN PLAIN\r\n"
REFUSED_BEFORE_TLS = b"-ERR [AUTH] A login needs TLS here: say STLS first.\r\n"
HANDSHAKE_DONE = re.compile(r"^TLS handshake done: TLSv1\.[23] with [A-Z0-9_-]+\.$")


def make_pair(folder, name):
    """A self-signed certificate for 127.0.0.1 and its key: (certificate, key)."""
    certificate, key = os.path.join(folder, f"{name}-cert.pem"), os.path.join(folder, f"{name}-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True, timeout=harness.CLIENT_TIMEOUT)
    return certificate, key


def read_until(connection, ending):
    data = b""
    while ending not in data:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_to_end(connection):
    """What comes until the other end closes; a reset (the server closed with
    bytes of ours unread) ends it too."""
    data = b""
    try:
        while chunk := connection.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


class ShippedStls(harness.Xinetd):
    """The example's port 110 service with its own arguments."""
    SHIPPED_ARGUMENTS = True


class ShippedPop3s(ShippedStls):
    """The example's port 995 service with its own arguments."""
    SERVICE = "orvendal-pop3s"


class TlsTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("alice", PASSWORD)])
        self.sandbox.mailbox("alice", MESSAGES)
        self.certificate, self.key = make_pair(self.sandbox.path("run"), "server")

    def configure(self, mode, required=False, certificate=None, key=None, extra=""):
        certificate = certificate or self.certificate
        key = key or self.key
        text = (f"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=2\nTLSMODE={mode}\n"
                f"TLSCERT={certificate}\nTLSKEY={key}\nTLSREQUIRED={1 if required else 0}\n{extra}")
        self.sandbox.write("etc/orvendal.conf", text.encode())

    def clear_log(self):
        if os.path.exists(self.sandbox.path("log/orvendal.log")):
            os.remove(self.sandbox.path("log/orvendal.log"))

    def context(self):
        return ssl.create_default_context(cafile=self.certificate)

    def serve(self, arguments=(), buffer_size=None, server=None):
        """A session on one end of a socket pair, as a super-server starts it
        with the given arguments: (process, our end); buffer_size makes both
        ends' socket buffers that small; server another server program than
        the sandbox's."""
        ours, theirs = socket.socketpair()
        for end in (ours, theirs) if buffer_size else ():
            end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer_size)
            end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buffer_size)
        command = ["/usr/bin/env", "-C", self.sandbox.root, server] if server else self.sandbox.server_command()
        process = subprocess.Popen([*command, *arguments], stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
        theirs.close()
        ours.settimeout(harness.CLIENT_TIMEOUT)
        self.addCleanup(ours.close)
        self.addCleanup(harness.stop, process)
        return process, ours

    def wrap(self, connection, **options):
        context = self.context()
        for name, value in options.items():
            setattr(context, name, value)
        return context.wrap_socket(connection, server_hostname="127.0.0.1")

    def ask_for_the_big_message(self, secure):
        """After the greeting: login, UIDL, and RETR of the big message."""
        read_until(secure, b"\r\n")
        secure.sendall(f"USER alice\r\nPASS {PASSWORD}\r\nUIDL\r\n".encode())
        uids = read_until(secure, b"\r\n.\r\n").split(b"\r\n")[3:-2]
        big = next(line.split()[0] for line in uids if line.split()[1] == b"1700000102.M2.tls")
        secure.sendall(b"RETR " + big + b"\r\n")

    def expected_lines(self, name):
        return harness.file_lines(self.sandbox.read(f"mail/alice/new/{name}"))

    def check_mailbox(self, client):
        """STAT, LIST, UIDL, TOP and RETR (byte-exact) over the client."""
        self.assertEqual(client.stat(), (2, sum(len(body) for body in MESSAGES.values())))
        _, uids, _ = client.uidl()
        names = {int(number): name.decode() for number, name in (line.split() for line in uids)}
        self.assertEqual(sorted(names.values()), sorted(MESSAGES))
        _, listing, _ = client.list()
        self.assertEqual(sorted(listing), sorted(b"%d %d" % (n, len(MESSAGES[name])) for n, name in names.items()))
        for number, name in names.items():
            response, lines, _ = client.retr(number)
            self.assertEqual(response, b"+OK Here comes your message...")
            self.assertTrue(lines == self.expected_lines(name), name)
            _, lines, _ = client.top(number, 1)
            expected = self.expected_lines(name)
            self.assertTrue(lines == (expected[:expected.index(b"") + 2] if b"" in expected else expected), name)
        return names

    def assert_handshake_logged(self, count=1):
        self.assertEqual(sum(bool(HANDSHAKE_DONE.match(line)) for line in self.sandbox.log_messages()), count,
                         self.sandbox.log_messages())

    def test_implicit_port_serves_a_whole_session_to_poplib(self):
        self.configure("implicit")
        with harness.Xinetd(self.sandbox) as daemon:
            client = poplib.POP3_SSL("127.0.0.1", daemon.port, context=self.context(), timeout=harness.CLIENT_TIMEOUT)
            self.assertRegex(client.getwelcome() + b"\r\n", GREETING)
            self.assertNotIn(b"STLS", client.capa())
            client.user("alice")
            client.pass_(PASSWORD)
            names = self.check_mailbox(client)
            client.dele(next(n for n, name in names.items() if name == "1700000101.M1.tls"))
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
        self.assertEqual(self.sandbox.messages("alice"), ["1700000102.M2.tls"])
        self.assert_handshake_logged()

    def test_stls_port_with_poplib(self):
        self.configure("stls")
        with harness.Xinetd(self.sandbox) as daemon:
            client = poplib.POP3("127.0.0.1", daemon.port, timeout=harness.CLIENT_TIMEOUT)
            self.assertIn("STLS", client.capa())
            self.assertIn("USER", client.capa())
            self.assertEqual(client.stls(self.context()), b"+OK Begin TLS negotiation.")
            self.assertNotIn("STLS", client.capa())
            with self.assertRaises(poplib.error_proto) as refused:
                client._shortcmd("STLS")
            self.assertEqual(refused.exception.args[0], b"-ERR TLS is on already.")
            client.user("alice")
            client.pass_(PASSWORD)
            self.check_mailbox(client)
            with self.assertRaises(poplib.error_proto) as refused:
                client._shortcmd("STLS")
            self.assertEqual(refused.exception.args[0], b"-ERR Unrecognised command!")
            self.assertEqual(client.quit(), b"+OK See you later!")
        self.assert_handshake_logged()

    def test_curl_over_both_ports(self):
        expected = sorted(b"".join(line + b"\r\n" for line in self.expected_lines(name)) for name in MESSAGES)
        for mode, scheme, options in (("implicit", "pop3s", ()), ("stls", "pop3", ("--ssl-reqd",))):
            with self.subTest(mode=mode):
                self.configure(mode)
                bodies = []
                with harness.Xinetd(self.sandbox) as daemon:
                    for number in (1, 2):
                        run = subprocess.run(["curl", "--silent", "--show-error", "--cacert", self.certificate,
                                              *options, f"{scheme}://alice:{PASSWORD}@127.0.0.1:{daemon.port}/{number}"],
                                             capture_output=True, timeout=harness.CLIENT_TIMEOUT)
                        self.assertEqual(run.returncode, 0, run.stderr)
                        bodies.append(run.stdout)
                self.assertTrue(sorted(bodies) == expected, "a message came back changed")

    def test_openssl_starttls_client(self):
        self.configure("stls")
        with harness.Xinetd(self.sandbox) as daemon:
            run = subprocess.run(["openssl", "s_client", "-quiet", "-crlf", "-starttls", "pop3", "-CAfile",
                                  self.certificate, "-verify_return_error", "-connect", f"127.0.0.1:{daemon.port}"],
                                 input=b"CAPA\nQUIT\n", capture_output=True, timeout=harness.CLIENT_TIMEOUT)
        self.assertEqual(run.stdout, CAPA_WITH_LOGIN + CAPA_TAIL + b"+OK See you later!\r\n")

    def test_bytes_after_stls_are_dropped_unanswered(self):
        self.configure("stls", extra="LOGLEVEL=3\n")
        process, connection = self.serve()
        self.assertRegex(read_until(connection, b"\r\n"), GREETING)
        connection.sendall(b"STLS\r\nCAPA\r\n")
        self.assertEqual(read_until(connection, b"\r\n"), b"+OK Begin TLS negotiation.\r\n")
        secure = self.wrap(connection)
        secure.sendall(b"QUIT\r\n")
        self.assertEqual(read_to_end(secure), b"+OK See you later!\r\n")
        self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
        said = [line for line in self.sandbox.log_messages() if line.startswith("Client said:")]
        self.assertEqual(said, ['Client said: "STLS"', 'Client said: "QUIT"'])

    def test_logins_before_tls_refused_when_required(self):
        self.configure("stls", required=True, extra="FAKEBOXTRAP=1\n")
        process, connection = self.serve()
        self.assertRegex(read_until(connection, b"\r\n"), GREETING)
        connection.sendall(b"CAPA\r\n")
        self.assertEqual(read_until(connection, b"\r\n.\r\n"),
                         b"+OK Capability list follows:\r\nSTLS\r\n" + CAPA_TAIL)
        for request in (b"USER alice", b"PASS " + PASSWORD.encode(), b"APOP alice 0123456789abcdef",
                        b"AUTH PLAIN", b"user alice"):
            connection.sendall(request + b"\r\n")
            self.assertEqual(read_until(connection, b"\r\n"), REFUSED_BEFORE_TLS, request)
        connection.sendall(b"STLS\r\n")
        self.assertEqual(read_until(connection, b"\r\n"), b"+OK Begin TLS negotiation.\r\n")
        secure = self.wrap(connection)
        secure.sendall(b"CAPA\r\n")
        self.assertEqual(read_until(secure, b"\r\n.\r\n"), CAPA_WITH_LOGIN + CAPA_TAIL)
        # The refusals were no attempts: with FAKEBOXTRAP=1 the first failed
        # login would lead into the decoy mailbox.
        secure.sendall(f"USER alice\r\nPASS {PASSWORD}\r\nSTAT\r\nQUIT\r\n".encode())
        self.assertEqual(read_to_end(secure), b"+OK Tell me more.\r\n+OK Authentication passed.\r\n"
                         b"+OK %d %d\r\n+OK See you later!\r\n" % (len(MESSAGES), sum(map(len, MESSAGES.values()))))
        self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
        self.assertFalse([line for line in self.sandbox.log_messages() if "failed" in line], self.sandbox.log_messages())

    def test_command_line_sets_the_mode_of_the_port(self):
        # The file's mode is stls with logins allowed before STLS; a unit or
        # an xinetd service names the mode of its own port.
        self.configure("stls")
        login = b"+OK Tell me more.\r\n"
        cases = [((), b"clear", login),
                 (("TLSMODE=implicit",), b"tls", login),
                 (("TLSREQUIRED=1",), b"clear", REFUSED_BEFORE_TLS),
                 (("TLSMODE=implicit", "TLSREQUIRED=1"), b"tls", login),
                 (("TLSMODE=off", "TLSREQUIRED=1"), b"clear", login),
                 # Only the exact forms count; the rest is ignored as ever.
                 (("-d", "tlsmode=implicit", "TLSREQUIRED 1", "TLSCERT=/nonexistent"), b"clear", login)]
        for arguments, start, answer in cases:
            with self.subTest(arguments=arguments):
                process, connection = self.serve(arguments)
                channel = self.wrap(connection) if start == b"tls" else connection
                self.assertRegex(read_until(channel, b"\r\n"), GREETING)
                channel.sendall(b"USER alice\r\nQUIT\r\n")
                self.assertEqual(read_to_end(channel), answer + b"+OK See you later!\r\n")
                self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)

    def test_shipped_xinetd_services_give_each_port_its_mode(self):
        # The file names the certificate and key only, as for the package's
        # units; each service's server_args make its port.
        self.sandbox.write("etc/orvendal.conf", (f"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\n"
                                                 f"TLSCERT={self.certificate}\nTLSKEY={self.key}\n").encode())
        with ShippedPop3s(self.sandbox) as daemon:
            client = poplib.POP3_SSL("127.0.0.1", daemon.port, context=self.context(), timeout=harness.CLIENT_TIMEOUT)
            self.assertRegex(client.getwelcome() + b"\r\n", GREETING)
            self.assertEqual(client.user("alice"), b"+OK Tell me more.")
            self.assertEqual(client.quit(), b"+OK See you later!")
        with ShippedStls(self.sandbox) as daemon:
            client = poplib.POP3("127.0.0.1", daemon.port, timeout=harness.CLIENT_TIMEOUT)
            with self.assertRaises(poplib.error_proto) as refused:
                client.user("alice")
            self.assertEqual(refused.exception.args[0] + b"\r\n", REFUSED_BEFORE_TLS)
            client.stls(self.context())
            client.user("alice")
            self.assertEqual(client.pass_(PASSWORD), b"+OK Authentication passed.")
            self.assertEqual(client.quit(), b"+OK See you later!")

    def test_alpn_pop3_accepted_and_other_protocols_ignored(self):
        self.configure("implicit")
        for offered, selected in ((["imap", "pop3"], "pop3"), (["imap"], None)):
            with self.subTest(offered=offered):
                _, connection = self.serve()
                context = self.context()
                context.set_alpn_protocols(offered)
                secure = context.wrap_socket(connection, server_hostname="127.0.0.1")
                self.assertEqual(secure.selected_alpn_protocol(), selected)
                self.assertRegex(read_until(secure, b"\r\n"), GREETING)

    def test_old_protocols_refused(self):
        self.configure("implicit")
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.subTest(version=version):
                self.clear_log()
                process, connection = self.serve()
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.load_verify_locations(self.certificate)
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
                context.minimum_version = context.maximum_version = version
                with self.assertRaises(ssl.SSLError):
                    context.wrap_socket(connection, server_hostname="127.0.0.1")
                self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
                self.assertEqual(self.sandbox.log_messages(),
                                 ["Connection received.", "TLS handshake failed: unsupported protocol."])

    def test_failed_handshakes_end_with_one_line(self):
        self.configure("implicit")
        cases = [("garbage", b"GARBAGE GARBAGE\r\n" * 4, "TLS handshake failed: wrong version number."),
                 ("client leaves", b"", "TLS handshake failed: the client left."),
                 ("half a hello", bytes.fromhex("16030100c8010000c40303") + b"\x00" * 20,
                  "TLS handshake failed: the client left.")]
        for name, sent, logged in cases:
            with self.subTest(name):
                self.clear_log()
                process, connection = self.serve()
                connection.sendall(sent)
                connection.shutdown(socket.SHUT_WR)
                received = read_to_end(connection)
                self.assertNotIn(b"+OK", received)
                self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
                self.assertEqual(self.sandbox.log_messages(), ["Connection received.", logged])

    def test_key_and_certificate_failures(self):
        other_certificate, other_key = make_pair(self.sandbox.path("run"), "other")
        not_pem = self.sandbox.write("run/not-pem.pem", b"no certificate here\n")
        missing = self.sandbox.path("run/missing.pem")
        cases = [
            ("missing certificate", missing, self.key,
             f"the certificate file {missing} cannot be read: No such file or directory."),
            ("missing key", self.certificate, missing,
             f"the key file {missing} cannot be read: No such file or directory."),
            ("no certificate in the file", not_pem, self.key,
             f"the certificate file {not_pem} holds no usable PEM certificate: no start line."),
            ("no key in the file", self.certificate, not_pem,
             f"the key file {not_pem} holds no usable PEM private key: unsupported."),
            ("key of another certificate", self.certificate, other_key,
             f"the key file {other_key} does not match the certificate in {self.certificate}."),
            ("certificate of another key", other_certificate, self.key,
             f"the key file {self.key} does not match the certificate in {other_certificate}."),
        ]
        for name, certificate, key, reason in cases:
            for mode, required in (("implicit", False), ("stls", False), ("stls", True)):
                with self.subTest(name, mode=mode, required=required):
                    self.clear_log()
                    self.configure(mode, required, certificate, key)
                    process, connection = self.serve()
                    if mode == "implicit":
                        # No byte in clear, no greeting.
                        self.assertEqual(read_to_end(connection), b"")
                        logged = f"TLS: {reason} Connection closed."
                    else:
                        self.assertRegex(read_until(connection, b"\r\n"), GREETING)
                        connection.sendall(b"CAPA\r\nSTLS\r\nUSER alice\r\nQUIT\r\n")
                        login = REFUSED_BEFORE_TLS if required else b"+OK Tell me more.\r\n"
                        capa = b"+OK Capability list follows:\r\n" if required else CAPA_WITH_LOGIN
                        self.assertEqual(read_to_end(connection), capa + CAPA_TAIL +
                                         b"-ERR TLS is not available.\r\n" + login + b"+OK See you later!\r\n")
                        logged = f"TLS: {reason} STLS is not offered."
                    self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
                    self.assertEqual(self.sandbox.log_messages()[:2], ["Connection received.", logged])
                    self.assertEqual(self.sandbox.log_messages().count(logged), 1)

    def test_decoy_mailbox_over_tls(self):
        self.configure("implicit", extra="FAKEBOXTRAP=1\n")
        process, connection = self.serve()
        secure = self.wrap(connection)
        self.assertRegex(read_until(secure, b"\r\n"), GREETING)
        secure.sendall(b"USER alice\r\nPASS wrong\r\nSTAT\r\nLIST\r\nQUIT\r\n")
        self.assertEqual(read_to_end(secure), b"+OK Tell me more.\r\n+OK Authentication OK.\r\n+OK 0 0\r\n"
                         b"+OK 0 messages.\r\n.\r\n+OK See you later!\r\n")
        self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
        self.assertEqual(self.sandbox.log_messages()[2:], ["Clear-text auth failed for user alice.",
                                                           "The brute-forcer has been redirected into the fake mailbox.",
                                                           "Quit command received. Connection closed."])
        self.assertEqual(sorted(self.sandbox.messages("alice")), sorted(MESSAGES))

    def test_lock_renewed_while_a_slow_client_reads_over_tls(self):
        # LOCKSTALEAGE=3: a running session renews its lock's time every
        # second, while the message goes out and while the client reads
        # nothing.
        self.configure("implicit", extra="LOCKSTALEAGE=3\n")
        lock = self.sandbox.path("mail/alice/lockfile")

        def age_lock():
            os.utime(lock, (time.time(), time.time() - 3600))

        def lock_age():
            return time.time() - os.stat(lock).st_mtime

        process, connection = self.serve(buffer_size=16384)
        secure = self.wrap(connection)
        self.ask_for_the_big_message(secure)
        received = b""
        started = time.monotonic()
        aged = checked = False
        while not received.endswith(b"\r\n.\r\n"):
            chunk = secure.recv(16384)
            if not chunk:
                break
            received += chunk
            elapsed = time.monotonic() - started
            if not aged and elapsed > 0.3:
                age_lock()
                aged = True
            elif aged and not checked and elapsed > 2.0:
                self.assertLess(len(received), len(BIG), "the message went out too fast to show the renewal")
                self.assertLessEqual(lock_age(), 2)
                checked = True
                age_lock()
                time.sleep(2.5)
                self.assertLessEqual(lock_age(), 2, "renewed while the client read nothing")
            time.sleep(0.02)
        self.assertTrue(checked)
        expected = b"".join(line + b"\r\n" for line in self.expected_lines("1700000102.M2.tls"))
        self.assertTrue(received == b"+OK Here comes your message...\r\n" + expected + b".\r\n",
                        "the message came back changed")
        secure.sendall(b"QUIT\r\n")
        self.assertEqual(read_to_end(secure), b"+OK See you later!\r\n")
        self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
        self.assert_no_lock("alice")

    def test_server_without_its_tls_build_beside_it(self):
        # A copy of the server alone in a folder: the TLS build it hands
        # TLS sessions to is not there.
        alone = os.path.join(self.sandbox.path("run"), "alone")
        os.makedirs(alone)
        server = shutil.copy2(self.sandbox.server, alone)
        reason = f"the TLS build of this server, {server}-tls, cannot be started: No such file or directory."
        for mode in ("implicit", "stls"):
            with self.subTest(mode=mode):
                self.clear_log()
                self.configure(mode)
                process, ours = self.serve(server=server)
                if mode == "implicit":
                    self.assertEqual(read_to_end(ours), b"")
                    logged = f"TLS: {reason} Connection closed."
                else:
                    self.assertRegex(read_until(ours, b"\r\n"), GREETING)
                    ours.sendall(b"STLS\r\nQUIT\r\n")
                    self.assertEqual(read_to_end(ours), b"-ERR TLS is not available.\r\n+OK See you later!\r\n")
                    logged = f"TLS: {reason} STLS is not offered."
                self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
                self.assertEqual(self.sandbox.log_messages()[:2], ["Connection received.", logged])

    def test_idle_limit_and_a_client_gone_over_tls(self):
        # The sandbox server's least idle limit is 1 second.
        self.configure("implicit", extra="IDLETIMEOUT=1\n")
        process, connection = self.serve()
        secure = self.wrap(connection)
        self.assertRegex(read_until(secure, b"\r\n"), GREETING)
        self.assertEqual(read_to_end(secure), b"")
        self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
        self.assertEqual(self.sandbox.log_messages()[-1], "Connection closed by the client.")

        self.clear_log()
        self.configure("implicit")
        process, connection = self.serve()
        secure = self.wrap(connection)
        self.ask_for_the_big_message(secure)
        self.assertTrue(read_until(secure, b"\r\n").startswith(b"+OK Here comes your message...\r\n"))
        connection.close()
        secure.close()
        self.assertEqual(process.wait(harness.STOP_TIMEOUT), 0)
        self.assertEqual(self.sandbox.log_messages()[-1], "Connection closed by the client.")
        self.assert_no_lock("alice")


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"), ("curl", "curl"), ("openssl", "openssl"))
