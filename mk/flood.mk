# The flood bench (bench/flood_bench.cc): a one-worker node pinned to one
# core, flooded from the other with ClientInits, replayed cookies, chunks of
# handshakes that never finish and 60 KB datagrams of another protocol,
# while honest clients keep connecting. Prints per flood the node's memory
# growth, the worker's CPU per flooding datagram and the share of honest
# handshakes that still complete. FLOOD_ARGS passes options, e.g.
# FLOOD_ARGS="--kinds=init,foreign --rate=10000".
FLOOD_ARGS ?=

.PHONY: flood

flood: venv
	@$(BENCH_CONFIGURE)
	@$(CMAKE) --build build/bench -j $(JOBS) --target flood_bench
	build/bench/bench/flood_bench $(FLOOD_ARGS)
