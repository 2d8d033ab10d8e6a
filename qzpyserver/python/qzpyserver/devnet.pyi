import os
from typing import Any, Mapping, Optional, Union

from qzpyserver.client import Client

DNS_DOMAIN: str
DNS_NAME: str
DNS_APP: str
CLIENT_NAME: str
DEFAULT_NODES: dict[str, str]
ZONE_FILE: str
DEPLOYMENT_FILE: str
CERT_DAYS: int
NODE_GRACE: float

class DevnetError(RuntimeError): ...

class Node:
    name: str
    domain: str
    addr: str
    pid: int
    app: str
    def __init__(self, name: str, domain: str, addr: str, pid: int, app: str) -> None: ...

def node_domain(name: str) -> str: ...
def deployment_supported() -> bool: ...
def status(state: Union[str, os.PathLike[str]]) -> dict[str, Optional[Node]]: ...
def client(state: Union[str, os.PathLike[str]], **kw: Any) -> Client: ...
def up(state: Union[str, os.PathLike[str]], nodes: Optional[Mapping[str, str]] = ..., *, workers: int = ...,
       timeout: float = ..., cwd: Union[str, os.PathLike[str], None] = ...) -> dict[str, Node]: ...
def down(state: Union[str, os.PathLike[str]], *, grace: float = ...) -> dict[str, str]: ...
