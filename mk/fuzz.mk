# libFuzzer targets of the object library (qzfastobjects/fuzz), built with
# clang. `make fuzz` runs each target for FUZZ_SECONDS with a working corpus
# under build/fuzz/corpus; `make test` runs each briefly over its seeds.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_TARGETS := msgpack_fuzz request_fuzz response_fuzz url_fuzz container_fuzz
FUZZ_SEEDS := qzfastobjects/fuzz/seeds

.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build: venv
	@command -v clang++ >/dev/null || { echo "fuzz: clang++ missing: run scripts/setup-deps.sh" >&2; exit 1; }
	@$(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQZ_BUILD_FUZZ=ON -DQZ_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/qzfastobjects/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$t $(FUZZ_SEEDS)/$$t; \
	done

# The seeds are copied first: libFuzzer writes new inputs into its corpus.
fuzz-smoke: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_BUILD)/smoke/$$t; mkdir -p $(FUZZ_BUILD)/smoke/$$t; \
	  cp $(FUZZ_SEEDS)/$$t/* $(FUZZ_BUILD)/smoke/$$t/; \
	  if $(FUZZ_BUILD)/qzfastobjects/$$t -max_total_time=$(FUZZ_SMOKE_SECONDS) -max_len=4096 \
	       $(FUZZ_BUILD)/smoke/$$t >$(FUZZ_BUILD)/smoke/$$t.log 2>&1; then \
	    echo "fuzz-smoke: $$t ok ($$(grep -Eo '^#[0-9]+' $(FUZZ_BUILD)/smoke/$$t.log | tail -1 | tr -d '#') runs)"; \
	  else \
	    tail -40 $(FUZZ_BUILD)/smoke/$$t.log; echo "fuzz-smoke: $$t FAILED" >&2; exit 1; \
	  fi; \
	done

TEST_EXTRA += fuzz-smoke
