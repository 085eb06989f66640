# The two commands of the project: `make test` builds and runs every test,
# `make demo` builds the tool and runs the demonstration. Both first install
# what the machine lacks (.ci/install-deps), so they are the whole set-up of a
# fresh Debian machine. `make test` is the deterministic gate; `make soak`
# looks for new faults: the fuzzers for FUZZ_SECONDS each, the model test
# with MODEL_SEEDS seeds of MODEL_STEPS steps, and the full power-loss sweep
# on JOBS processes (SWEEP_FILTER: a part of it), side by side.
JOBS ?= $(shell nproc)
export JOBS
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               --log-level=WARNING
# The makefiles cmake writes need not say which directory they work in.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build build-sanitized test soak demo bench bench-callgrind install format-check format lint clean

all: build

deps:
	@.ci/install-deps

configure: deps
	@cmake -S . -B build $(CMAKE_FLAGS)

build: configure
	@cmake --build build -j $(JOBS)

# The same tree with AddressSanitizer and UndefinedBehaviorSanitizer.
build-sanitized: deps
	@cmake -S . -B build/sanitized $(CMAKE_FLAGS) -DVARSTORE_SANITIZE=ON
	@cmake --build build/sanitized -j $(JOBS)

# The two trees build side by side, each on JOBS processes: the stretches where
# one build runs on few cores (configuring, its last links) leave the others to
# the second one.
test:
	@$(MAKE) -j2 build build-sanitized
	@tests/run_ctest.sh build "plain build"
	@tests/run_ctest.sh build/sanitized "sanitized build"

FUZZ_SECONDS ?= 300
MODEL_SEEDS ?= 1000
MODEL_STEPS ?= 2000
SWEEP_FILTER ?= Sweep/*
soak: build build-sanitized
	@tests/fuzz/fuzz_for.sh build/sanitized $(FUZZ_SECONDS) & fuzz=$$!; \
	MODEL_SEEDS=$(MODEL_SEEDS) MODEL_STEPS=$(MODEL_STEPS) \
	  tests/run_ctest.sh build "model test, $(MODEL_SEEDS) seeds of $(MODEL_STEPS) steps" -R '^model\.' --timeout 7200 & model=$$!; \
	tests/power_loss/full_sweep.sh build '$(SWEEP_FILTER)'; sweep=$$?; \
	wait $$fuzz; fuzzed=$$?; wait $$model; modelled=$$?; \
	[ $$sweep -eq 0 ] && [ $$fuzzed -eq 0 ] && [ $$modelled -eq 0 ]

# The benchmarks against their floors (bench/), then the table of ratios.
bench: build
	build/bin/varstore_bench

# Instructions per call of GetVariable of the first variable, the driver
# against its checked floor, counted under callgrind (needs valgrind): the
# same figures on every run, whatever the machine's load.
bench-callgrind: build
	@bench/callgrind.sh build/bin/varstore_bench

# Only what the demonstration runs (the tool and the libraries it links), and
# the tool's man page and bash completion.
demo: configure
	@cmake --build build -j $(JOBS) --target varstore varstore_man
	@tools/demo.sh build/bin/varstore build/varstore-demo-map.svg
	@echo "(man page: man -l build/man/varstore.1; bash completion: source build/completion/varstore)"

# The tool, its man page and bash completion, and varstore.efi, under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

# The tree's style (.clang-format; `make test` checks it as style.format)
# and checks (.clang-tidy); `make format` reformats in place.
format-check: deps
	@.ci/format-check

format: deps
	@.ci/format-check --fix

lint: build
	@.ci/lint

clean:
	rm -rf build
