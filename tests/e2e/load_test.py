#!/usr/bin/env python3
"""Load through xinetd on loopback: 400 sessions at once, most on mailboxes
of their own, the rest in groups of ten racing for one shared mailbox each.

Every client connects and waits for its greeting before any of them logs
in, so all 400 server processes are alive together. The racing groups then
log in at the same moment; a winner holds its session open (it sends QUIT
only when every session of the run, its nine rivals included, has had its
login answered), so the ten always overlap and exactly one may win. While
the sessions wait for QUIT the peak resident memory (VmHWM) of every server
process still running is read from /proc and reported.

Checked afterwards: each transcript byte for byte (or the in-use answer),
each deleted message gone and counted once, every other message unchanged,
no lock left, and every log line whole and exactly the lines its session
should write, found by the PID in the greeting.
"""

import os
import re
import socket
import statistics
import sys
import threading
import time

import harness

OWN_SESSIONS = 300
GROUPS = 10
GROUP_SIZE = 10
SESSIONS = OWN_SESSIONS + GROUPS * GROUP_SIZE
BARRIER_TIMEOUT = 180.0
SESSION_TIMEOUT = 120.0
# A session that held a whole message in memory would pass this: the big
# message alone is this size.
PEAK_LIMIT_KIB = 8 * 1024

GREETING = re.compile(rb"^\+OK Welcome to this Orvendal server! <(\d+)\.[0-9.e+]+@Orvendal>\r\n$")
IN_USE = b"-ERR [IN-USE] Unable to obtain a lock. You can't use several simulteanous sessions!\r\n"
MARKED = b"+OK Message has been marked as deleted.\r\n"


def large_message(size):
    """Text lines with dot lines and CR LF ends mixed in, about size bytes."""
    lines, total, number = [], 0, 0
    while total < size:
        line = (b"." if number % 50 == 0 else b"") + b"line %d " % number + b"x" * 60
        line += b"\r\n" if number % 3 == 0 else b"\n"
        lines.append(line)
        total += len(line)
        number += 1
    return b"".join(lines)


# Every mailbox holds these four. The two large ones are hard links of one
# file each, so that 310 mailboxes cost no more disk than one.
MESSAGES = {
    "big": large_message(8 << 20),
    "medium": large_message(256 << 10),
    "dots": b".\r\n..starts with dots\nlast line without LF",
    "small": b"Subject: hello\n\nbody\n",
}
LINKED = ("big", "medium")


def retrieval(content):
    """What RETR answers for a message file."""
    body = b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in harness.file_lines(content))
    return b"+OK Here comes your message...\r\n" + body + b".\r\n"


class LoadXinetd(harness.Xinetd):
    LIMITS = {"cps": "5000 1", "instances": str(SESSIONS + 50), "per_source": "UNLIMITED"}


