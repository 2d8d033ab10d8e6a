# Quick start: `make demo` and `make test` each do all set-up on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
FT_VENV := .venv-ft
FT_PY := $(FT_VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
BUILD := build/cpp
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps venv venv-ft cpp cpp-test wheel wheel-ft py-test py-test-ft test demo asan tsan bench clean

# The release build of the benchmarks, shared by `bench` and the load
# benches in mk/.
BENCH_CONFIGURE = $(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
  -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCH=ON -DQZ_BUILD_TESTS=OFF >/dev/null

# Extra targets of each area (fuzzing, benchmarks) live in mk/*.mk; an area
# may append targets to TEST_EXTRA to have `make test` run them.
TEST_EXTRA :=
-include mk/*.mk

all: cpp wheel

deps:
	@bash scripts/setup-deps.sh

venv: deps
	@bash scripts/setup-python.sh

# .venv-ft on a free-threaded CPython 3.13 that is built once into the
# dependency cache.
venv-ft: deps
	@bash scripts/setup-python-ft.sh

cpp: venv
	@$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) $(CMAKE_ARGS) >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

cpp-test: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# One abi3 wheel, installed into every test environment.
wheel: venv
	@rm -rf dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w dist .
	$(PY) -m pip install -q --force-reinstall --no-deps dist/qzpyserver-*.whl
	@if [ -x .venv312/bin/python ]; then .venv312/bin/python -m pip install -q --force-reinstall --no-deps dist/qzpyserver-*.whl; fi

py-test: wheel
	cd qzpyserver/tests && ../../$(PY) -m pytest -q
	@if [ -x .venv312/bin/python ]; then cd qzpyserver/tests && ../../.venv312/bin/python -m pytest -q; fi

# The free-threaded interpreter has no stable ABI: the same sources make a
# second wheel (cp313t) in their own build and dist directories.
wheel-ft: venv-ft
	@rm -rf dist-ft
	$(FT_PY) -m pip wheel -q --no-build-isolation --no-deps -C build-dir=build/wheel-ft -w dist-ft .
	$(FT_PY) -m pip install -q --force-reinstall --no-deps dist-ft/qzpyserver-*.whl

py-test-ft: wheel-ft
	cd qzpyserver/tests && ../../$(FT_PY) -m pytest -q

test: cpp-test py-test py-test-ft $(TEST_EXTRA)

demo: wheel
	$(PY) examples/demo.py

# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: venv
	@$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON >/dev/null
	@$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

# The threaded parts (cluster and owner, snapshot cell, endpoint, the app
# inside a cluster) under ThreadSanitizer.
TSAN_TESTS := qz_server_test qz_owner_test qz_snapshot_test qz_endpoint_test qz_app_cluster_test
tsan: venv
	@$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Debug -DQZ_TSAN=ON >/dev/null
	@$(CMAKE) --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do echo "tsan: $$t"; TSAN_OPTIONS=halt_on_error=1 build/tsan/qzfastserver/$$t --gtest_brief=1; done

# Benchmarks and their references (installed by scripts/setup-bench.sh);
# the wheel is installed for the Python benchmark scripts.
bench: wheel
	@bash scripts/setup-bench.sh
	@$(BENCH_CONFIGURE)
	@$(CMAKE) --build build/bench -j $(JOBS)

clean:
	rm -rf build dist dist-ft
