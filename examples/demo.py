"""Starts a two-worker node on a free loopback port, sends it a datagram of
another protocol, answers it through the legacy leg and stops the node."""

import secrets
import socket
import time

from qzpyserver import NativeServer, _native_version, devca


def main():
    print(f"qzpyserver native {_native_version()}")
    # A throwaway certificate authority and a node certificate signed by it.
    ident = devca.make_test_identity("demo~node")
    print(f"node identity: {ident!r}")
    srv = NativeServer.start_real(
        bind_addr="127.0.0.1:0", served_domain="demo~node", signing_key_expanded=ident.signing_key,
        cert=ident.cert, ca_pub=ident.ca_pub, cookie_secret=secrets.token_bytes(32), rcms_id=1,
        kdc_inbound_keys=[],
        kdc_domain=None, second_kdc_domain=None, workers=2,
        routes=[("*", "*", "/", None, False)], dispatch=print, dispatch_stream=print,
        default_cors=None, group_cors={}, dep_fields=(None, False, 65536, None, None))
    try:
        addr = srv.local_addr()
        host, port = addr.rsplit(":", 1)
        print(f"node listening on {addr} with 2 workers")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(5)
            client.sendto(b"hello, node", (host, int(port)))
            print(f"client {client.getsockname()[0]}:{client.getsockname()[1]} sent b'hello, node'")
            deadline = time.monotonic() + 5
            got = None
            while got is None and time.monotonic() < deadline:
                got = srv.poll_unhandled_datagram()
                if got is None:
                    time.sleep(0.001)
            if got is None:
                raise SystemExit("no datagram arrived")
            src, data, worker = got
            print(f"worker {worker} handed over {data!r} from {src}")
            srv.send_raw(worker, src, b"hello back: " + data)
            reply, frm = client.recvfrom(2048)
            print(f"client got {reply!r} from {frm[0]}:{frm[1]}")
        print(f"load metrics {srv.inbound_load_metrics()}")
    finally:
        srv.stop()
        print("node stopped")


if __name__ == "__main__":
    main()
