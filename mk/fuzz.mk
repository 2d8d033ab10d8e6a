# libFuzzer targets, built with clang: the object library's
# (qzfastobjects/fuzz) and the server's parsers of what peers send before
# they are authenticated (qzfastserver/fuzz). `make fuzz` runs each target
# for FUZZ_SECONDS with a working corpus under build/fuzz/corpus; `make test`
# runs each briefly over its seeds.
#
# A target is named <library folder>/<name>: its binary is built in that
# folder of the build tree and its seeds are <library folder>/fuzz/seeds/<name>.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_TARGETS := qzfastobjects/msgpack_fuzz qzfastobjects/request_fuzz qzfastobjects/response_fuzz \
  qzfastobjects/url_fuzz qzfastobjects/container_fuzz \
  qzfastserver/cert_fuzz qzfastserver/first_contact_fuzz qzfastserver/init_demux_fuzz qzfastserver/null_hs_fuzz \
  qzfastserver/planner_answer_fuzz
# Longest input per target, 4096 unless named here: a signed certificate
# with its ML-DSA-87 key is about 7.3 KB.
FUZZ_MAX_LEN_cert_fuzz := 8192
# Each run as <target>:<max_len> for the loops below.
FUZZ_RUNS := $(foreach t,$(FUZZ_TARGETS),$(t):$(or $(FUZZ_MAX_LEN_$(notdir $(t))),4096))

.PHONY: fuzz fuzz-build fuzz-smoke

fuzz-build: venv
	@command -v clang++ >/dev/null || { echo "fuzz: clang++ missing: run scripts/setup-deps.sh" >&2; exit 1; }
	@$(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQZ_BUILD_FUZZ=ON -DQZ_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target $(notdir $(FUZZ_TARGETS))

fuzz: fuzz-build
	@set -e; for r in $(FUZZ_RUNS); do \
	  t=$${r%:*}; n=$${t##*/}; d=$${t%/*}; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$n; \
	  echo "fuzz: $$n for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$${r##*:} -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$n $$d/fuzz/seeds/$$n; \
	done

# The seeds are copied first: libFuzzer writes new inputs into its corpus.
fuzz-smoke: fuzz-build
	@set -e; for r in $(FUZZ_RUNS); do \
	  t=$${r%:*}; n=$${t##*/}; d=$${t%/*}; \
	  rm -rf $(FUZZ_BUILD)/smoke/$$n; mkdir -p $(FUZZ_BUILD)/smoke/$$n; \
	  cp $$d/fuzz/seeds/$$n/* $(FUZZ_BUILD)/smoke/$$n/; \
	  if $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_SMOKE_SECONDS) -max_len=$${r##*:} \
	       $(FUZZ_BUILD)/smoke/$$n >$(FUZZ_BUILD)/smoke/$$n.log 2>&1; then \
	    echo "fuzz-smoke: $$n ok ($$(grep -Eo '^#[0-9]+' $(FUZZ_BUILD)/smoke/$$n.log | tail -1 | tr -d '#') runs)"; \
	  else \
	    tail -40 $(FUZZ_BUILD)/smoke/$$n.log; echo "fuzz-smoke: $$n FAILED" >&2; exit 1; \
	  fi; \
	done

TEST_EXTRA += fuzz-smoke
