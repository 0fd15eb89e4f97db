#!/usr/bin/env python3
"""Benchmarks of the mailbox paths, for one or more source trees side by side
(built and paired as in speed_bench.py: within a round each tree runs once, in
alternating order; medians with the lowest and highest round).

  scan    login + STAT + QUIT on mailboxes of 100,000 and 300,000 small
          messages, against two reference processes on the same folder:
          readdir + fstatat of every entry, and readdir + open + fstat +
          close of every entry; also login + STAT + LIST + QUIT. Every tree
          serves the same folder (its mailbox is a link to it). Peak RSS of
          the session and the system calls of the scan per message
          (strace -c, the session with the mailbox against the same session
          with an empty one).
  fetch   a fetch session as a mail fetcher makes it: UIDL, then RETR of
          each of 1,000 messages of 4 KB, QUIT; its CPU (user + system) and
          wall time, and the system calls per RETR (strace -c, the session
          against the same one without the RETRs), by name.

Example, the landed commit beside the working tree:
  git worktree add /tmp/base main
  bench/mailbox_speed_bench.py --tree /tmp/base --tree . scan fetch
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from speed_bench import add_tree_arguments, built_trees, fail, login, median_spread, paired, peak_rss, spawn_session, text_lines, tool

SCAN_COUNTS = (100_000, 300_000)
FETCH_COUNT = 1_000
FETCH_MESSAGE_BYTES = 4096
SCAN_SESSION = b"STAT\r\nQUIT\r\n"
LIST_SESSION = b"STAT\r\nLIST\r\nQUIT\r\n"


def reference_program(tree):
    """Builds the reference loops of the first tree beside its server."""
    program = os.path.join(tree.build, "scan_reference")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scan_reference.cpp")
    done = subprocess.run(["c++", "-O2", "-std=c++20", "-o", program, source], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"building the reference loops failed:\n{done.stderr}")
    return program


def shared_mailbox(root, count, size_of):
    """A mailbox folder of count messages; message i gets size_of(i) bytes."""
    folder = os.path.join(root, f"mailbox-{count}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "new"))
    os.makedirs(os.path.join(folder, "cur"))
    new = os.path.join(folder, "new")
    filler = text_lines(max(size_of(i) for i in range(min(count, 1000))) + 64, 5)
    for i in range(count):
        name = f"{1766370000 + i // 1000}.M{i:06d}P4242.bench"
        head = f"Subject: message {i}\n\n".encode()
        with open(os.path.join(new, name), "wb") as out:
            out.write(head + filler[:max(size_of(i) - len(head) - 1, 0)] + b"\n")  # messages end with a line end
    os.sync()
    return folder


def serve_from(tree, user, folder):
    """The tree's fixture serves user's mailbox with folder's messages. A
    session cannot reach a mailbox folder that is a link to elsewhere, so the
    folder is built again inside the fixture, its files hard links to the
    same messages (copies where the fixture lies on another file system)."""
    tree.fixture.prepare()
    tree.fixture.write_users([user])
    os.makedirs(os.path.join(tree.fixture.root, "mail"), exist_ok=True)
    target = os.path.join(tree.fixture.root, "mail", user)
    shutil.rmtree(target, ignore_errors=True)

    def link_or_copy(source, destination):
        try:
            os.link(source, destination)
        except OSError:
            shutil.copy2(source, destination)

    shutil.copytree(folder, target, symlinks=True, copy_function=link_or_copy)


def timed(command, session_input=b""):
    """Wall seconds and CPU seconds (user + system) of one run."""
    with tempfile.TemporaryFile() as source:
        source.write(session_input)
        source.seek(0)
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd="/")
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        errors = process.stderr.read()
        process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0 or errors:
        fail(f"{command[0]} went wrong: {errors[:300]!r}")
    return seconds, usage.ru_utime + usage.ru_stime


def system_call_counts(server, session_input):
    """System calls of one session by name (strace -c -f)."""
    with tempfile.NamedTemporaryFile() as report:
        spawn_session(server, session_input, prefix=(tool("strace"), "-f", "-c", "-o", report.name))
        text = open(report.name).read()
    counts = {}
    for match in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", text, re.M):
        if match.group(2) != "total":
            counts[match.group(2)] = int(match.group(1))
    if not counts:
        fail(f"no strace counts for {server}:\n{text}")
    return counts


def count_difference(more, fewer, divisor):
    """Per-unit difference of two strace counts, by name, the largest first."""
    names = sorted(set(more) | set(fewer), key=lambda name: fewer.get(name, 0) - more.get(name, 0))
    parts = [f"{name} {(more.get(name, 0) - fewer.get(name, 0)) / divisor:g}" for name in names
             if more.get(name, 0) != fewer.get(name, 0)]
    total = (sum(more.values()) - sum(fewer.values())) / divisor
    return total, ", ".join(parts)


def answer_of(tree, session_input):
    with tempfile.TemporaryFile() as output:
        _, _, errors, status = spawn_session(tree.server, session_input, output)
        output.seek(0)
        answer = output.read()
    if status != 0 or errors or not answer.endswith(b"See you later!\r\n"):
        fail(f"{tree.name}: the session went wrong:\n{answer[-300:]!r}\n{errors!r}")
    return answer


def bench_scan(trees, rounds, root, counts):
    reference = reference_program(trees[-1])
    print(f"\n== Scan: login + STAT + QUIT against reference loops on the same folder, {rounds} rounds ==")
    print("   ms median [lowest .. highest]")
    previous = {}
    empty = os.path.join(root, "mailbox-empty")
    os.makedirs(os.path.join(empty, "new"), exist_ok=True)
    for count in counts:
        folder = shared_mailbox(root, count, lambda i: 200 + i % 800)
        name_bytes = sum(len(name) for name in os.listdir(os.path.join(folder, "new")))
        expected_stat = None
        for tree in trees:
            serve_from(tree, "alice", folder)
            answer = answer_of(tree, login("alice") + SCAN_SESSION)
            stat_line = re.search(rb"\+OK (\d+) \d+\r\n\+OK See you later", answer)
            if not stat_line or int(stat_line.group(1)) != count:
                fail(f"{tree.name}: STAT did not count {count} messages: {answer[-200:]!r}")
            if expected_stat is not None and stat_line.group(0) != expected_stat:
                fail("the trees answer STAT differently")
            expected_stat = stat_line.group(0)
        new = os.path.join(folder, "new")
        for _ in range(2):  # warm the caches for everyone alike
            timed([reference, "stat", new])
        sides = {f"{tree.name} STAT": (lambda tree=tree: timed([tree.server], login("alice") + SCAN_SESSION))
                 for tree in trees}
        sides.update({f"{tree.name} STAT+LIST": (lambda tree=tree: timed([tree.server], login("alice") + LIST_SESSION))
                      for tree in trees})
        sides["readdir + fstatat"] = lambda: timed([reference, "stat", new])
        sides["readdir + open + fstat + close"] = lambda: timed([reference, "open", new])
        labels = list(sides)
        results = {label: [] for label in labels}
        for round_number in range(rounds):
            order = labels if round_number % 2 == 0 else list(reversed(labels))
            for label in order:
                results[label].append(sides[label]()[0])
        print(f"-- {count:,} messages ({name_bytes:,} bytes of names)")
        stat_loop = statistics.median(results["readdir + fstatat"])
        for label in labels:
            median = statistics.median(results[label])
            line = f"  {label:48} ms {median_spread(results[label], 1e3, 1):>28}  x{median / stat_loop:.2f} of readdir+fstatat"
            if label in previous:
                line += f"  growth x{median / previous[label]:.2f}"
            print(line)
            previous[label] = median
        for tree in trees:
            rss = max(peak_rss(tree.server, login("alice") + SCAN_SESSION) for _ in range(3))
            with_mail = system_call_counts(tree.server, login("alice") + SCAN_SESSION)
            serve_from(tree, "alice", empty)
            without = system_call_counts(tree.server, login("alice") + SCAN_SESSION)
            serve_from(tree, "alice", folder)
            per_message, by_name = count_difference(with_mail, without, count)
            print(f"  {tree.name:48} peak RSS {rss:,} KiB; system calls per message {per_message:.3f} ({by_name})")
        shutil.rmtree(folder)
        for tree in trees:
            tree.fixture.prepare()


def bench_fetch(trees, rounds, root, fetch_count):
    folder = shared_mailbox(root, fetch_count, lambda i: FETCH_MESSAGE_BYTES)
    fetch = login("alice") + b"UIDL\r\n" + b"".join(f"RETR {i}\r\n".encode() for i in range(1, fetch_count + 1)) + \
        b"QUIT\r\n"
    no_retr = login("alice") + b"UIDL\r\nQUIT\r\n"
    print(f"\n== Fetch: UIDL + RETR of {fetch_count:,} messages of {FETCH_MESSAGE_BYTES:,} bytes + QUIT, {rounds} rounds ==")
    answers = set()
    for tree in trees:
        serve_from(tree, "alice", folder)
        answer = answer_of(tree, fetch)
        answers.add(answer[answer.find(b"+OK UIDL"):])
    if len(answers) != 1:
        fail("the trees answer the fetch session differently")
    figures = paired(trees, rounds, lambda tree: timed([tree.server], fetch))
    for tree in trees:
        wall = [w for w, _ in figures[tree.name]]
        cpu = [c for _, c in figures[tree.name]]
        per_retr, by_name = count_difference(system_call_counts(tree.server, fetch),
                                             system_call_counts(tree.server, no_retr), fetch_count)
        print(f"  {tree.name:32} wall ms {median_spread(wall, 1e3, 1)}  CPU ms {median_spread(cpu, 1e3, 1)}")
        print(f"  {'':32} system calls per RETR {per_retr:g} ({by_name})")
    shutil.rmtree(folder)
    for tree in trees:
        tree.fixture.prepare()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_tree_arguments(parser)
    parser.add_argument("--scan-counts", default=",".join(map(str, SCAN_COUNTS)),
                        help="mailbox sizes of the scan, comma-separated")
    parser.add_argument("--fetch-count", type=int, default=FETCH_COUNT, help="messages of the fetch session")
    parser.add_argument("benchmarks", nargs="+", choices=["scan", "fetch"])
    options = parser.parse_args()
    trees = built_trees(options)
    root = tempfile.mkdtemp(prefix="orvendal-mailbox-bench-")
    try:
        for benchmark in options.benchmarks:
            if benchmark == "scan":
                bench_scan(trees, options.rounds, root, [int(n) for n in options.scan_counts.split(",")])
            elif benchmark == "fetch":
                bench_fetch(trees, options.rounds, root, options.fetch_count)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        for tree in trees:
            tree.fixture.prepare()


if __name__ == "__main__":
    main()
