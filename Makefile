# The two commands a newcomer needs: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
# The libFuzzer harnesses: clang with the sanitizers, in a build of their own.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# New inputs found by `make fuzz` go here, never into the tree's corpora.
FUZZ_SCRATCH ?= $(FUZZ_BUILD)/finds
FUZZ_CC    ?= clang-14
FUZZ_CXX   ?= clang++-14
JOBS       ?= $(shell nproc)
PYTHON     := /usr/bin/python3
# `make install`: where the files go (PREFIX=/usr puts the configuration in /etc/quillmoss),
# and a staging root for packages.
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all deps build asan run test unit unit-asan e2e bench install clean fuzz-build fuzz \
	fuzz-replay

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	mkdir -p var/logs
	$(BUILD)/quillmoss -f -c conf/quillmoss.xml -s conf/section.xml \
	  -l var/logs/quillmoss.log -a var/logs/access.log -e var/logs/extended.log \
	  -r var/logs/performance.log

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/unit/lsan.supp \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

e2e: build
	$(PYTHON) -m pytest -q tests/e2e

fuzz-build: deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQM_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_harnesses

# Every corpus file through every harness once, as plain programs: a regression fails here.
fuzz-replay: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) -R '^fuzz_replay_' --output-on-failure -j $(JOBS)

# Each harness for FUZZ_SECONDS from its corpus; crashes are written to $(FUZZ_SCRATCH)/<harness>/.
fuzz: fuzz-build
	@set -e; for src in tests/fuzz/*.cpp; do \
	  name=$$(basename $$src .cpp); \
	  mkdir -p $(FUZZ_SCRATCH)/$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_SCRATCH)/$$name/ $(FUZZ_SCRATCH)/$$name tests/fuzz/corpus/$$name; \
	done

test: unit unit-asan fuzz-replay e2e

bench: build
	bench/run

install:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quillmoss
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
