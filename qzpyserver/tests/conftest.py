import os
import time

import pytest

from qzpyserver import _qzserver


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
