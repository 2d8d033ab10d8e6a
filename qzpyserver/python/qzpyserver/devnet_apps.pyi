from qzpyserver.app import App

node_a: App
node_b: App
