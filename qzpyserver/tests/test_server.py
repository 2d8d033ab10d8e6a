import gc
import os
import socket
import subprocess
import sys
import sysconfig
import threading
import time
from typing import NamedTuple

import pytest

from qzpyserver import NativeServer, PanicException, _native_version
from conftest import open_fds, running, thread_names, wait_for


def test_module_surface():
    assert _native_version() == "0.1.2"
    assert issubclass(PanicException, BaseException)
    assert not issubclass(PanicException, Exception)
    with pytest.raises(TypeError):
        NativeServer()
    assert NativeServer.start_real.__text_signature__.startswith("(bind_addr, served_domain,")
    assert NativeServer.send_raw.__text_signature__ == "($self, worker, dst, data)"


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="the interpreter has a GIL")
def test_import_keeps_the_gil_disabled():
    # A fresh interpreter, without PYTHON_GIL: the module must not switch the
    # GIL back on (that would also warn, and -W error makes the warning fail).
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = ("import sys; before = sys._is_gil_enabled(); import qzpyserver, qzpyserver._qzserver; "
            "print(before, sys._is_gil_enabled())")
    r = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "False"]


def test_native_fault_stops_at_the_boundary():
    from qzpyserver import _qzserver

    with pytest.raises(PanicException, match=r"^uncaught panic at ffi boundary$"):
        _qzserver._native_fault_selftest()
    # An ordinary handler does not swallow it.
    try:
        try:
            _qzserver._native_fault_selftest()
        except Exception:
            pytest.fail("PanicException must not be an Exception")
    except PanicException:
        pass


def _qz_threads():
    return sorted(n for n in thread_names() if n.startswith("qz-"))


# (changes to the valid arguments, exception, exact message)
START_ERRORS = [
    ({"workers": 0, "routes": []}, RuntimeError, "workers must be >= 1"),
    ({"signing_key_expanded": bytes(4895), "workers": 0},
     RuntimeError, "load real signing key (expected 4896B expanded): Malformed"),
    ({"signing_key_expanded": bytes(4896)},
     RuntimeError, "load real signing key (expected 4896B expanded): Malformed"),
    ({"bind_addr": "localhost:80"}, RuntimeError, "bad bind_addr 'localhost:80': invalid socket address syntax"),
    ({"bind_addr": "127.0.0.1:65536"}, RuntimeError, "bad bind_addr '127.0.0.1:65536': invalid socket address syntax"),
    ({"dep_fields": (None, False, 0, None, None), "routes": []},
     RuntimeError, "iter_payload_chunk_size must be > 0"),
    ({"routes": []}, RuntimeError, "at least one route is required"),
    ({"bind_addr": b"127.0.0.1:0"}, TypeError, None),
    ({"signing_key_expanded": bytearray(4896)}, TypeError, None),
    ({"cookie_secret": bytes(31)}, ValueError, None),
    ({"cookie_secret": "x" * 32}, TypeError, None),
    ({"rcms_id": 2**31}, OverflowError, None),
    ({"workers": -1}, OverflowError, None),
    ({"kdc_inbound_keys": "abc"}, TypeError, None),
    ({"kdc_inbound_keys": [((1, 2), bytes(31))]}, ValueError, None),
    ({"routes": [("*", "*", "/", None)]}, ValueError, None),
    ({"routes": [("*", "*", "/", None, 1)]}, TypeError, None),
    ({"dep_fields": (None, False, 1, None)}, ValueError, None),
    ({"group_cors": []}, TypeError, None),
]


@pytest.mark.parametrize("changes,exc,message", START_ERRORS)
def test_start_real_errors_leave_nothing_behind(server_args, changes, exc, message):
    before_threads, before_fds = _qz_threads(), open_fds()
    with pytest.raises(exc) as info:
        NativeServer.start_real(**{**server_args, **changes})
    if message is not None:
        assert str(info.value) == message
    elif exc is TypeError:
        assert str(info.value).startswith("argument '")
    assert _qz_threads() == before_threads
    assert open_fds() == before_fds


def test_group_cors_changed_while_it_is_read(server_args):
    groups = {}

    class Domains(list):
        def __iter__(self):  # runs while start_real converts the policy
            groups.clear()
            return super().__iter__()

    groups["g"] = (Domains(["a~b"]), None, [], [], None, None, None)
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        NativeServer.start_real(**{**server_args, "group_cors": groups})
    assert _qz_threads() == []


def test_start_fails_cleanly_when_port_is_taken(server_args):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("127.0.0.1", 0))
    port = blocker.getsockname()[1]
    before_fds = open_fds()
    try:
        with pytest.raises(RuntimeError, match=r"^start QzRawServer: .*\(os error 98\)$"):
            NativeServer.start_real(**{**server_args, "bind_addr": f"127.0.0.1:{port}"})
        assert _qz_threads() == []
        assert open_fds() == before_fds
    finally:
        blocker.close()


