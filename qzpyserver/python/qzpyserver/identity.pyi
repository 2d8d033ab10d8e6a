import os
from typing import Union

from qzpyserver.devca import Identity

def load_identity(prefix: Union[str, os.PathLike[str]], ca: Union[str, os.PathLike[str]]) -> Identity: ...
def identity_domain(identity: Identity) -> str: ...
