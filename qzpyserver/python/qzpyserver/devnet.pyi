import os
from typing import Any, Mapping, Optional, Union

from qzpyserver.client import Client

DNS_DOMAIN: str
DNS_NAME: str
DNS_APP: str
CLIENT_NAME: str
DEFAULT_NODES: dict[str, str]
SERVICE_NODES: dict[str, str]
TYPE1_NODE: str
RGATE_USERS: tuple[str, ...]
RCMS_ID: int
PLANNER_SUFFIX: str
KDC_DOMAIN: str
PLANNER_DOMAIN: str
LAYER_DOMAIN: str
LAYER_NAMES: tuple[str, ...]
RGATE_DOMAIN: str
SHIELD_DOMAIN: str
KDC_NAME: str
PLANNER_NAME: str
RGATE_NAME: str
SHIELD_NAME: str
LAYER_SCORES: dict[str, int]
LAYER_KEY_TYPES: dict[str, int]
APP_KEY_TYPE: int
ZONE_FILE: str
DEPLOYMENT_FILE: str
RGATE_DEPLOYMENT_FILE: str
KEYS_FILE: str
SCORES_FILE: str
STATE_ENV: str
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
def layer_plan(addrs: Mapping[str, str], key_ids: Mapping[str, tuple[int, int]]) -> dict[str, dict[str, Any]]: ...
def deployment_supported() -> bool: ...
def status(state: Union[str, os.PathLike[str]]) -> dict[str, Optional[Node]]: ...
def client(state: Union[str, os.PathLike[str]], **kw: Any) -> Client: ...
def up(state: Union[str, os.PathLike[str]], nodes: Optional[Mapping[str, str]] = ..., *, workers: int = ...,
       timeout: float = ..., cwd: Union[str, os.PathLike[str], None] = ...) -> dict[str, Node]: ...
def down(state: Union[str, os.PathLike[str]], *, grace: float = ...) -> dict[str, str]: ...
