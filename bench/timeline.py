#!/usr/bin/env python3
"""Takes uploads and downloads apart, step by step, from the service's
system calls.

    timeline.py TRACE [--from S] [--to S]

TRACE is the text of `perf script -F comm,tid,time,event,trace` over a
`perf record -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p PID` of the
service while one client uploads and downloads (bench/run --trace makes
one); --from and --to keep the calls that many seconds after the trace's
first. Prints, for each kind of request found, the p50 and the least time
of each step, from the request's head arriving to its answer leaving.

Tracepoints cost far less than strace, which stops the thread at every
call, so the steps keep their size. The steps are told apart by what the
calls are:
  - the connection's thread is named "rest-conn", the upload workers
    "data#N", the download workers "download wor#N" (as the service names
    them);
  - the database client sends with MSG_DONTWAIT|MSG_NOSIGNAL (flags 4040),
    libcurl with MSG_NOSIGNAL alone (4000);
  - a hand-off between threads is a futex wake and the other thread's
    return from its futex wait.
An upload is a request whose body reaches 16 KiB; it is encrypted when its
worker asks the database before the put (its data key). A download is a
small request whose thread asks the database straight away (the chunk row)
and then hands off.
"""
import argparse
import os
import re
import statistics
import sys

LINE = re.compile(r"\s*(.+?)\s+(\d+)\s+([\d.]+):\s+raw_syscalls:sys_(enter|exit):\s+NR (\d+) (.*)")
# x86-64 system call numbers; futex operations as perf prints them (wake,
# and the bit-set wait glibc's locks and condition variables use, both
# process-private).
FUTEX, SENDTO, RECVFROM, SENDMSG = 202, 44, 45, 46
FUTEX_WAKE, FUTEX_WAIT = "81", "89"
DB_FLAGS, CURL_FLAGS = "4040", "4000"
UPLOAD_BODY = 16 * 1024
# How long one step may take before the request is left out: keeps a
# request whose steps are not all there from searching the whole trace.
STEP_LIMIT = 5.0


class Call:
    __slots__ = ("t", "comm", "tid", "enter", "nr", "args", "ret")

    def __init__(self, t, comm, tid, enter, nr, rest):
        self.t, self.comm, self.tid, self.enter, self.nr = t, comm, tid, enter, nr
        self.args, self.ret = [], None
        if enter:
            self.args = rest.strip().lstrip("(").rstrip(")").split(", ")
        else:
            self.ret = int(rest.split("=")[1])

    def arg(self, i):
        return self.args[i] if i < len(self.args) else ""


def read(path, lo, hi):
    calls = []
    first = None
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            t = float(m.group(3))
            if first is None:
                first = t
            if lo is not None and t - first < lo:
                continue
            if hi is not None and t - first > hi:
                break
            calls.append(Call(t, m.group(1), int(m.group(2)), m.group(4) == "enter", int(m.group(5)), m.group(6)))
    return calls


def is_wake(c):
    return c.enter and c.nr == FUTEX and c.arg(1) == FUTEX_WAKE


def is_wait(c):
    return c.enter and c.nr == FUTEX and c.arg(1) == FUTEX_WAIT


def sends(seq, flags):
    return [c for c in seq if c.enter and c.nr == SENDTO and c.arg(3) == flags]


def replies(seq):
    """Receives that got bytes (not the database client's first try that finds none)."""
    return [c for c in seq if not c.enter and c.nr == RECVFROM and c.ret > 0]


class Trace:
    def __init__(self, calls):
        self.calls = calls
        self.n = len(calls)

    def hands_off(self, i):
        """Whether call i, a wake-up, hands a task over: its thread then waits
        for the answer (a wake-up of a lock's waiter goes on instead)."""
        tid = self.calls[i].tid
        for k in range(i + 1, self.n):
            c = self.calls[k]
            if c.tid == tid and c.enter:
                return is_wait(c)
        return False

    def woken(self, i, prefix):
        """The first thread named `prefix...` to return from a futex wait after call i."""
        start = self.calls[i].t
        for k in range(i + 1, self.n):
            c = self.calls[k]
            if c.t - start > STEP_LIMIT:
                break
            if not c.enter and c.nr == FUTEX and c.comm.startswith(prefix):
                return k
        raise LookupError("nobody woken")

    def thread_until(self, k, done):
        """The calls of call k's thread after it, up to the first for which done(seq) holds."""
        tid = self.calls[k].tid
        start = self.calls[k].t
        seq = []
        for q in range(k + 1, self.n):
            c = self.calls[q]
            if c.t - start > STEP_LIMIT:
                break
            if c.tid != tid:
                continue
            seq.append(c)
            if done(seq):
                return q, seq
        raise LookupError("thread ran off the trace")

    def answer(self, q, tid, after):
        """When the connection's thread starts sending its answer."""
        for a in range(q, self.n):
            c = self.calls[a]
            if c.t - after > STEP_LIMIT:
                break
            if c.tid == tid and c.enter and c.nr == SENDMSG and c.t >= after:
                return c.t
        raise LookupError("no answer")


