# The session scale bench (bench/session_scale_bench.cc): many established,
# quiet sessions to a one-worker node in a child process, each kept alive
# every 20 s; prints the node's memory per session, projected to 100,000,
# and the worker's CPU to keep them. SCALE_ARGS passes options, e.g.
# SCALE_ARGS="--sessions=100000 --keep-seconds=60" or "--count-allocs=1".
SCALE_ARGS ?=

.PHONY: scale

scale: venv
	@$(BENCH_CONFIGURE)
	@$(CMAKE) --build build/bench -j $(JOBS) --target session_scale_bench
	build/bench/bench/session_scale_bench $(SCALE_ARGS)
