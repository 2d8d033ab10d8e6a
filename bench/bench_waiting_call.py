"""CPU of a worker whose handler waits for an outgoing call, against the
same worker idle, in the same run: a one-worker App whose handler fetches
from an address that never answers (the handshake gives up after 10 s),
and the worker's CPU from /proc/<tid>/schedstat over a window while the
call waits and over a window while nothing happens.

    python bench/bench_waiting_call.py [--seconds 6] [--calls 1]
"""

import argparse
import socket
import threading
import time

from bench_idle import thread_cpu
from qzpyserver import App, Client, FetchError, _qzserver, devca


def worker_cpu():
    return sum(v for name, v in thread_cpu().items() if name.startswith("qz-worker-"))


def window(seconds):
    c0, w0 = worker_cpu(), time.perf_counter()
    time.sleep(seconds)
    return 100 * (worker_cpu() - c0) / (time.perf_counter() - w0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--calls", type=int, default=1)
    a = ap.parse_args()
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # never answers
    silent.bind(("127.0.0.1", 0))
    target = f"127.0.0.1:{silent.getsockname()[1]}"

    app = App()

    @app.get("/wait")
    async def wait(req):
        try:
            await req.fetch("qz://silent~bench/x", to=(target, "silent~bench"), timeout=30.0)
        except FetchError as e:
            return str(e)
        return "answered"

    before = _qzserver.deployment()
    _qzserver.set_deployment(allow_loopback=True)
    srv = app.serve(devca.make_test_identity("waiter~bench"), workers=1)
    client_id = devca.make_test_identity("cli~bench")
    try:
        time.sleep(0.5)
        idle = window(a.seconds)
        answers = []

        def call():
            with Client(client_id) as c:
                answers.append(c.request("qz://waiter~bench/wait", to=srv.addr, timeout=30.0))

        threads = [threading.Thread(target=call) for _ in range(a.calls)]
        for t in threads:
            t.start()
        time.sleep(1.0)  # the calls are in flight, past the spin window
        busy = window(min(a.seconds, 8.0))
        for t in threads:
            t.join()
        print(f"worker with {a.calls} calls waiting: {busy:.2f}% of a core; idle: {idle:.2f}%; "
              f"waiting/idle {busy / idle if idle else float('inf'):.2f}x ({len(answers)} answered)")
    finally:
        srv.stop()
        _qzserver.set_deployment(**before)


if __name__ == "__main__":
    main()
