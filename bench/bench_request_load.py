"""Requests per second and latency of one worker running a Python handler.

Starts a one-worker NativeServer in this process with the handler under
test and runs the native load generator (request_load_bench) against it:
a few client sessions on their own 127.0.0.x addresses, each keeping many
request streams in flight. Handlers:

  ready  dispatch returns (1, (0, answer)): answered on the first poll;
  async  dispatch returns (0, cf): cf comes from run_coroutine_threadsafe
         on an asyncio loop thread, which runs an `async def` handler
         (after `--delay-ms` of asyncio.sleep when given) and completes cf;
  waiting  dispatch returns (0, cf) with a future that never completes:
         with --sessions 64 --inflight 64 the worker holds 4,096 waiting
         handlers, and the figure is its CPU share while they wait;
  waiting-req  the same with a request object whose _armed stays false.
  waiting-ring the same with a request object that takes the worker's
               wake-up (_set_waker), as the App's request objects do.

Figures: requests per second, latency p50/p99 (start to answer, on the
client), for async answers the time from the handler's completion (the
answer's command text carries its CLOCK_MONOTONIC stamp) to the answer
reaching the client, and the worker thread's CPU per request. With
--perf, a second pass samples the worker thread (perf record, cpu-clock,
DWARF call chains) and splits its CPU time per request into the native
bridge, the Python code the worker runs (dispatch and the future's
methods), router, app layer, transport, AEAD and the kernel (the thread's
system time from /proc is printed beside it). perf needs a module with symbols: the wheel
is stripped, so point PYTHONPATH at a package directory holding an
unstripped build of _qzserver (the same works for comparing two builds).

Usage: python bench/bench_request_load.py [--handler ready|async|both|waiting]
         [--sessions 4] [--inflight 32] [--seconds 5] [--delay-ms 0]
         [--repeat 1] [--perf] [--switch-interval S]
         [--driver build/bench/bench/request_load_bench]
  latency of one async request at a time: --handler async --sessions 1 --inflight 1 [--delay-ms 2]
  4,096 waiting handlers:                 --handler waiting --sessions 64 --inflight 64 --warmup 3
"""

import argparse
import asyncio
import collections
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from qzpyserver import NativeServer, devca
from qzpyserver.objects import Request, Response

SERVER_DOMAIN = "node~bench"
CLIENT_DOMAIN = "client~bench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAMP = b"0" * 19
ANSWER = Response("t:" + STAMP.decode(), payload=b"y" * 64).to_bytes()
assert ANSWER.count(STAMP) == 1
BEFORE, AFTER = ANSWER.split(STAMP)


def stamped():
    """The answer with the completion instant (CLOCK_MONOTONIC ns) as its text."""
    return BEFORE + b"%019d" % time.monotonic_ns() + AFTER


class Unarmed:
    """A request object that never takes part in the bridge step."""

    __slots__ = ("_armed",)

    def __init__(self):
        self._armed = False

    def fail_all(self, reason):
        pass  # told when the worker lets the request go


class Ringing(Unarmed):
    """A request object that takes the worker's wake-up and never uses it."""

    __slots__ = ("waker",)

    def _set_waker(self, fn):
        self.waker = fn


class Handlers:
    """The dispatch callables under test, and the asyncio loop thread."""

    def __init__(self, delay):
        self.delay = delay
        self.loop = asyncio.new_event_loop()
        self.loop_tid = None
        ready = threading.Event()

        def run():
            self.loop_tid = threading.get_native_id()
            asyncio.set_event_loop(self.loop)
            self.loop.call_soon(ready.set)
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, name="bench-loop", daemon=True)
        self.thread.start()
        ready.wait()

    READY = (1, (0, ANSWER))

    def ready(self, route, method, pattern, kwargs, data):
        return self.READY

    async def handle(self, data):
        if self.delay:
            await asyncio.sleep(self.delay)
        return (0, stamped())

    def async_(self, route, method, pattern, kwargs, data):
        return (0, asyncio.run_coroutine_threadsafe(self.handle(data), self.loop))

    def waiting(self, route, method, pattern, kwargs, data):
        return (0, concurrent.futures.Future())

    def waiting_req(self, route, method, pattern, kwargs, data):
        return (0, concurrent.futures.Future(), Unarmed())

    def waiting_ring(self, route, method, pattern, kwargs, data):
        return (0, concurrent.futures.Future(), Ringing())

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()


# ---- Threads and their CPU ----------------------------------------------------------------


def tid_named(name):
    task = f"/proc/{os.getpid()}/task"
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/comm") as f:
                if f.read().strip() == name:
                    return int(t)
        except FileNotFoundError:
            pass
    raise RuntimeError(f"no thread {name}")