def uploads(tr):
    out = {"plain upload": [], "encrypted upload": []}
    head = None
    got = 0
    last = 0.0
    for i, c in enumerate(tr.calls):
        if c.comm != "rest-conn":
            continue
        if not c.enter and c.nr == RECVFROM and c.ret > 0:
            if head is None:
                head, got = c.t, 0
            got += c.ret
            last = c.t
        elif c.enter and c.nr == SENDMSG:
            head = None
        elif is_wake(c) and head is not None and tr.hands_off(i):
            if got >= UPLOAD_BODY:
                try:
                    out_kind, row = upload(tr, i, c, head, last)
                    out[out_kind].append(row)
                except (LookupError, IndexError):
                    pass
            head = None
    return out


def upload(tr, i, c, head, last):
    w = tr.woken(i, "data#")
    woke = tr.calls[w].t

    def done(seq):
        # Ends at the wake-up that hands the answer back, after the journal.
        if not is_wake(seq[-1]):
            return False
        put = sends(seq, CURL_FLAGS)
        return bool(put) and len([d for d in sends(seq, DB_FLAGS) if d.t > put[0].t]) >= 3

    q, seq = tr.thread_until(w, done)
    put = sends(seq, CURL_FLAGS)
    db = sends(seq, DB_FLAGS)
    before = [d for d in db if d.t < put[0].t]
    journal = [d for d in db if d.t > put[0].t][:3]
    end = seq[-1].t
    ans = tr.answer(q, c.tid, end)
    body_sent = max(s.t for s in put)
    row = {
        "body read and hashed": c.t - head,
        "  of it after the last read": c.t - last,
        "hand-off to a worker": woke - c.t,
        "before the put's head": put[0].t - woke,
        "put: head to last piece": body_sent - put[0].t,
        "put: to its answer and the ids": journal[0].t - body_sent,
        "journal: object row": journal[1].t - journal[0].t,
        "journal: chunk row": journal[2].t - journal[1].t,
        "journal: COMMIT": end - journal[2].t,
        "answer": ans - end,
        "in all": ans - head,
    }
    return ("encrypted upload" if before else "plain upload"), row


def downloads(tr):
    # By hand-off: a request read in two pieces counts once, from its last.
    rows = {}
    for i, c in enumerate(tr.calls):
        if c.comm != "rest-conn" or c.enter or c.nr != RECVFROM or not 0 < c.ret < UPLOAD_BODY:
            continue
        nxt = next((x for x in tr.calls[i + 1:i + 50] if x.tid == c.tid), None)
        if nxt is None or not (nxt.enter and nxt.nr == SENDTO and nxt.arg(3) == DB_FLAGS):
            continue
        try:
            h, row = download(tr, i, c, nxt)
            rows[h] = row
        except (LookupError, IndexError):
            pass
    return {"download": list(rows.values())}


def download(tr, i, c, db1):
    # The hand-off, unless the request answers first (a delete does its
    # look-ups on the connection's thread too).
    h = None
    for k in range(i + 1, tr.n):
        x = tr.calls[k]
        if x.tid != c.tid:
            continue
        if x.enter and x.nr == SENDMSG:
            break
        if is_wake(x) and tr.hands_off(k):
            h = k
            break
    if h is None:
        raise LookupError("no hand-off")
    db1_reply = replies([x for x in tr.calls[i + 1:h] if x.tid == c.tid])[-1]
    w = tr.woken(h, "download wor")
    woke = tr.calls[w].t

    def done(seq):
        # Ends at the wake-up that hands the answer back, after the get.
        return is_wake(seq[-1]) and bool(sends(seq, CURL_FLAGS))

    q, seq = tr.thread_until(w, done)
    db2 = sends(seq, DB_FLAGS)[0]
    get = sends(seq, CURL_FLAGS)[0]
    db2_reply = [x for x in replies(seq) if db2.t < x.t < get.t][-1]
    body_end = [x for x in replies(seq) if x.t > get.t][-1]
    end = seq[-1].t
    ans = tr.answer(q, c.tid, end)
    return h, {
        "request read to the row's read": db1.t - c.t,
        "chunk row, read by the request": db1_reply.t - db1.t,
        "hand-off to a worker": woke - db1_reply.t,
        "chunk row, read by the task": db2_reply.t - db2.t,
        "before the get's head": get.t - db2_reply.t,
        "get, digested as it lands": body_end.t - get.t,
        "after its last piece, hand-back": end - body_end.t,
        "answer": ans - end,
        "in all": ans - c.t,
    }


def show(kind, rows):
    if not rows:
        return
    print(f"{kind}: {len(rows)} requests, ms (p50 / least)")
    for step in rows[0]:
        v = sorted(r[step] * 1e3 for r in rows)
        print(f"  {step:<34} {statistics.median(v):7.3f} {v[0]:7.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("trace")
    ap.add_argument("--from", dest="lo", type=float, metavar="S")
    ap.add_argument("--to", dest="hi", type=float, metavar="S")
    a = ap.parse_args()
    tr = Trace(read(a.trace, a.lo, a.hi))
    if tr.n == 0:
        sys.exit("timeline: no system calls in the trace")
    try:
        for kind, rows in {**uploads(tr), **downloads(tr)}.items():
            show(kind, rows)
    except BrokenPipeError:
        # Read through head or the like: the rest goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


if __name__ == "__main__":
    main()
