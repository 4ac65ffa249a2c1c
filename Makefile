# User-facing entry points. Every target installs what is missing first.
JOBS ?= 2
CONFIG ?= config/default.yaml
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 600
BENCH_SECONDS ?= 10

# Let ccache reuse objects across clones in other directories (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test bench bench-chat fuzz deps build-release build-test format clean

deps:
	@bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target tollgard

run: build-release
	$(RELEASE_DIR)/tollgard --config $(CONFIG)

build-test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DTOLLGARD_SANITIZE=ON -DTOLLGARD_WERROR=ON -DTOLLGARD_BENCH=OFF
	cmake --build $(TEST_DIR) -j$(JOBS)

test: build-test
	bash scripts/install-interop.sh
	cd $(TEST_DIR) && ctest -j$(JOBS) --output-on-failure

bench: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target tollgard_bench
	$(RELEASE_DIR)/tollgard_bench

# Chat flows through the gateway beside nginx proxy_pass (bench/load/README.md).
bench-chat: deps
	bash bench/load/chat_run.sh $(BENCH_SECONDS)

fuzz: deps
	CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLGARD_FUZZ=ON -DTOLLGARD_TESTS=OFF -DTOLLGARD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