def test_failed_starts_leave_the_callables_reference_counts_alone(server_args):
    dispatch, dispatch_stream = server_args["dispatch"], server_args["dispatch_stream"]
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("127.0.0.1", 0))
    args = {**server_args, "bind_addr": f"127.0.0.1:{blocker.getsockname()[1]}"}
    try:
        before = sys.getrefcount(dispatch), sys.getrefcount(dispatch_stream)
        for _ in range(1000):
            with pytest.raises(RuntimeError, match=r"^start QzRawServer: "):
                NativeServer.start_real(**args)
        assert (sys.getrefcount(dispatch), sys.getrefcount(dispatch_stream)) == before
    finally:
        blocker.close()


def test_threads_are_named_and_joined(server_args):
    srv = NativeServer.start_real(**{**server_args, "workers": 3})
    assert _qz_threads() == ["qz-owner", "qz-worker-0", "qz-worker-1", "qz-worker-2"]
    srv.stop()
    assert _qz_threads() == []


def test_dropping_last_reference_stops_the_cluster(server_args):
    srv = NativeServer.start_real(**server_args)
    assert len(_qz_threads()) == 3
    del srv
    gc.collect()
    assert _qz_threads() == []


def _roundtrip(srv, family, host):
    port = int(srv.local_addr().rsplit(":", 1)[1])
    clients = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(8)]
    try:
        seen_workers = set()
        for i, c in enumerate(clients):
            c.settimeout(5)
            payload = b"legacy-%d" % i
            c.sendto(payload, (host, port))
            src, data, worker = wait_for(srv.poll_unhandled_datagram)
            assert data == payload
            assert worker in (0, 1)
            assert int(src.rsplit(":", 1)[1]) == c.getsockname()[1]
            seen_workers.add(worker)
            srv.send_raw(worker, src, b"re:" + data)
            reply, frm = c.recvfrom(1024)
            assert reply == b"re:" + payload
            assert frm[1] == port  # the answer leaves from the server's own port
        return seen_workers
    finally:
        for c in clients:
            c.close()


def test_legacy_roundtrip_ipv4(server_args):
    srv = NativeServer.start_real(**server_args)
    try:
        assert srv.local_addr().startswith("127.0.0.1:")
        assert srv.local_addr() != "127.0.0.1:0"
        assert srv.poll_unhandled_datagram() is None
        assert srv.poll_event() is None
        _roundtrip(srv, socket.AF_INET, "127.0.0.1")
    finally:
        srv.stop()


def test_legacy_roundtrip_ipv6(server_args):
    srv = NativeServer.start_real(**{**server_args, "bind_addr": "[::1]:0"})
    try:
        assert srv.local_addr().startswith("[::1]:")
        _roundtrip(srv, socket.AF_INET6, "::1")
    finally:
        srv.stop()


def test_send_raw_errors(server_args):
    srv = NativeServer.start_real(**server_args)
    try:
        with pytest.raises(RuntimeError, match=r"^send_raw: worker index out of range$"):
            srv.send_raw(2, "127.0.0.1:9", b"x")
        with pytest.raises(RuntimeError) as info:
            srv.send_raw(0, "nowhere", b"x")
        assert str(info.value) == "bad dst 'nowhere': invalid socket address syntax"
        with pytest.raises(TypeError):
            srv.send_raw(0, "127.0.0.1:9", bytearray(b"x"))
    finally:
        srv.stop()


def test_key_management_reaches_the_snapshot(server_args):
    srv = NativeServer.start_real(**server_args)
    try:
        key_a, key_b = bytes(range(32)), bytes(range(1, 33))
        srv.add_session_key((1, 7), "peer~x", key_a, 2)
        srv.insert_layer_kdc_key((252, 2**56 - 1), list(key_b))
        srv.insert_layer_kdc_key((3, 3), bytearray(key_b))
        assert wait_for(lambda: srv.get_kdc_key_by_id((1, 7))) == key_a
        assert wait_for(lambda: srv.get_kdc_key_by_id((252, 2**56 - 1))) == key_b
        assert wait_for(lambda: srv.get_kdc_key_by_id((3, 3))) == key_b
        assert srv.get_kdc_key_by_domain("peer~x") == key_a
        assert srv.get_kdc_key_by_id((1, 8)) is None

        srv.delete_session_key_by_domain("peer~x")
        wait_for(lambda: True if srv.get_kdc_key_by_domain("peer~x") is None else None)
        assert srv.get_kdc_key_by_domain("peer~x") is None
        assert srv.get_kdc_key_by_id((1, 7)) is None
        assert srv.get_kdc_key_by_id((252, 2**56 - 1)) == key_b

        with pytest.raises(ValueError, match=r"^KDC key must be 32 bytes, got 33$"):
            srv.insert_layer_kdc_key((1, 1), bytes(33))
        with pytest.raises(TypeError):
            srv.insert_layer_kdc_key((1, 1), "k" * 32)
        assert srv.kdc_domain() == "kdc~test"
        assert srv.second_kdc_domain() == "kdc2~test"
    finally:
        srv.stop()


class Raises(NamedTuple):
    exc: type
    text: str


AS_BEFORE = object()  # the value the method returned before stop()

