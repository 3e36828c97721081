#!/usr/bin/env python3
"""Takes uploads and downloads apart, step by step, from the service's
system calls.

    timeline.py TRACE [--from S] [--to S]

TRACE is the text of `perf script --show-lost-events -F
comm,tid,time,event,trace` over a `perf record -e
raw_syscalls:sys_enter,raw_syscalls:sys_exit -p PID` of the service while
one client uploads and downloads (bench/run --trace makes one); --from and
--to keep the calls that many seconds after the trace's first. Prints, for
each kind of request found, the p50 and the least time of each step, from
the request's head arriving to its answer leaving.

Tracepoints cost far less than strace, which stops the thread at every
call, so the steps keep their size. The steps are told apart by what the
calls are:
  - the connection's thread is named "rest-conn", the upload workers
    "data#N", the download workers "download wor#N" (as the service names
    them);
  - the database client sends with MSG_DONTWAIT|MSG_NOSIGNAL (flags 4040),
    libcurl with MSG_NOSIGNAL alone (4000); the sockets they send on are
    the database's and the store's, any other the connection thread reads
    from is a client's;
  - a hand-off between threads is a futex wake after which the waking
    thread waits, and the other thread's return from its futex wait.
An upload is a request whose body reaches 16 KiB; it is encrypted when its
worker asks the database before the put (its data key). A download is a
small request whose thread asks the database straight away (the chunk row)
and then hands off; it is encrypted when its worker asks the database after
the get (the data key). A request whose steps do not all fall before its
answer is left out.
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
# How long one request may take before it is left out: keeps a request
# whose steps are not all there from searching the whole trace.
STEP_LIMIT = 5.0


class Call:
    """One system call's entry or exit; an exit carries its entry's arguments."""

    __slots__ = ("t", "comm", "tid", "enter", "nr", "args", "ret")

    def __init__(self, t, comm, tid, enter, nr, args, ret):
        self.t, self.comm, self.tid, self.enter, self.nr = t, comm, tid, enter, nr
        self.args, self.ret = args, ret

    def arg(self, i):
        return self.args[i] if i < len(self.args) else ""


def read(path, lo, hi):
    calls = []
    first = None
    entered = {}
    lost = 0
    with open(path) as f:
        for line in f:
            if "LOST" in line:
                lost += 1
                continue
            m = LINE.match(line)
            if not m:
                continue
            try:
                t = float(m.group(3))
                tid, enter, nr = int(m.group(2)), m.group(4) == "enter", int(m.group(5))
                rest = m.group(6).strip()
                if enter:
                    args = rest.lstrip("(").rstrip(")").split(", ")
                    ret = None
                    entered[tid] = args
                else:
                    args = entered.pop(tid, [])
                    ret = int(rest.split("=")[1])
            except (ValueError, IndexError):
                continue  # a line cut short
            if first is None:
                first = t
            if lo is not None and t - first < lo:
                continue
            if hi is not None and t - first > hi:
                break
            calls.append(Call(t, m.group(1), tid, enter, nr, args, ret))
    return calls, lost


def is_wake(c):
    return c.enter and c.nr == FUTEX and c.arg(1) == FUTEX_WAKE


def is_wait(c):
    return c.enter and c.nr == FUTEX and c.arg(1) == FUTEX_WAIT


def sends(seq, flags):
    return [c for c in seq if c.enter and c.nr == SENDTO and c.arg(3) == flags]


def replies(seq, fds):
    """Receives on those sockets that got bytes (not the database client's
    first try, which finds none)."""
    return [c for c in seq if not c.enter and c.nr == RECVFROM and c.ret > 0 and c.arg(0) in fds]


class Trace:
    def __init__(self, calls):
        self.calls = calls
        self.n = len(calls)
        self.db_fds = {c.arg(0) for c in sends(calls, DB_FLAGS)}
        self.store_fds = {c.arg(0) for c in sends(calls, CURL_FLAGS)}

    def is_client_read(self, c):
        return (c.comm == "rest-conn" and not c.enter and c.nr == RECVFROM and c.ret > 0
                and c.arg(0) not in self.db_fds and c.arg(0) not in self.store_fds)

    def after(self, i, tid):
        """The calls of call i's thread after it, within the step limit."""
        start = self.calls[i].t
        for k in range(i + 1, self.n):
            c = self.calls[k]
            if c.t - start > STEP_LIMIT:
                return
            if c.tid == tid:
                yield k, c

    def hands_off(self, i):
        """Whether call i, a wake-up, hands a task over: its thread then waits
        for the answer (a wake-up of a lock's waiter goes on instead)."""
        for _, c in self.after(i, self.calls[i].tid):
            if c.enter:
                return is_wait(c)
        return False

    def answer(self, i):
        """The index of the first answer the thread of call i sends after it."""
        for k, c in self.after(i, self.calls[i].tid):
            if c.enter and c.nr == SENDMSG:
                return k
        raise LookupError("no answer")

    def woken(self, i, prefix, end):
        """The first thread named `prefix...` to return from a futex wait
        after call i and before call end."""
        for k in range(i + 1, end):
            c = self.calls[k]
            if not c.enter and c.nr == FUTEX and c.comm.startswith(prefix):
                return k
        raise LookupError("nobody woken")

    def worker(self, w, end, done):
        """Call w's thread's calls after it, up to the first for which
        done(seq) holds, all before call end."""
        seq = []
        for k in range(w + 1, end):
            c = self.calls[k]
            if c.tid != self.calls[w].tid:
                continue
            seq.append(c)
            if done(seq):
                return seq
        raise LookupError("the worker did not hand back before the answer")


