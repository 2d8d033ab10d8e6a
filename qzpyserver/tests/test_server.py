import gc
import socket
import threading
from typing import NamedTuple

import pytest

from qzpyserver import NativeServer, PanicException, _native_version
from conftest import open_fds, thread_names, wait_for


def test_module_surface():
    assert _native_version() == "0.1.2"
    assert issubclass(PanicException, BaseException)
    assert not issubclass(PanicException, Exception)
    with pytest.raises(TypeError):
        NativeServer()
    assert NativeServer.start_real.__text_signature__.startswith("(bind_addr, served_domain,")
    assert NativeServer.send_raw.__text_signature__ == "($self, worker, dst, data)"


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
        assert wait_for(lambda: srv.get_kdc_key_by_id((1, 7))) == key_a
        assert wait_for(lambda: srv.get_kdc_key_by_id((252, 2**56 - 1))) == key_b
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


def test_methods_during_stop_see_the_exclusive_borrow(server_args):
    srv = NativeServer.start_real(**server_args)
    errors, done = [], threading.Event()

    def hammer():
        while not done.is_set():
            try:
                srv.local_addr()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=hammer)
    t.start()
    srv.stop()
    done.set()
    t.join()
    # Whether the hammer hit the window is up to the scheduler; what it saw
    # must be the borrow error and nothing else.
    assert set(errors) <= {"Already mutably borrowed"}
