#!/usr/bin/env python3
"""The demo as a newcomer runs it: it builds its server, serves the demo
mailbox under xinetd, answers curl and poplib, and stops on Ctrl-C (SIGINT)."""

import os
import poplib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness

BUILD_TIMEOUT = 240.0


class DemoTest(unittest.TestCase):
    source = None

    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="orvendal-demo-")
        self.addCleanup(shutil.rmtree, self.sandbox, True)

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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} SOURCE-DIR")
    harness.require_tools(("xinetd", "xinetd"), ("curl", "curl"), ("cmake", "cmake"))
    DemoTest.source = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
