import os
import threading
import time
from contextlib import contextmanager

import pytest

from qzpyserver import _qzserver


@pytest.fixture(scope="session", autouse=True)
def loopback_deployment():
    """Tests reach nothing beyond loopback: the public network's DNS node is
    replaced by a silent loopback port for every node the tests start."""
    _qzserver.set_deployment(core_dns_addr="127.0.0.1:9")


@pytest.fixture(scope="session")
def node_key():
    """A fresh ML-DSA-87 key pair: (public key, expanded secret key)."""
    return _qzserver._mldsa87_generate()


@pytest.fixture
def server_args(node_key):
    pub, sk = node_key
    return dict(
        bind_addr="127.0.0.1:0",
        served_domain="node~test",
        signing_key_expanded=sk,
        cert=b"not checked at start",
        ca_pub=pub,
        cookie_secret=bytes(32),
        rcms_id=1,
        kdc_inbound_keys=[],
        kdc_domain="kdc~test",
        second_kdc_domain="kdc2~test",
        workers=2,
        routes=[("*", "*", "/", None, False)],
        dispatch=lambda *a: None,
        dispatch_stream=lambda *a: None,
        default_cors=None,
        group_cors={},
        dep_fields=(None, False, 65536, None, None),
    )


def wait_for(fn, timeout=5.0):
    """Polls fn until it returns something other than None (bounded wait)."""
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v is not None or time.monotonic() > deadline:
            return v
        time.sleep(0.002)


def thread_names():
    task = f"/proc/{os.getpid()}/task"
    names = []
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


def open_fds():
    return len(os.listdir(f"/proc/{os.getpid()}/fd"))


@contextmanager
def running(*targets, join_timeout=60.0):
    """Runs each target(done) on its own daemon thread for the block; done is
    a threading.Event the targets watch. The threads are told to stop and
    joined even when the block fails, so a failure never leaves one running;
    a thread that outlives the join fails the test instead of hanging it."""
    done = threading.Event()
    threads = [threading.Thread(target=t, args=(done,), daemon=True) for t in targets]
    try:
        for t in threads:
            t.start()
        yield done
    finally:
        done.set()
        for t in threads:
            if t.ident is not None:
                t.join(join_timeout)
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"threads still running: {stuck}"
