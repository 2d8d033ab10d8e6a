# Quick start: `make demo` and `make test` each do all set-up on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
BUILD := build/cpp
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps venv cpp cpp-test wheel py-test test demo asan bench clean

# Extra targets of each area (fuzzing, benchmarks) live in mk/*.mk; an area
# may append targets to TEST_EXTRA to have `make test` run them.
TEST_EXTRA :=
-include mk/*.mk

all: cpp wheel

deps:
	@bash scripts/setup-deps.sh

venv: deps
	@bash scripts/setup-python.sh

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

test: cpp-test py-test $(TEST_EXTRA)

demo: wheel
	$(PY) examples/demo.py

# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: venv
	@$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON >/dev/null
	@$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

# Benchmarks and their references (installed by scripts/setup-bench.sh);
# the wheel is installed for the Python benchmark scripts.
bench: wheel
	@bash scripts/setup-bench.sh
	@$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCH=ON -DQZ_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build build/bench -j $(JOBS)

clean:
	rm -rf build dist