def steps(*pairs):
    """Named steps from (name, seconds) pairs, in order; None for a step
    this request did not take."""
    return dict(pairs)


def uploads(tr):
    out = {"plain upload": [], "encrypted upload": []}
    conn = {}  # per connection thread: [head, bytes, last read]
    for i, c in enumerate(tr.calls):
        if c.comm != "rest-conn":
            continue
        if tr.is_client_read(c):
            st = conn.setdefault(c.tid, [c.t, 0, c.t])
            st[1] += c.ret
            st[2] = c.t
        elif c.enter and c.nr == SENDMSG:
            conn.pop(c.tid, None)
        elif is_wake(c) and c.tid in conn and tr.hands_off(i):
            head, got, last = conn.pop(c.tid)
            if got >= UPLOAD_BODY:
                try:
                    kind, row = upload(tr, i, head, last)
                    out[kind].append(row)
                except (LookupError, IndexError):
                    pass
    return out


def upload(tr, i, head, last):
    c = tr.calls[i]
    a = tr.answer(i)
    w = tr.woken(i, "data#", a)
    woke = tr.calls[w].t

    def done(seq):
        # Ends at the wake-up that hands the answer back, after the journal.
        if not is_wake(seq[-1]):
            return False
        put = sends(seq, CURL_FLAGS)
        return bool(put) and len([d for d in sends(seq, DB_FLAGS) if d.t > put[0].t]) >= 3

    seq = tr.worker(w, a, done)
    put = sends(seq, CURL_FLAGS)
    db = sends(seq, DB_FLAGS)
    before = [d for d in db if d.t < put[0].t]
    journal = [d for d in db if d.t > put[0].t]
    # The journal's last three statements are the object row, the chunk row
    # and the COMMIT; any before them (a switch of the connection's commit
    # mode) are counted apart.
    extra, rows = journal[:-3], journal[-3:]
    end = seq[-1].t
    body_sent = max(s.t for s in put)
    row = steps(
        ("body read and hashed", c.t - head),
        ("  of it after the last read", c.t - last),
        ("hand-off to a worker", woke - c.t),
        ("before the put's head", put[0].t - woke),
        ("put: head to last piece", body_sent - put[0].t),
        ("put: to its answer and the ids", journal[0].t - body_sent),
        ("journal: before the rows", rows[0].t - extra[0].t if extra else None),
        ("journal: object row", rows[1].t - rows[0].t),
        ("journal: chunk row", rows[2].t - rows[1].t),
        ("journal: COMMIT", end - rows[2].t),
        ("answer", tr.calls[a].t - end),
        ("in all", tr.calls[a].t - head),
    )
    return ("encrypted upload" if before else "plain upload"), row


