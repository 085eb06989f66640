# The two commands of the project: `make test` builds and runs every test,
# `make demo` builds everything and runs the demonstration.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build build-sanitized test demo bench clean

all: build

build:
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# The same tree with AddressSanitizer and UndefinedBehaviorSanitizer.
build-sanitized:
	cmake -S . -B build/sanitized $(CMAKE_FLAGS) -DVARSTORE_SANITIZE=ON
	cmake --build build/sanitized -j $(JOBS)

test: build build-sanitized
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build/sanitized --output-on-failure -j $(JOBS)

# The benchmarks against their floors (bench/), then the table of ratios.
bench: build
	build/bin/varstore_bench

demo: build
	tools/demo.sh build/bin/varstore build/varstore-demo-map.svg

clean:
	rm -rf build
