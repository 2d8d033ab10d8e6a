from qzpyserver.app import App
from qzpyserver.relay_nodes import KeyedApp

node_a: KeyedApp
node_b: App
node_c: KeyedApp

def layer() -> App: ...
def rgate() -> App: ...
def shield() -> App: ...