# (method, arguments, result or Raises) on a stopped server.
AFTER_STOP = [
    ("stop", (), None),
    ("poll_event", (), None),
    ("poll_unhandled_datagram", (), None),
    ("get_kdc_key_by_id", ((1, 1),), None),
    ("get_kdc_key_by_domain", ("x",), None),
    ("inbound_load_metrics", (), (0, 0)),
    ("kdc_domain", (), None),
    ("second_kdc_domain", (), None),
    ("add_session_key", ((1, 1), "d", bytes(32), None), None),
    # The key length is checked before the server's state.
    ("add_session_key", ((1, 1), "d", bytes(31), None), Raises(ValueError, "KDC key must be 32 bytes, got 31")),
    ("insert_layer_kdc_key", ((1, 1), bytes(32)), None),
    ("insert_layer_kdc_key", ((1, 1), bytes(31)), Raises(ValueError, "KDC key must be 32 bytes, got 31")),
    ("set_domain_enctype", ("d", 1), None),
    ("delete_session_key_by_domain", ("d",), None),
    ("send_raw", (0, "127.0.0.1:9", b"x"), Raises(RuntimeError, "server stopped")),
    ("local_addr", (), AS_BEFORE),
    ("test_ca_pub", (), AS_BEFORE),
]


@pytest.mark.parametrize("method,args,expected", AFTER_STOP,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(AFTER_STOP)])
def test_after_stop(server_args, method, args, expected):
    srv = NativeServer.start_real(**server_args)
    before = {"local_addr": srv.local_addr(), "test_ca_pub": srv.test_ca_pub()}
    assert srv.stop() is None
    call = getattr(srv, method)
    if isinstance(expected, Raises):
        with pytest.raises(expected.exc) as info:
            call(*args)
        assert str(info.value) == expected.text
    else:
        assert call(*args) == (before[method] if expected is AS_BEFORE else expected)


def test_load_metrics(server_args):
    srv = NativeServer.start_real(**{**server_args, "workers": 3})
    try:
        assert srv.inbound_load_metrics() == (0, 3_000_000)
    finally:
        srv.stop()


def _stop(srv):
    """stop(), retried while another thread's call holds a shared borrow:
    "Already borrowed" is then stop()'s answer."""
    deadline = time.monotonic() + 30
    while True:
        try:
            return srv.stop()
        except RuntimeError as e:
            if str(e) != "Already borrowed" or time.monotonic() > deadline:
                raise


def test_methods_during_stop_see_the_exclusive_borrow(server_args):
    srv = NativeServer.start_real(**server_args)
    errors = []

    def hammer(done):
        while not done.is_set():
            try:
                srv.local_addr()
            except RuntimeError as e:
                errors.append(str(e))

    try:
        with running(hammer):
            assert _stop(srv) is None
    finally:
        srv.stop()
    # Whether the hammer hit the window is up to the scheduler; what it saw
    # must be the borrow error and nothing else.
    assert set(errors) <= {"Already mutably borrowed"}


def test_concurrent_polls_metrics_and_stops(server_args):
    """Python threads drain datagrams, poll events and read metrics while
    others stop the server: every datagram is delivered once and intact, every
    answer is one the borrow rule allows, and a stopped server stays stopped."""
    srv = NativeServer.start_real(**server_args)
    port = int(srv.local_addr().rsplit(":", 1)[1])
    sent = [b"dgram-%04d" % i for i in range(200)]
    got, bad, saw_stop = [], [], set()

    def poller(done):
        me = threading.get_ident()
        while not done.is_set():
            try:
                d = srv.poll_unhandled_datagram()
                if d is not None:
                    src, data, worker = d
                    got.append(data)
                    if worker not in (0, 1) or not src.startswith("127.0.0.1:"):
                        bad.append(("datagram", d))
                ev = srv.poll_event()
                if ev is not None and (len(ev) != 5 or ev[0] not in (0, 1)):
                    bad.append(("event", ev))
                m = srv.inbound_load_metrics()
                if m == (0, 0):
                    saw_stop.add(me)
                elif me in saw_stop or m[1] != 2_000_000 or not 0 <= m[0] <= m[1]:
                    bad.append(("metrics", m))
            except RuntimeError as e:
                if str(e) != "Already mutably borrowed":
                    bad.append(("error", repr(e)))
            except BaseException as e:  # a PanicException included
                bad.append(("error", repr(e)))

    stops = []

    def stopper(done):
        try:
            stops.append(_stop(srv))
        except BaseException as e:
            stops.append(repr(e))

    pollers = [poller] * 3
    try:
        with running(*pollers):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
                for p in sent:
                    c.sendto(p, ("127.0.0.1", port))
            assert wait_for(lambda: True if len(got) >= len(sent) else None, timeout=20), len(got)
            with running(*[stopper] * 3):
                pass  # three threads stop at once; leaving the block joins them
            assert wait_for(lambda: True if len(saw_stop) == len(pollers) else None, timeout=20)
    finally:
        srv.stop()
    assert stops == [None] * 3
    assert bad == []
    assert sorted(got) == sent
    assert _qz_threads() == []
