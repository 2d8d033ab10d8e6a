"""Cluster figures: CPU used by an idle two-worker node over 5 s, and the
legacy-leg datagram rate from a loopback sender through
poll_unhandled_datagram (against a plain Python UDP socket receiving the same
traffic in the same run)."""

import os
import socket
import threading
import time

from qzpyserver import NativeServer, _qzserver

TICK = os.sysconf("SC_CLK_TCK")


def qz_cpu_seconds():
    total = 0
    task = f"/proc/{os.getpid()}/task"
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/comm") as f:
                if not f.read().startswith("qz-"):
                    continue
            with open(f"{task}/{t}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except FileNotFoundError:
            pass
    return total / TICK


def start(workers=2):
    pub, sk = _qzserver._mldsa87_generate()
    return NativeServer.start_real(
        bind_addr="127.0.0.1:0", served_domain="bench~node", signing_key_expanded=sk, cert=b"", ca_pub=pub,
        cookie_secret=bytes(32), rcms_id=1, kdc_inbound_keys=[], kdc_domain=None, second_kdc_domain=None,
        workers=workers, routes=[("*", "*", "/", None, False)], dispatch=print, dispatch_stream=print,
        default_cors=None, group_cors={}, dep_fields=(None, False, 65536, None, None))


def blast(port, count, size, stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"x" * size
    sent = 0
    while sent < count and not stop.is_set():
        s.sendto(payload, ("127.0.0.1", port))
        sent += 1
    s.close()


def drain_rate(poll, port, count=200_000, size=64):
    stop = threading.Event()
    sender = threading.Thread(target=blast, args=(port, count, size, stop))
    got = 0
    t0 = time.perf_counter()
    sender.start()
    deadline = t0 + 20
    while time.perf_counter() < deadline:
        if poll() is None:
            if not sender.is_alive():
                # Give the last datagrams a moment to come through.
                idle_since = time.perf_counter()
                while poll() is None and time.perf_counter() - idle_since < 0.2:
                    pass
                else:
                    got += 1
                    continue
                break
            continue
        got += 1
    stop.set()
    sender.join()
    return got, got / (time.perf_counter() - t0)


def main():
    srv = start()
    time.sleep(0.2)
    c0, w0 = qz_cpu_seconds(), time.perf_counter()
    time.sleep(5)
    cpu, wall = qz_cpu_seconds() - c0, time.perf_counter() - w0
    print(f"idle two-worker node: {cpu:.3f} s CPU over {wall:.2f} s = {100 * cpu / wall:.2f}% of one core")

    port = int(srv.local_addr().rsplit(":", 1)[1])
    got, rate = drain_rate(srv.poll_unhandled_datagram, port)
    srv.stop()

    ref = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ref.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    ref.bind(("127.0.0.1", 0))
    ref.setblocking(False)

    def poll_ref():
        try:
            return ref.recvfrom(65535)
        except BlockingIOError:
            return None

    ref_got, ref_rate = drain_rate(poll_ref, ref.getsockname()[1])
    ref.close()
    print(f"legacy leg: {got} datagrams at {rate:,.0f}/s; plain Python socket: {ref_got} at {ref_rate:,.0f}/s; "
          f"ratio {rate / ref_rate:.2f}")


if __name__ == "__main__":
    main()
