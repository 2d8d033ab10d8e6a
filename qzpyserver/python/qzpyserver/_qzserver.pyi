"""Type stubs of the native module (the public classes; private helpers
of the objects and CA modules are typed loosely)."""

from collections.abc import Callable, Mapping, Sequence
from typing import Any

KeyId = tuple[int, int]
CorsSpec = tuple[
    Sequence[str] | None,  # client domains (None: every client)
    Sequence[str] | None,  # methods
    Sequence[str],  # client types
    Sequence[str],  # object types
    Sequence[str] | None,  # transports
    Sequence[str] | None,  # object-type bypass domains
    Sequence[str] | None,  # client-type bypass domains
]
RouteSpec = tuple[str, str, str, CorsSpec | None, bool]
DepFields = tuple[
    Sequence[tuple[str, int]] | None,  # encryption-type policy entries
    bool,  # fetch inbound keys by keyId from the KDC
    int,  # iter_payload_chunk_size (> 0)
    Sequence[str] | None,  # type-2 peer domain patterns
    str | None,  # custom DNS domain
]
KeyBytes = bytes | bytearray | Sequence[int]

class PanicException(BaseException):
    """A native fault reached the Python boundary."""

def _native_version() -> str: ...
def _native_fault_selftest() -> None: ...
def set_deployment(*, core_dns_domain: str | None = ..., core_dns_addr: str | None = ...,
                   allow_loopback: bool | None = ..., allow_unspecified: bool | None = ...,
                   deny_private: bool | None = ..., deny_link_local: bool | None = ...,
                   planner_suffix: str | None = ..., rgate_domain: str | None = ...,
                   origin_shield_domain: str | None = ..., use_planner: bool | None = ...,
                   use_rgate: bool | None = ...) -> None: ...
def deployment() -> dict[str, Any]: ...

class NativeServer:
    @classmethod
    def start_real(
        cls,
        bind_addr: str,
        served_domain: str,
        signing_key_expanded: bytes,
        cert: bytes,
        ca_pub: bytes,
        cookie_secret: KeyBytes,
        rcms_id: int,
        kdc_inbound_keys: Sequence[tuple[KeyId, KeyBytes]],
        kdc_domain: str | None,
        second_kdc_domain: str | None,
        workers: int,
        routes: Sequence[RouteSpec],
        dispatch: Callable[..., Any],
        dispatch_stream: Callable[..., Any],
        default_cors: CorsSpec | None,
        group_cors: Mapping[str, CorsSpec],
        dep_fields: DepFields,
    ) -> NativeServer: ...
    def local_addr(self) -> str: ...
    def test_ca_pub(self) -> bytes: ...
    def poll_event(self) -> tuple[int, str | None, str | None, str | None, int | None] | None: ...
    def poll_unhandled_datagram(self) -> tuple[str, bytes, int] | None: ...
    def send_raw(self, worker: int, dst: str, data: bytes) -> None: ...
    def insert_layer_kdc_key(self, key_id: KeyId, key: KeyBytes) -> None: ...
    def add_session_key(self, key_id: KeyId, domain: str | None, key: KeyBytes, enctype: int | None) -> None: ...
    def set_domain_enctype(self, domain: str, enctype: int) -> None: ...
    def delete_session_key_by_domain(self, domain: str) -> None: ...
    def kdc_domain(self) -> str | None: ...
    def second_kdc_domain(self) -> str | None: ...
    def get_kdc_key_by_id(self, key_id: KeyId) -> bytes | None: ...
    def get_kdc_key_by_domain(self, domain: str) -> bytes | None: ...
    def inbound_load_metrics(self) -> tuple[int, int]: ...
    def stop(self) -> None: ...

class NativeClient:
    """A client node bound to the thread that created it."""

    @classmethod
    def new_real(
        cls,
        served_domain: str,
        signing_key_expanded: bytes,
        cert: bytes,
        ca_pub: bytes,
        cookie_secret: KeyBytes,
        rate_seed: int,
        custom_dns_domain: str | None = None,
    ) -> NativeClient: ...
    def local_addr(self) -> str: ...
    def request(self, server_addr: str, server_domain: str, req_bytes: bytes, timeout_s: float) -> bytes: ...
    def request_to_qz(self, server_addr: str, server_domain: str, req_bytes: bytes, timeout_s: float) -> bytes: ...
    def resolve(self, domain: str, timeout_s: float) -> str: ...
    def set_dns(self, core_dns_domain: str, dns_addr: str) -> None: ...

def _mldsa87_generate(seed: bytes | None = None) -> tuple[bytes, bytes]: ...
def _mldsa87_sign(secret_key: bytes, message: bytes) -> bytes: ...
def _mldsa87_verify(public_key: bytes, message: bytes, signature: bytes) -> bool: ...
def __getattr__(name: str) -> Any: ...
