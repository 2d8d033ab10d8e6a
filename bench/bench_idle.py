"""Idle cost of a node: the CPU that the threads of a two-worker node with no
traffic use, per thread kind (owner, workers), over several windows of a few
seconds each, read from /proc/<tid>/schedstat (nanoseconds on a CPU) for
the node's own threads only. The reference, measured in the same windows:
as many threads as workers doing nothing but wait in the kernel with the
workers' longest idle wait (build/bench/bench/idle_floor, from `make bench`).

    python bench/bench_idle.py [--workers 2] [--seconds 5] [--rounds 3]
"""

import argparse
import os
import pathlib
import subprocess
import time

from qzpyserver import NativeServer, _qzserver


def thread_cpu():
    """CPU seconds of each qz- thread of this process, by thread name."""
    out = {}
    task = f"/proc/{os.getpid()}/task"
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/comm") as f:
                name = f.read().strip()
            if not name.startswith("qz-"):
                continue
            with open(f"{task}/{t}/schedstat") as f:
                ns = int(f.read().split()[0])
            out[name] = out.get(name, 0) + ns / 1e9
        except FileNotFoundError:
            pass
    return out


def start(workers):
    pub, sk = _qzserver._mldsa87_generate()
    return NativeServer.start_real(
        bind_addr="127.0.0.1:0", served_domain="bench~idle", signing_key_expanded=sk, cert=b"", ca_pub=pub,
        cookie_secret=bytes(32), rcms_id=1, kdc_inbound_keys=[], kdc_domain=None, second_kdc_domain=None,
        workers=workers, routes=[("*", "*", "/", None, False)], dispatch=print, dispatch_stream=print,
        default_cors=None, group_cors={}, dep_fields=(None, False, 65536, None, None))


FLOOR = pathlib.Path(__file__).resolve().parent.parent / "build/bench/bench/idle_floor"
IDLE_WAIT_MS = 10  # the workers' longest idle wait


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    srv = start(a.workers)
    time.sleep(0.5)  # start-up lookups and spinning are over
    if not FLOOR.exists():
        print(f"reference {FLOOR} not built (make bench): node figures only")
    for r in range(a.rounds):
        floor = None
        if FLOOR.exists():
            floor = subprocess.Popen([str(FLOOR), str(a.workers), str(IDLE_WAIT_MS), str(a.seconds)],
                                     stdout=subprocess.PIPE, text=True)
        c0, w0 = thread_cpu(), time.perf_counter()
        time.sleep(a.seconds)
        c1, wall = thread_cpu(), time.perf_counter() - w0
        owner = c1.get("qz-owner", 0) - c0.get("qz-owner", 0)
        workers = sum(v - c0.get(k, 0) for k, v in c1.items() if k.startswith("qz-worker-"))
        total = owner + workers
        line = (f"round {r}: {100 * total / wall:.2f}% of one core over {wall:.2f} s "
                f"(owner {100 * owner / wall:.2f}%, {a.workers} workers {100 * workers / wall:.2f}%)")
        if floor:
            pct, per_wake = (float(x) for x in floor.communicate()[0].split())
            line += (f"; {a.workers} threads only waiting {IDLE_WAIT_MS} ms: {pct:.2f}% ({per_wake:.1f} us/wake); "
                     f"node/floor {100 * total / wall / pct:.2f}x")
        print(line)
    srv.stop()


if __name__ == "__main__":
    main()
