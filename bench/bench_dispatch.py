"""Costs of the dispatch bridge.

bridge:  the bridge alone on this thread (through the _bridge_probe test
         entry): one request answered at once (serialize, call a trivial
         dispatch, check, decode the answer), and one poll of a handler
         waiting on a future, with and without add_done_callback.
waiting: a running one-worker cluster holding N handlers that wait on
         futures that never complete; the worker thread's CPU share over a
         window, with futures that offer add_done_callback and with futures
         that must be asked done() on every step.

Usage: python bench/bench_dispatch.py [bridge|waiting] ...
"""

import argparse
import concurrent.futures
import os
import threading
import time

from qzpyserver import NativeClient, NativeServer, _qzserver
from qzpyserver.objects import Request, Response

REQ = Request("qz://node~test/p/1", cookies={"a": 1}, payload=b"x" * 64)
RESP_BYTES = Response("ok", payload=b"y" * 64).to_bytes()
READY = (1, (0, RESP_BYTES))


class Polled:
    """A future without add_done_callback."""

    def done(self):
        return False

    def result(self):
        raise AssertionError("never done")


def best(fn, repeat=5):
    return min(fn() for _ in range(repeat))


def bench_bridge(n):
    req_bytes = REQ.to_bytes()
    p = _qzserver._bridge_probe(lambda *a: READY, req_bytes, "r", "get", "/p/{x}")
    per_request = best(lambda: p.time_requests(req_bytes, n)) / n
    call_only = best(lambda: _time_calls(lambda *a: READY, req_bytes, n)) / n
    print(f"ready answer, whole bridge:        {per_request * 1e9:8.0f} ns/request")
    print(f"  of which the Python call itself: {call_only * 1e9:8.0f} ns (measured from Python)")
    for name, make in (("add_done_callback (flag)", concurrent.futures.Future), ("done() each poll", Polled)):
        cf = make()
        w = _qzserver._bridge_probe(lambda *a: (0, cf), req_bytes, "r", "get", "/p/{x}")
        assert w.poll() is None and w.poll() is None
        per_poll = best(lambda: w.time_polls(n)) / n
        print(f"waiting handler, {name:25s} {per_poll * 1e9:8.1f} ns/poll")


def _time_calls(fn, data, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn("r", "get", "/p/{x}", {}, data)
    return time.perf_counter() - t0


# ---- waiting handlers in a running cluster --------------------------------------------------

SERVER_DOMAIN = "node~bench"
CLIENT_DOMAIN = "client~bench"
PER_PEER = 64  # the worker's cap of pending handlers per peer


def worker_tids():
    task = f"/proc/{os.getpid()}/task"
    out = []
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/comm") as f:
                if f.read().startswith("qz-worker-"):
                    out.append(t)
        except FileNotFoundError:
            pass
    return out


def cpu_ns(tid):
    """Time the thread has spent on a CPU (schedstat, nanoseconds)."""
    with open(f"/proc/{os.getpid()}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def cpu_share(tids, window):
    before = sum(cpu_ns(t) for t in tids)
    t0 = time.monotonic()
    time.sleep(window)
    return (sum(cpu_ns(t) for t in tids) - before) / ((time.monotonic() - t0) * 1e9)


def bench_waiting(count, window, threads):
    from qzpyserver import devca

    server_id = devca.make_test_identity(SERVER_DOMAIN)
    client_id = devca.make_test_identity(CLIENT_DOMAIN)
    for label, make in (("add_done_callback", concurrent.futures.Future), ("done() each step", Polled)):
        started = []
        lock = threading.Lock()

        def dispatch(*args):
            with lock:
                started.append(1)
            return (0, make())

        cert, sk, ca_pub = server_id
        srv = NativeServer.start_real(
            "127.0.0.1:0", SERVER_DOMAIN, sk, cert, ca_pub, bytes(32), 1, [], None, None, 1,
            [("*", "*", "/wait", None, False)], dispatch, dispatch, None, {}, (None, False, 65536, None, None))
        addr = srv.local_addr()
        idle = cpu_share(worker_tids(), window)
        req = Request(f"qz://{SERVER_DOMAIN}/wait").to_bytes()
        peers = (count + PER_PEER - 1) // PER_PEER

        filled = threading.Barrier(threads + 1)
        measured = threading.Event()

        def load(first):
            # A client lives and dies on its thread; each peer fills its slots
            # and keeps its connection until the measurement is over.
            clients = []
            for p in range(first, peers, threads):
                c = NativeClient.new_real(CLIENT_DOMAIN, client_id.signing_key, client_id.cert, client_id.ca_pub,
                                          bytes(32), p + 1)
                clients.append(c)
                for _ in range(min(PER_PEER, count - p * PER_PEER)):
                    try:
                        c.request(addr, SERVER_DOMAIN, req, 0.05)
                    except RuntimeError:
                        pass  # the client stops waiting; the handler stays pending on the server
            filled.wait()
            measured.wait()

        ts = [threading.Thread(target=load, args=(i,)) for i in range(threads)]
        t0 = time.monotonic()
        for t in ts:
            t.start()
        filled.wait()
        fill = time.monotonic() - t0
        time.sleep(0.5)
        busy = cpu_share(worker_tids(), window)
        measured.set()
        for t in ts:
            t.join()
        print(f"{label:18s}: {len(started)} handlers waiting (filled in {fill:.1f} s); worker CPU "
              f"{busy * 100:5.1f}% (no handlers: {idle * 100:4.1f}%)")
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", nargs="?", default="bridge", choices=["bridge", "waiting"])
    ap.add_argument("-n", type=int, default=200_000, help="bridge: iterations")
    ap.add_argument("--handlers", type=int, default=4096, help="waiting: handlers (64 per client)")
    ap.add_argument("--window", type=float, default=5.0, help="waiting: seconds measured")
    ap.add_argument("--threads", type=int, default=8, help="waiting: client threads")
    args = ap.parse_args()
    if args.what == "bridge":
        bench_bridge(args.n)
    else:
        bench_waiting(args.handlers, args.window, args.threads)


if __name__ == "__main__":
    main()