class Client:
    """One connection that reads exactly what it is told to expect."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=SESSION_TIMEOUT)
        self.buffer = bytearray()

    def fill(self):
        chunk = self.sock.recv(1 << 18)
        self.buffer += chunk
        return bool(chunk)

    def read_exactly(self, count):
        while len(self.buffer) < count and self.fill():
            pass
        taken = bytes(self.buffer[:count])
        del self.buffer[:count]
        return taken

    def read_line(self):
        while b"\r\n" not in self.buffer and self.fill():
            pass
        end = self.buffer.find(b"\r\n")
        return self.read_exactly(end + 2 if end >= 0 else len(self.buffer))

    def exchange(self, request, answer):
        self.sock.sendall(request)
        got = self.read_exactly(len(answer))
        if got != answer:
            raise AssertionError(f"{request!r} answered {got[:300]!r}, expected {answer[:300]!r}")

    def expect_end(self):
        rest = bytes(self.buffer) + b"".join(iter(lambda: self.sock.recv(4096), b""))
        if rest:
            raise AssertionError(f"bytes after the last answer: {rest[:200]!r}")

    def close(self):
        self.sock.close()


class Session:
    """One client of the run: which mailbox it uses and what it saw."""

    def __init__(self, user, group):
        self.user = user
        self.group = group  # None for an own mailbox
        self.pid = None
        self.won = False
        self.error = None


class LoadTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.own_users = [f"u{i}" for i in range(OWN_SESSIONS)]
        self.group_users = [f"g{i}" for i in range(GROUPS)]
        users = self.own_users + self.group_users
        self.sandbox.users([(user, f"pw-{user}") for user in users])
        self.originals = {name: self.sandbox.write(f"run/{name}", MESSAGES[name]) for name in LINKED}
        self.listing = {}
        for user in users:
            self.sandbox.mailbox(user, {name: content for name, content in MESSAGES.items() if name not in LINKED})
            for name in LINKED:
                os.link(self.originals[name], self.sandbox.path(f"mail/{user}/new/{name}"))
            # The server numbers messages in the order of the listing.
            self.listing[user] = os.listdir(self.sandbox.path(f"mail/{user}/new"))

    def number(self, user, name):
        return self.listing[user].index(name) + 1

    # Own mailbox: STAT, LIST, RETR medium, RETR dots, DELE small.
    # Racing winner: STAT, RETR big, DELE dots, DELE small.
    def requests(self, session):
        user = session.user
        if session.group is None:
            return [("RETR", "medium"), ("RETR", "dots"), ("DELE", "small")]
        return [("RETR", "big"), ("DELE", "dots"), ("DELE", "small")]

    def transcript(self, client, session):
        names = self.listing[session.user]
        sizes = [len(MESSAGES[name]) for name in names]
        client.exchange(b"STAT\r\n", b"+OK 4 %d\r\n" % sum(sizes))
        if session.group is None:
            client.exchange(b"LIST\r\n", b"+OK 4 message(s).\r\n"
                            + b"".join(b"%d %d\r\n" % (i + 1, size) for i, size in enumerate(sizes)) + b".\r\n")
        for command, name in self.requests(session):
            request = b"%s %d\r\n" % (command.encode(), self.number(session.user, name))
            client.exchange(request, retrieval(MESSAGES[name]) if command == "RETR" else MARKED)

    def run_session(self, session, port, greeted, answered):
        client = None
        try:
            client = Client(port)
            greeting = client.read_line()
            match = GREETING.match(greeting)
            if match is None:
                raise AssertionError(f"no greeting: {greeting!r}")
            session.pid = int(match.group(1))
            greeted.wait(BARRIER_TIMEOUT)
            user = session.user.encode()
            client.exchange(b"USER " + user + b"\r\n", b"+OK Tell me more.\r\n")
            client.sock.sendall(b"PASS pw-" + user + b"\r\n")
            answer = client.read_line()
            if answer == b"+OK Authentication passed.\r\n":
                session.won = True
                self.transcript(client, session)
            elif answer == IN_USE and session.group is not None:
                client.expect_end()
            else:
                raise AssertionError(f"login answered {answer!r}")
            answered.wait(BARRIER_TIMEOUT)
            if session.won:
                deletions = sum(command == "DELE" for command, _ in self.requests(session))
                farewell = b"+OK %d message(s) deleted in this session. See you later!\r\n" % deletions
                client.exchange(b"QUIT\r\n", farewell)
                client.expect_end()
        except Exception as error:  # reported by the main thread
            session.error = f"{session.user}: {error!r}"
            if not isinstance(error, threading.BrokenBarrierError):
                self.failures.append(session.error)  # in the order they happened
            greeted.abort()
            answered.abort()
        finally:
            if client is not None:
                client.close()

    def test_400_concurrent_sessions(self):
        sessions = [Session(user, None) for user in self.own_users]
        sessions += [Session(user, group) for group, user in enumerate(self.group_users) for _ in range(GROUP_SIZE)]
        peaks = {}
        self.failures = []

        def sample_peaks():
            # Every server still running waits for its QUIT now.
            for session in sessions:
                if session.won:
                    peaks[session.pid] = harness_peak_kib(session.pid)

        greeted = threading.Barrier(SESSIONS, timeout=BARRIER_TIMEOUT)
        answered = threading.Barrier(SESSIONS, action=sample_peaks, timeout=BARRIER_TIMEOUT)
        with LoadXinetd(self.sandbox) as daemon:
            started = time.monotonic()
            threads = [threading.Thread(target=self.run_session, args=(session, daemon.port, greeted, answered))
                       for session in sessions]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(BARRIER_TIMEOUT * 2 + SESSION_TIMEOUT)
            duration = time.monotonic() - started

        errors = [session.error for session in sessions if session.error]
        self.assertEqual(self.failures[:5], [], f"{len(errors)} sessions failed")
        self.assertEqual(errors[:5], [], "sessions left waiting")
        self.assertEqual(len({session.pid for session in sessions}), SESSIONS, "a PID served two sessions")
        for group, user in enumerate(self.group_users):
            winners = [session for session in sessions if session.group == group and session.won]
            self.assertEqual(len(winners), 1, f"racing group {user}")

        self.check_mailboxes(sessions)
        self.check_log(sessions)

        self.assertEqual(len(peaks), OWN_SESSIONS + GROUPS)
        values = sorted(peaks.values())
        print(f"\n{SESSIONS} sessions through xinetd in {duration:.2f} s; peak resident memory of a session "
              f"process (VmHWM before QUIT, {len(values)} processes): median {statistics.median(values)} KiB, "
              f"min {values[0]} KiB, max {values[-1]} KiB", flush=True)
        self.assertLess(values[-1], PEAK_LIMIT_KIB)

    def check_mailboxes(self, sessions):
        originals = {name: os.stat(path).st_ino for name, path in self.originals.items()}
        for name, path in self.originals.items():
            with open(path, "rb") as source:
                self.assertEqual(source.read(), MESSAGES[name], f"the shared {name} message changed")
        for session in sessions:
            if not session.won:
                continue
            user = session.user
            gone = {name for command, name in self.requests(session) if command == "DELE"}
            self.assert_no_lock(user)
            self.assertEqual(os.listdir(self.sandbox.path(f"mail/{user}/cur")), [], user)
            self.assertEqual(set(self.sandbox.messages(user)), set(MESSAGES) - gone, user)
            for name in set(MESSAGES) - gone:
                path = f"mail/{user}/new/{name}"
                if name in LINKED:
                    self.assertEqual(os.stat(self.sandbox.path(path)).st_ino, originals[name], path)
                else:
                    self.assertEqual(self.sandbox.read(path), MESSAGES[name], path)

    def expected_log(self, session, winner_pid):
        user = session.user
        start = ["Connection received from 127.0.0.1.", f"Successfull (clear-text) authentication for user {user}"]
        if not session.won:
            return start + [f"Connection closed: mailbox already LOCKed (mail/{user}/lockfile) by PID {winner_pid}."]
        total = sum(len(content) for content in MESSAGES.values())
        lines = start + [f"STAT command received. 4 messages reported to be in queue ({total} bytes)."]
        if session.group is None:
            lines.append("LIST command received. 4 messages listed.")
        deletions = 0
        for command, name in self.requests(session):
            number = self.number(user, name)
            lines.append(f"Retrieving message #{number}." if command == "RETR" else f"Marking message #{number} as deleted.")
            deletions += command == "DELE"
        return lines + ["Quit command received.", f"{deletions} message(s) deleted."]

    def check_log(self, sessions):
        content = self.sandbox.read("log/orvendal.log")
        self.assertTrue(content.endswith(b"\n"), "the log ends in the middle of a line")
        lines_of = {}
        for line in content.split(b"\n")[:-1]:
            match = harness.LOG_PREFIX.match(line)
            self.assertIsNotNone(match, f"log line without prefix: {line[:200]!r}")
            lines_of.setdefault(int(match.group(1)), []).append(line[match.end():].decode("latin-1"))
        winner_of = {session.group: session.pid for session in sessions if session.won}
        for session in sessions:
            self.assertEqual(lines_of.pop(session.pid, []), self.expected_log(session, winner_of.get(session.group)),
                             f"log of {session.user}, PID {session.pid}")
        self.assertEqual(lines_of, {}, "log lines of no session of the run")


def harness_peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"))
