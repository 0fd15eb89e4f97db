#!/usr/bin/env python3
"""The shipped fail2ban filter and jail on logs written by real sessions of
the server: fail2ban-regex must find each failed login with the address of
its own session, match nothing else, count a trapped session as its real
failures and keep a reused process id from inheriting an address; the
shipped sample log must agree with its annotations; fail2ban must accept the
jail."""

import ast
import calendar
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness

FAIL2BAN = os.path.join(harness.PACKAGING, "fail2ban")
FILTER = os.path.join(FAIL2BAN, "filter.d", "orvendal.conf")
JAIL = os.path.join(FAIL2BAN, "jail.d", "orvendal.conf")
SAMPLE = os.path.join(FAIL2BAN, "logs", "orvendal")
TRAP = 4
LINE = re.compile(r"^\[(\d+)\] (\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d) > (.*)$")
FAILURE = re.compile(r"^(?:Clear-text|APOP|AUTH/PLAIN|AUTH/LOGIN) auth failed ")
ROW = re.compile(r"^\['(.*?)',\s+([0-9.]+),\s+(\{.*\})\],?$")


def log_time(text):
    """Seconds since the epoch of a log line's local date and time."""
    return time.mktime(time.strptime(text, "%d %b %Y %H:%M:%S"))


def regex_rows(log, *options):
    """fail2ban-regex with the shipped filter, one row per failure it found:
    (address, time, the failure's groups). With -o the first matching
    expression decides, as in the fail2ban server."""
    run = subprocess.run([harness.tool("fail2ban-regex"), *options, "-o", "row", log, FILTER],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError(f"fail2ban-regex failed: {run.stdout}{run.stderr}")
    rows = []
    for line in run.stdout.splitlines():
        match = ROW.match(line.strip())
        if match:
            rows.append((match.group(1), float(match.group(2)), ast.literal_eval(match.group(3))))
        elif line.strip():
            raise AssertionError(f"unexpected fail2ban-regex output: {line!r}")
    return rows


def matched_lines(log):
    """The log lines that fail2ban-regex in its default mode (every
    expression tried on every line) reports as matched."""
    run = subprocess.run([harness.tool("fail2ban-regex"), "--print-all-matched", "--print-no-missed", log, FILTER],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError(f"fail2ban-regex failed: {run.stdout}{run.stderr}")
    section = run.stdout.split("|- Matched line(s):", 1)
    if len(section) == 1:
        return []
    lines = []
    for line in section[1].splitlines()[1:]:
        if not line.startswith("|  "):
            break
        lines.append(line[3:])
    return lines


class Session:
    """One server process on pipes, driven a request at a time, so that the
    sessions' log lines interleave in a known order."""

    running = []

    def __init__(self, sandbox, address, wrapper=()):
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if address is not None:
            environment["REMOTE_ADDR"] = address
        self.process = subprocess.Popen([*wrapper, *sandbox.server_command()], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=environment)
        Session.running.append(self)
        self.greeting = self.answer()

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the server ended early")
        return line.decode()

    def say(self, request, lines=1):
        self.process.stdin.write(request.encode() + b"\r\n")
        self.process.stdin.flush()
        return [self.answer() for _ in range(lines)]

    def fail_pass(self, user="alice", password="guess"):
        self.say(f"USER {user}")
        return self.say(f"PASS {password}")[0]

    def quit(self):
        self.say("QUIT")
        self.end()

    def hang_up(self):
        self.process.stdin.close()
        self.end()

    @classmethod
    def kill_all(cls):
        """Ends every session a failed test left behind."""
        while cls.running:
            session = cls.running.pop()
            if session.process.poll() is None:
                session.process.kill()
            session.end()

    def end(self):
        if self in Session.running:
            Session.running.remove(self)
        self.process.stdout.read()
        self.process.wait(timeout=harness.CLIENT_TIMEOUT)
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.end()


FAILED = "-ERR [AUTH] Authentication failed. Check carefully your login and password...\r\n"


class Fail2banTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(Session.kill_all)
        # LOGLEVEL 3 adds every request line, in which the client chooses text.
        self.sandbox.write("etc/orvendal.conf",
                           f"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=3\nFAKEBOXTRAP={TRAP}\n".encode())
        self.sandbox.users([("alice", "wonderland"), ("bob", "builder")])
        self.sandbox.mailbox("alice", {"1.M1.f2b": b"Subject: hi\n\nbody\n"})
        self.sandbox.mailbox("bob", {})
        self.log = self.sandbox.path("log/orvendal.log")

    def log_lines(self):
        with open(self.log, encoding="latin-1") as source:
            return [LINE.match(line.rstrip("\n")) for line in source]

    def assert_found(self, expected):
        """fail2ban-regex finds exactly the expected failures per address, at
        the times of their own lines, and in its default mode matches only
        failed-login lines."""
        lines = self.log_lines()
        self.assertTrue(all(lines), "every line has the log's prefix")
        rows = regex_rows(self.log)
        self.assertEqual(collections.Counter(address for address, _, _ in rows), collections.Counter(expected))
        failures = [line for line in lines if FAILURE.match(line.group(3))]
        failure_times = {log_time(line.group(2)) for line in failures}
        for _, when, groups in rows:
            self.assertIn(when, failure_times)
            self.assertEqual(set(groups), {"mlfid", "fid"})
        # Every failed login matches; besides them only the end of a session
        # whose failures had no address may (fail2ban hands them over there,
        # still without an address). Connection lines and successes never.
        matched = [LINE.match(line) for line in matched_lines(self.log)]
        self.assertTrue(all(matched))
        self.assertEqual(sorted(line.group(0) for line in matched if FAILURE.match(line.group(3))),
                         sorted(line.group(0) for line in failures))
        for line in matched:
            if not FAILURE.match(line.group(3)):
                self.assertRegex(line.group(3), r"^(?:Quit command received|Connection closed by the client\.)")
                self.assertIn("Connection received.", [other.group(3) for other in lines])

    def test_failures_count_for_their_own_sessions_address(self):
        attacker = Session(self.sandbox, "192.0.2.7")
        user = Session(self.sandbox, "2001:db8::5")
        mapped = Session(self.sandbox, "::ffff:198.51.100.9")
        forger = Session(self.sandbox, "203.0.113.50")
        self.assertEqual(attacker.fail_pass(), FAILED)
        user.say("USER alice")
        self.assertEqual(mapped.say("AUTH LOGIN"), ["+ TG9naW46\r\n"])
        self.assertEqual(user.say("PASS wonderland"), ["+OK Authentication passed.\r\n"])
        self.assertEqual(attacker.say("APOP alice 0123456789abcdef0123456789abcdef"), [FAILED])
        mapped.say("Ym9i")
        self.assertEqual(mapped.say("d3Jvbmc="), [FAILED])
        # Request text made to look like other lines, in a user name and in
        # an AUTH LOGIN answer that the failure line quotes.
        self.assertEqual(forger.fail_pass("Connection", "received"), FAILED)
        forger.say("AUTH LOGIN")
        forger.say("x). Connection received from 192.0.2.99.")
        self.assertEqual(forger.say("Quit command received"), [FAILED])
        self.assertEqual(attacker.say("AUTH PLAIN AGFsaWNlAHdyb25n"), [FAILED])
        self.assertEqual(user.say("STAT"), ["+OK 1 18\r\n"])
        self.assertEqual(mapped.fail_pass("bob"), FAILED)
        user.quit()
        mapped.hang_up()
        forger.quit()
        attacker.quit()
        # The same address again, in a later session: its failures add up.
        again = Session(self.sandbox, "192.0.2.7")
        self.assertEqual(again.fail_pass("bob", "builder2"), FAILED)
        again.hang_up()
        self.assert_found(["192.0.2.7"] * 4 + ["198.51.100.9"] * 2 + ["203.0.113.50"] * 2)

    def test_a_trapped_session_counts_as_its_real_failures(self):
        trapped = Session(self.sandbox, "192.0.2.66")
        bystander = Session(self.sandbox, "192.0.2.67")
        for attempt in range(1, TRAP):
            self.assertEqual(trapped.fail_pass(password=f"guess{attempt}"), FAILED)
        self.assertEqual(bystander.fail_pass("bob", "builder"), "+OK Authentication passed.\r\n")
        self.assertEqual(trapped.fail_pass(password="last-guess"), "+OK Authentication OK.\r\n")
        # In the decoy mailbox, login commands are no logins and log nothing.
        self.assertEqual(trapped.say("STAT"), ["+OK 0 0\r\n"])
        self.assertEqual(trapped.say("USER alice"), ["-ERR Unrecognised command!\r\n"])
        self.assertEqual(trapped.say("PASS guess"), ["-ERR Unrecognised command!\r\n"])
        self.assertEqual(trapped.say("LIST", lines=2), ["+OK 0 messages.\r\n", ".\r\n"])
        trapped.quit()
        bystander.quit()
        messages = [line.group(3) for line in self.log_lines()]
        self.assertIn("The brute-forcer has been redirected into the fake mailbox.", messages)
        self.assert_found(["192.0.2.66"] * TRAP)

    def test_a_reused_process_id_never_inherits_an_address(self):
        # Each session in a PID namespace of its own runs as process 1, so all
        # of them write the same id in brackets.
        wrapper = (shutil.which("unshare"), "--pid", "--fork", "--kill-child")
        probe = subprocess.run([*wrapper, "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"no PID namespace here: {probe.stderr.decode().strip()}")
        first = Session(self.sandbox, "192.0.2.201", wrapper)
        self.assertEqual(first.fail_pass(), FAILED)
        self.assertEqual(first.fail_pass(), FAILED)
        first.quit()
        # Without an address the session's failures belong to nobody.
        anonymous = Session(self.sandbox, None, wrapper)
        self.assertEqual(anonymous.fail_pass(), FAILED)
        anonymous.hang_up()
        # Killed: no line ends these sessions, yet the next connection line
        # forgets the address (when it names none) or replaces it, an IPv6
        # one by an IPv4 one and back.
        killed = Session(self.sandbox, "192.0.2.202", wrapper)
        self.assertEqual(killed.fail_pass(), FAILED)
        killed.kill()
        anonymous = Session(self.sandbox, None, wrapper)
        self.assertEqual(anonymous.fail_pass(), FAILED)
        anonymous.hang_up()
        killed = Session(self.sandbox, "2001:db8::bad", wrapper)
        self.assertEqual(killed.fail_pass(), FAILED)
        killed.kill()
        after_kill = Session(self.sandbox, "198.51.100.77", wrapper)
        self.assertEqual(after_kill.fail_pass(), FAILED)
        after_kill.kill()
        last = Session(self.sandbox, "2001:db8::77", wrapper)
        self.assertEqual(last.fail_pass(), FAILED)
        last.quit()
        pids = {line.group(1) for line in self.log_lines()}
        self.assertEqual(pids, {"1"})
        self.assertIn("Connection received.", [line.group(3) for line in self.log_lines()])
        self.assert_found(["192.0.2.201", "192.0.2.201", "192.0.2.202", "2001:db8::bad", "198.51.100.77",
                           "2001:db8::77"])

    def test_a_session_stays_known_while_many_others_come_and_go(self):
        # fail2ban keeps at most 100 sessions' addresses and drops the oldest
        # first; sessions that end are forgotten, so a long one keeps its own.
        long_one = Session(self.sandbox, "192.0.2.150")
        self.assertEqual(long_one.fail_pass(), FAILED)
        for number in range(120):
            short = Session(self.sandbox, f"198.51.100.{number}")
            short.quit()
        self.assertEqual(long_one.fail_pass(), FAILED)
        long_one.quit()
        self.assert_found(["192.0.2.150"] * 2)


class ShippedFilesTest(harness.SandboxTestCase):

    def test_the_sample_log_agrees_with_its_annotations(self):
        # fail2ban's test-log format: a "# failJSON:" line before each line
        # that must give a failure, with its time and address.
        expected = []
        annotation = None
        with open(SAMPLE, encoding="utf-8") as sample:
            for line in sample:
                line = line.rstrip("\n")
                if line.startswith("# failJSON:"):
                    annotation = json.loads(line[len("# failJSON:"):])
                    continue
                if line.startswith("#") or not line:
                    continue
                if annotation is not None and annotation["match"]:
                    when = calendar.timegm(time.strptime(annotation["time"], "%Y-%m-%dT%H:%M:%S"))
                    expected.append((annotation["host"], when))
                    self.assertTrue(LINE.match(line) and "auth failed" in line, line)
                annotation = None
        self.assertGreater(len(expected), 5)
        # The annotations' times are UTC, as fail2ban's own samples are read.
        # The command as the README gives it, typed in the examples' fail2ban
        # folder (laid out as in the source tree), with rows for the output.
        environment = dict(os.environ, TZ="UTC")
        run = subprocess.run([harness.tool("fail2ban-regex"), "-o", "row", "logs/orvendal", "./filter.d/orvendal.conf"],
                             cwd=FAIL2BAN, capture_output=True, text=True, timeout=120, env=environment)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = [(m.group(1), float(m.group(2))) for m in map(ROW.match, run.stdout.split("\n")) if m]
        self.assertEqual(sorted(found), sorted(expected))

    def test_fail2ban_accepts_the_jail(self):
        # A copy of the machine's fail2ban set-up with only this jail, reading
        # the sandbox's log.
        config = tempfile.mkdtemp(prefix="orvendal-fail2ban-")
        self.addCleanup(shutil.rmtree, config, True)
        shutil.copytree("/etc/fail2ban", config, dirs_exist_ok=True)
        shutil.rmtree(os.path.join(config, "jail.d"))
        os.makedirs(os.path.join(config, "jail.d"))
        shutil.copy(FILTER, os.path.join(config, "filter.d"))
        log = self.sandbox.write("log/orvendal.log", b"")
        with open(JAIL) as source:
            jail = source.read().replace("/var/log/orvendal.log", log)
        with open(os.path.join(config, "jail.d", "orvendal.conf"), "w") as out:
            out.write(jail)
        client = harness.tool("fail2ban-client")
        test = subprocess.run([client, "-c", config, "-t"], capture_output=True, text=True, timeout=60)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        dump = subprocess.run([client, "-c", config, "-d"], capture_output=True, text=True, timeout=60)
        commands = [ast.literal_eval(line) for line in dump.stdout.splitlines() if line.startswith("[")]
        values = {command[2]: command[3] for command in commands
                  if command[:2] == ["set", "orvendal"] and len(command) == 4}
        self.assertEqual(values["maxretry"], 5)
        self.assertLess(values["maxretry"], 13, "below the default FAKEBOXTRAP")
        self.assertEqual(values["datepattern"], "%d %b %Y %H:%M:%S")
        self.assertIn(["set", "orvendal", "addlogpath", log, "head"], commands)
        self.assertIn(["start", "orvendal"], commands)


if __name__ == "__main__":
    harness.main(("fail2ban-regex", "fail2ban"), ("fail2ban-client", "fail2ban"), ("unshare", "util-linux"))