def downloads(tr):
    # By hand-off, the first request read that leads to it.
    rows = {}
    for i, c in enumerate(tr.calls):
        if not tr.is_client_read(c) or c.ret >= UPLOAD_BODY:
            continue
        nxt = next((x for _, x in tr.after(i, c.tid)), None)
        if nxt is None or not (nxt.enter and nxt.nr == SENDTO and nxt.arg(3) == DB_FLAGS):
            continue
        try:
            h, kind, row = download(tr, i, nxt)
        except (LookupError, IndexError):
            continue
        if h not in rows:
            rows[h] = (kind, row)
    out = {"plain download": [], "encrypted download": []}
    for kind, row in rows.values():
        out[kind].append(row)
    return out


def download(tr, i, db1):
    c = tr.calls[i]
    # The hand-off, unless the request answers first (a delete does its
    # look-ups and deletes on the connection's thread).
    h = None
    for k, x in tr.after(i, c.tid):
        if x.enter and x.nr == SENDMSG:
            break
        if is_wake(x) and tr.hands_off(k):
            h = k
            break
    if h is None:
        raise LookupError("no hand-off")
    db1_reply = replies([x for x in tr.calls[i + 1:h] if x.tid == c.tid], tr.db_fds)[-1]
    a = tr.answer(h)
    w = tr.woken(h, "download wor", a)
    woke = tr.calls[w].t

    def done(seq):
        # Ends at the wake-up that hands the answer back, after the get.
        return is_wake(seq[-1]) and bool(sends(seq, CURL_FLAGS))

    seq = tr.worker(w, a, done)
    get = sends(seq, CURL_FLAGS)[0]
    db = sends(seq, DB_FLAGS)
    db2 = [d for d in db if d.t < get.t][0]
    db2_reply = [x for x in replies(seq, tr.db_fds) if db2.t < x.t < get.t][-1]
    body_end = [x for x in replies(seq, tr.store_fds) if x.t > get.t][-1]
    key = [d for d in db if d.t > get.t]
    end = seq[-1].t
    if key:
        key_reply = [x for x in replies(seq, tr.db_fds) if x.t > key[0].t][-1]
        tail = (("data key", key_reply.t - key[0].t), ("decrypt and hand-back", end - key_reply.t))
        kind = "encrypted download"
    else:
        tail = (("after its last piece, hand-back", end - body_end.t),)
        kind = "plain download"
    row = steps(
        ("request read to the row's read", db1.t - c.t),
        ("chunk row, read by the request", db1_reply.t - db1.t),
        ("after the row, to the hand-off", tr.calls[h].t - db1_reply.t),
        ("hand-off to a worker", woke - tr.calls[h].t),
        ("chunk row, read by the task", db2_reply.t - db2.t),
        ("before the get's head", get.t - db2_reply.t),
        ("get, digested as it lands", body_end.t - get.t),
        ("last piece to the key's query", key[0].t - body_end.t if key else None),
        *tail,
        ("answer", tr.calls[a].t - end),
        ("in all", tr.calls[a].t - c.t),
    )
    return h, kind, row


def show(kind, rows):
    print(f"{kind}: {len(rows)} requests, ms (p50 / least)")
    for step in rows[0]:
        # A step only some requests take (a statement before the journal's
        # rows) is shown over those, with their count.
        v = sorted(r[step] * 1e3 for r in rows if r[step] is not None)
        if not v:
            continue
        some = f"  ({len(v)} of them)" if len(v) < len(rows) else ""
        print(f"  {step:<34} {statistics.median(v):7.3f} {v[0]:7.3f}{some}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("trace")
    ap.add_argument("--from", dest="lo", type=float, metavar="S")
    ap.add_argument("--to", dest="hi", type=float, metavar="S")
    a = ap.parse_args()
    calls, lost = read(a.trace, a.lo, a.hi)
    if not calls:
        sys.exit("timeline: no system calls in the trace")
    if lost:
        print(f"timeline: the trace lost events {lost} times; requests they cut are left out or may be "
              "measured wrong", file=sys.stderr)
    tr = Trace(calls)
    found = {k: v for k, v in {**uploads(tr), **downloads(tr)}.items() if v}
    if not found:
        sys.exit("timeline: no uploads or downloads found")
    try:
        for kind, rows in found.items():
            show(kind, rows)
    except BrokenPipeError:
        # Read through head or the like: the rest goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


if __name__ == "__main__":
    main()