def cpu_ns(tid):
    """Time the thread has spent on a CPU (schedstat, nanoseconds)."""
    with open(f"/proc/{os.getpid()}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def sleeps(tid):
    """How many times the thread went to sleep (voluntary context switches)."""
    with open(f"/proc/{os.getpid()}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def user_system_ticks(tid):
    """The thread's user and system time in clock ticks (/proc stat)."""
    with open(f"/proc/{os.getpid()}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


# ---- perf: the worker's CPU by layer --------------------------------------------------------

# First match walking a call chain from its leaf decides the sample's layer:
# a codec or libc call counts for the layer that made it.
LAYERS = [
    ("AEAD", re.compile(r"aes|gcm|ghash|chacha|poly1305|EVP_(En|De)crypt|EVP_Cipher|ossl_cipher|"
                        r"qz::DgEncryptor|qz::DgDecryptor|qz_data_aead|Aead|hp_mask|header_protection",
                        re.I)),
    ("Python code (dispatch, cf methods)", re.compile(r"^_PyEval_EvalFrameDefault")),
    ("bridge (native, with C API)", re.compile(r"^qzpy::")),
    ("router", re.compile(r"^qz::Router|^qz::PathPattern|^qz::.*cors|^qz::build_router")),
    ("app layer", re.compile(r"^qz::AppContext")),
    ("transport", re.compile(r"^ngtcp2_|^qz::QuicConnection|^qz::Endpoint|^qz::NodeIo|^qz::Node::|"
                             r"^qz::.*Session|^qz::.*SendBuffer")),
    ("worker loop", re.compile(r"worker_main|worker_thread")),
]


def perf_start(tid, path):
    return subprocess.Popen(
        ["perf", "record", "-q", "-e", "cpu-clock", "-F", "1000", "--call-graph", "dwarf,16384", "-t", str(tid),
         "-o", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def perf_split(path):
    """Samples per layer, and their number. Samples come at a fixed rate
    while the thread runs, so their counts split its CPU time; a sample
    taken in the kernel counts as kernel, whoever made the system call."""
    out = subprocess.run(["perf", "script", "-i", path, "-F", "period,ip,sym,dso"], capture_output=True, text=True,
                         check=False).stdout
    counts = collections.Counter()
    total = 0
    for block in out.split("\n\n"):
        lines = [l.strip() for l in block.strip().splitlines()]
        if not lines:
            continue
        try:
            int(lines[0].split()[0])
        except (ValueError, IndexError):
            continue
        total += 1
        layer = "unattributed"
        if len(lines) > 1 and lines[1].endswith("([kernel.kallsyms])"):
            layer = "kernel (socket I/O, sleeps, wake-ups)"
        for frame in lines[1:] if layer == "unattributed" else ():
            parts = frame.split(None, 1)
            sym = parts[1] if len(parts) > 1 else ""
            sym = re.sub(r" \(.*\)$", "", sym)
            sym = re.sub(r"\+0x[0-9a-f]+$", "", sym)
            hit = next((name for name, rx in LAYERS if rx.search(sym)), None)
            if hit:
                layer = hit
                break
        counts[layer] += 1
    return counts, total


# ---- One run --------------------------------------------------------------------------------


def run_once(args, kind, ids, driver, use_perf):
    handlers = Handlers(args.delay_ms / 1e3)
    server_id, id_dir = ids
    cert, sk, ca_pub = server_id
    dispatch = {"ready": handlers.ready, "async": handlers.async_, "waiting": handlers.waiting,
                "waiting-req": handlers.waiting_req, "waiting-ring": handlers.waiting_ring}[kind]
    srv = NativeServer.start_real(
        "127.0.0.1:0", SERVER_DOMAIN, sk, cert, ca_pub, bytes(32), 1, [], None, None, 1,
        [("*", "*", "/r", None, False)], dispatch, dispatch, None, {}, (None, False, 65536, None, None))
    try:
        worker = tid_named("qz-worker-0")
        cmd = [driver, f"--target={srv.local_addr()}", f"--domain={SERVER_DOMAIN}",
               f"--client-domain={CLIENT_DOMAIN}", f"--id-dir={id_dir}", f"--request={id_dir}/request",
               f"--sessions={args.sessions}", f"--inflight={args.inflight}", f"--seconds={args.seconds}",
               f"--warmup={args.warmup}", f"--timeout={args.seconds + args.warmup + 30}"]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        figures, failures = {}, []
        perf = None
        perf_path = os.path.join(id_dir, "perf.data")
        for line in proc.stdout:
            line = line.strip()
            if line == "measure-start":
                if use_perf:
                    perf = perf_start(worker, perf_path)
                w0, l0, p0 = cpu_ns(worker), cpu_ns(handlers.loop_tid), time.process_time_ns()
                us0 = user_system_ticks(worker)
                s0 = sleeps(worker)
                t0 = time.monotonic()
            elif line == "measure-end":
                w1, l1, p1 = cpu_ns(worker), cpu_ns(handlers.loop_tid), time.process_time_ns()
                us1 = user_system_ticks(worker)
                s1 = sleeps(worker)
                wall = time.monotonic() - t0
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait()
            elif line.startswith("failure"):
                failures.append(line)
            elif "=" in line:
                figures = dict(kv.split("=", 1) for kv in line.split())
        proc.wait()
    finally:
        srv.stop()
        handlers.close()
    if not figures:
        raise RuntimeError("the load generator printed no figures")
    n = int(figures["requests"])
    r = {
        "rps": float(figures["rps"]), "n": n, "failed": int(figures["failed"]),
        "p50": float(figures["p50_us"]), "p99": float(figures["p99_us"]),
        "answer_n": int(figures["answer_n"]), "answer_p50": float(figures["answer_p50_us"]),
        "answer_p99": float(figures["answer_p99_us"]),
        "client_cpu": float(figures["client_cpu"]),
        "worker_cpu": (w1 - w0) / 1e9 / wall, "worker_us": (w1 - w0) / 1e3 / max(n, 1),
        "loop_us": (l1 - l0) / 1e3 / max(n, 1), "process_cpu": (p1 - p0) / 1e9 / wall,
        "failures": failures, "sleeps": (s1 - s0) / wall,
    }
    if use_perf:
        counts, samples = perf_split(perf_path)
        r["split"] = counts
        r["samples"] = samples
        r["worker_ns"] = w1 - w0
        user, system = us1[0] - us0[0], us1[1] - us0[1]
        r["system_share"] = system / max(user + system, 1)
    return r


def show(kind, r, args):
    if kind.startswith("waiting"):
        print(f"{kind}: {args.sessions * args.inflight} requests sent to handlers that never complete "
              f"({r['n']} answered, {r['failed']} failed); worker CPU {r['worker_cpu'] * 100:5.1f}% of a core, "
              f"{r['sleeps']:.0f} sleeps/s")
        return
    print(f"{kind:5s}: {r['rps']:8.0f} req/s  latency p50 {r['p50']:7.0f} us  p99 {r['p99']:7.0f} us  "
          f"({args.sessions} sessions x {args.inflight} in flight, {r['failed']} failed)")
    print(f"       worker CPU {r['worker_cpu'] * 100:5.1f}% of a core = {r['worker_us']:6.1f} us/request;  "
          f"asyncio loop thread {r['loop_us']:5.1f} us/request;  process {r['process_cpu'] * 100:5.1f}%;  "
          f"client thread {r['client_cpu'] * 100:5.1f}% of a core")
    if r["answer_n"]:
        print(f"       handler completion -> answer at the client: p50 {r['answer_p50']:6.0f} us  "
              f"p99 {r['answer_p99']:6.0f} us")
    for f in r["failures"]:
        print("      ", f)


def show_split(kind, r):
    """The worker's CPU time split as its samples fall."""
    if not r["samples"]:
        print(f"{kind:5s}: perf recorded no samples (is perf_event_paranoid above 2?)")
        return
    n = max(r["n"], 1)
    total = r["worker_ns"]
    samples = r["samples"]
    print(f"{kind:5s}: worker CPU per request by layer ({n} requests, {total / 1e6:.0f} ms on CPU, {samples} samples; "
          f"system time by /proc: {r['system_share'] * 100:.0f}%):")
    rows = [(name, total * c / samples) for name, c in sorted(r["split"].items(), key=lambda kv: -kv[1])]
    for name, ns in rows:
        print(f"       {name:36s} {ns / 1e3 / n:7.2f} us  {ns * 100 / total:5.1f}%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--handler", default="both", choices=["ready", "async", "both", "waiting", "waiting-req",
                                                                   "waiting-ring"])
    ap.add_argument("--sessions", type=int, default=4)
    ap.add_argument("--inflight", type=int, default=32, help="streams in flight per session (cap: 64 per peer)")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--delay-ms", type=float, default=0.0, help="async handler: asyncio.sleep before answering")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--switch-interval", type=float, default=None,
                    help="sys.setswitchinterval for the run (GIL hand-over between worker and loop thread)")
    ap.add_argument("--perf", action="store_true", help="also split the worker's CPU by layer (perf record)")
    ap.add_argument("--driver", default=os.path.join(ROOT, "build/bench/bench/request_load_bench"))
    args = ap.parse_args()
    if not os.access(args.driver, os.X_OK):
        sys.exit(f"{args.driver}: not built (make bench)")
    if args.perf and not shutil.which("perf"):
        sys.exit("perf not found (Debian: linux-perf)")

    from qzpyserver import _qzserver
    print(f"module: {_qzserver.__file__}")
    if args.switch_interval is not None:
        sys.setswitchinterval(args.switch_interval)
    print(f"switch interval {sys.getswitchinterval() * 1e3:g} ms")
    server_id = devca.make_test_identity(SERVER_DOMAIN)
    client_id = devca.make_test_identity(CLIENT_DOMAIN)
    kinds = ["ready", "async"] if args.handler == "both" else [args.handler]
    with tempfile.TemporaryDirectory(prefix="qz-load-") as d:
        for name, data in (("cert", client_id.cert), ("key", client_id.signing_key), ("ca.pub", client_id.ca_pub),
                           ("request", Request(f"qz://{SERVER_DOMAIN}/r", payload=b"x" * 64).to_bytes())):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(d, "key"), 0o600)
        ids = (server_id, d)
        for _ in range(args.repeat):
            for kind in kinds:
                show(kind, run_once(args, kind, ids, args.driver, False), args)
        if args.perf:
            for kind in kinds:
                show_split(kind, run_once(args, kind, ids, args.driver, True))


if __name__ == "__main__":
    main()
