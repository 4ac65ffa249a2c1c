# User-facing entry points. Every target installs what is missing first.
JOBS ?= 2
CONFIG ?= config/default.yaml
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
PACKAGE_DIR := build/package
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 600
BENCH_SECONDS ?= 10
SOAK_SECONDS ?= 1800
SOAK_WARM_UP ?= 60
SOAK_SAMPLE_SECONDS ?= 60
SOAK_RATE ?= 25

# Let ccache reuse objects across clones in other directories (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test test-tsan soak bench bench-chat fuzz deps build-release build-test build-tsan format format-check tidy clean install package check-package

deps:
	@bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target tollgard

run: build-release
	$(RELEASE_DIR)/tollgard --config $(CONFIG)

# The Release binary to $(PREFIX)/bin, config/default.yaml to <sysconfdir>/tollgard/config.yaml
# (/etc for PREFIX=/usr, else $(PREFIX)/etc) and the systemd unit tollgard.service.
install: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target tollgard
	cmake --install $(RELEASE_DIR)

# The Debian package build/package/tollgard_<version>_<arch>.deb (CPack), installed under /usr.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF -DTOLLGARD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_DIR) -j$(JOBS) --target tollgard
	cd $(PACKAGE_DIR) && cpack

# lintian, then install, check and remove the package on this machine (root; scripts/check-package.sh).
check-package: package
	bash scripts/check-package.sh $(PACKAGE_DIR)

build-test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DTOLLGARD_SANITIZE=ON -DTOLLGARD_WERROR=ON -DTOLLGARD_BENCH=OFF
	cmake --build $(TEST_DIR) -j$(JOBS)

# Every test, then the check that no test key reached a log line, an answer or a /stats
# document of the run (tests/support/transcript.hpp).
test: build-test
	bash scripts/install-interop.sh
	rm -rf $(TEST_DIR)/transcripts
	cd $(TEST_DIR) && ctest -j$(JOBS) --output-on-failure
	bash scripts/check-transcripts.sh $(TEST_DIR)/transcripts

# ThreadSanitizer run of the concurrency-heavy tests (servers, clients, statistics, streams).
build-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTOLLGARD_TSAN=ON -DTOLLGARD_WERROR=ON -DTOLLGARD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j$(JOBS) --target tollgard_tests

test-tsan: build-tsan
	bash scripts/run-tsan.sh $(TSAN_DIR) $(JOBS)

# Steady mixed traffic through the Release binary, with resident memory, descriptors and
# /stats sampled; fails on unexpected answers or growth after warm-up (bench/soak/README.md).
soak: build-release
	python3 bench/soak/soak.py --binary $(RELEASE_DIR)/tollgard --seconds $(SOAK_SECONDS) \
	  --warm-up $(SOAK_WARM_UP) --sample-seconds $(SOAK_SAMPLE_SECONDS) --rate $(SOAK_RATE) \
	  --work-dir build/soak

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

# clang-format 14 (Debian 12's), named so that another installed version cannot reformat.
SOURCES = find src tests bench fuzz tools -name '*.cpp' -o -name '*.hpp'

format: deps
	$(SOURCES) | xargs clang-format-14 -i

# Fails on any file that `make format` would change.
format-check: deps
	$(SOURCES) | xargs clang-format-14 --dry-run --Werror

# The checks of .clang-tidy over every source file of src/, with the test build's compile
# commands (clang-tidy 16: the first Debian 12 version with the coroutine parameter check).
tidy: build-test
	run-clang-tidy-16 -p $(TEST_DIR) -j $(JOBS) -quiet '$(CURDIR)/src/'

clean:
	rm -rf build
