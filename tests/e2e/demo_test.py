#!/usr/bin/env python3
"""The demo as a newcomer runs it: it builds its server, serves the demo
mailbox under xinetd, answers curl and poplib, and stops on Ctrl-C (SIGINT).
Its sessions never run as root: started as root, it serves as the system
account orvendal-demo. A busy --port is refused before anything is built."""

import os
import poplib
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

BUILD_TIMEOUT = 240.0
# A refusal that comes at once, long before a build could end.
REFUSAL_TIMEOUT = 10.0
DEMO_ACCOUNT = "orvendal-demo"


class DemoTest(unittest.TestCase):
    source = None

    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="orvendal-demo-")
        self.addCleanup(shutil.rmtree, self.sandbox, True)
        # Open to the account that serves the demo when the test runs as root.
        os.chmod(self.sandbox, 0o755)

    def start_demo(self, port):
        demo = subprocess.Popen([sys.executable, os.path.join(self.source, "demo", "run"), "--port", str(port),
                                 "--sandbox", self.sandbox],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop, demo)
        output = b""
        deadline = time.monotonic() + BUILD_TIMEOUT
        while b"Press Ctrl-C to stop." not in output:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, output.decode())
            if select.select([demo.stdout], [], [], remaining)[0]:
                chunk = os.read(demo.stdout.fileno(), 65536)
                self.assertTrue(chunk, f"the demo ended early:\n{output.decode()}")
                output += chunk
        return demo, output.decode()

    def test_serves_the_demo_mailbox_and_stops_on_sigint(self):
        port = harness.free_port()
        demo, output = self.start_demo(port)
        password = re.search(r'user "demo" \(password (\S+)\)', output).group(1)
        self.assertIn(f"curl pop3://demo:{password}@127.0.0.1:{port}/1", output)
        log = os.path.join(self.sandbox, "log/orvendal.log")
        self.assertIn(log, output)

        run = subprocess.run(["curl", "--silent", "--show-error", f"pop3://demo:{password}@127.0.0.1:{port}/1"],
                             capture_output=True, timeout=harness.CLIENT_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, rb"^From: .*\r\n")

        client = poplib.POP3("127.0.0.1", port, timeout=harness.CLIENT_TIMEOUT)
        client.user("demo")
        client.pass_(password)
        # The session now running is the last one in the log; it and the log
        # belong to the serving account, never root.
        if os.geteuid() == 0:
            account = pwd.getpwnam(DEMO_ACCOUNT)
            self.assertNotEqual(account.pw_uid, 0)
            self.assertEqual(account.pw_shell, "/usr/sbin/nologin")
            self.assertIn(f"each session as the account {DEMO_ACCOUNT}.", output)
            uid = account.pw_uid
        else:
            uid = os.getuid()
        with open(log, "rb") as lines:
            pid = [int(match.group(1)) for match in map(harness.LOG_PREFIX.match, lines)
                   if match and b"> Connection received" in match.string][-1]
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
        self.assertEqual(fields["Uid"].split(), [str(uid)] * 4)
        self.assertEqual(os.stat(log).st_uid, uid)
        count, _ = client.stat()
        self.assertEqual(count, 3)
        _, uids, _ = client.uidl()
        for line in uids:
            number, name = line.split()
            with open(os.path.join(self.sandbox, "mail/demo/new", name.decode()), "rb") as message:
                self.assertEqual(client.retr(int(number))[1], harness.file_lines(message.read()))
        client.quit()

        with open(os.path.join(self.sandbox, "run/xinetd.pid")) as pid_file:
            xinetd_pid = int(pid_file.read())
        os.kill(demo.pid, signal.SIGINT)
        rest, _ = demo.communicate(timeout=harness.STOP_TIMEOUT + 5)
        self.assertEqual(demo.returncode, 0, rest.decode())
        self.assertIn(b"Stopped.", rest)
        self.assertFalse(os.path.exists(f"/proc/{xinetd_pid}"), "xinetd still runs")
        with open(log) as lines:
            self.assertIn("> Connection received from 127.0.0.1.\n", lines.read())

    def test_a_busy_port_is_refused_before_building(self):
        sandbox = os.path.join(self.sandbox, "unused")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            run = subprocess.run([sys.executable, os.path.join(self.source, "demo", "run"), "--port", str(port),
                                  "--sandbox", sandbox],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=REFUSAL_TIMEOUT)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, f"demo: port {port} on 127.0.0.1 is in use; pick another with --port\n")
        self.assertFalse(os.path.exists(sandbox), "the demo made its sandbox")

    def test_started_as_root_from_a_closed_tree_it_takes_a_sandbox_the_account_can_enter(self):
        if os.geteuid() != 0:
            self.skipTest("the sandbox is chosen for another account only when the demo runs as root")
        # A clone under a folder closed to others, as /root is; the busy
        # port ends the demo right after it has chosen its sandbox.
        tree = os.path.join(self.sandbox, "closed", "orvendal")
        os.makedirs(os.path.join(tree, "demo"))
        os.chmod(os.path.dirname(tree), 0o700)
        shutil.copy(os.path.join(self.source, "demo", "run"), os.path.join(tree, "demo", "run"))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            run = subprocess.run([sys.executable, os.path.join(tree, "demo", "run"), "--port", str(port)],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=REFUSAL_TIMEOUT)
        self.assertEqual(run.stdout, f"The account {DEMO_ACCOUNT} that serves the demo cannot enter "
                                     f"{tree}/build/demo; the sandbox is /var/lib/orvendal-demo instead.\n")
        self.assertEqual(run.stderr, f"demo: port {port} on 127.0.0.1 is in use; pick another with --port\n")
        self.assertFalse(os.path.exists(os.path.join(tree, "build")))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} SOURCE-DIR")
    harness.require_tools(("xinetd", "xinetd"), ("curl", "curl"), ("cmake", "cmake"))
    DemoTest.source = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
