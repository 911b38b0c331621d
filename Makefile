# velmor: the two everyday commands are `make demo` and `make test`.
.PHONY: all bootstrap build test unit e2e browser mipsel e2e-mipsel ipk packaging bench demo clean \
        asan check-asan-unit check-asan check-tsan fuzz-build fuzz fuzz-short soak check-forms

BUILD      ?= build
BUILD_MIPS ?= build-mipsel
PYTHON     ?= /usr/bin/python3
JOBS       ?= $(shell nproc)
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 300
SOAK_MINUTES ?= 30
# Every run under qemu-mipsel (unit tests, package, end-to-end, idle memory)
# is on a 24KEc: a MIPS32r2 core without an FPU, as routers have. qemu-user
# reads QEMU_CPU; its default CPU has an FPU and would hide a hard-float
# instruction.
QEMU_CPU   ?= 24KEc
export QEMU_CPU
# A sanitizer report fails the test that meets it.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

all: build

bootstrap:
	@scripts/bootstrap

# A tree is configured once; after that the build itself runs cmake again
# when a CMakeLists.txt changes, so a build with nothing new compiles nothing.
build: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

e2e: build
	scripts/run-pytest $(PYTHON) tests/e2e --velmor=$(CURDIR)/$(BUILD)/main/orvex/velmor

# Cross-builds the whole tree for mipsel and runs every unit test under qemu-mipsel.
mipsel: bootstrap
	JOBS=$(JOBS) scripts/mipsel build $(BUILD_MIPS)
	ctest --test-dir $(BUILD_MIPS) -j $(JOBS) --output-on-failure

# The end-to-end suite against the static mipsel binary under qemu-mipsel, as a
# router runs it. Not part of `make test`: emulation makes it slow.
e2e-mipsel: bootstrap
	JOBS=$(JOBS) scripts/mipsel build $(BUILD_MIPS)
	scripts/mipsel e2e $(BUILD_MIPS)

# The OpenWrt package (velmor_<version>-<release>_mipsel_24kc.ipk in
# $(BUILD_MIPS)) from the static mipsel build, which is brought up to date
# first (after make mipsel, that costs a few seconds).
ipk: bootstrap
	JOBS=$(JOBS) scripts/mipsel build $(BUILD_MIPS)
	packaging/openwrt/build-ipk $(BUILD_MIPS)/velmor.stripped $(BUILD_MIPS)

# The package taken apart and its program run under qemu-mipsel, the init
# script through shellcheck, the systemd unit through systemd-analyze.
packaging: bootstrap
	JOBS=$(JOBS) scripts/mipsel build $(BUILD_MIPS)
	$(PYTHON) -m pytest -q tests/packaging \
	  --ipk="$$(packaging/openwrt/build-ipk $(BUILD_MIPS)/velmor.stripped $(BUILD_MIPS))"

browser: build
	tests/browser/run

# The unit and end-to-end tests again against an ASan+UBSan build.
asan: bootstrap
	@test -f $(BUILD_ASAN)/build.ninja || \
	  cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE=address,undefined
	cmake --build $(BUILD_ASAN) -j $(JOBS)

check-asan-unit: asan
	$(SAN_ENV) ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure

check-asan: check-asan-unit
	$(SAN_ENV) scripts/run-pytest $(PYTHON) tests/e2e --velmor=$(CURDIR)/$(BUILD_ASAN)/main/orvex/velmor

# The unit tests under ThreadSanitizer (on demand, not part of make test).
check-tsan: bootstrap
	@test -f $(BUILD_TSAN)/build.ninja || \
	  cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE=thread
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(BUILD_TSAN) -j $(JOBS) --output-on-failure

# libFuzzer targets (clang): make fuzz runs each for FUZZ_SECONDS, make test
# for 20 s.
fuzz-build: bootstrap
	@test -f $(BUILD_FUZZ)/build.ninja || \
	  cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DORVEX_FUZZ=ON -DORVEX_SANITIZE=address,undefined
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

fuzz-short: fuzz-build
	scripts/fuzz $(BUILD_FUZZ) 20

# Mixed traffic for SOAK_MINUTES with the control connection dropped every
# 2 minutes; not part of make test.
soak: build
	SOAK_MINUTES=$(SOAK_MINUTES) $(PYTHON) scripts/soak $(BUILD)/main/orvex/velmor

# GCC 12 miscompiles a co_await used straight in an if's condition or in ?:
# (crashes or hangs at run time, nothing at compile time): the sources must
# not hold the form.
check-forms:
	$(PYTHON) scripts/check-coroutine-forms --self-test
	$(PYTHON) scripts/check-coroutine-forms

# What CI runs: the coroutine-form check, the plain build's tests (its
# end-to-end run holds the memory-bound tests, which skip themselves under
# ASan), then the sanitizer build's unit and end-to-end tests and a short run
# of every fuzz target.
test: check-forms unit mipsel packaging e2e browser check-asan fuzz-short

bench: build
	scripts/bench $(BUILD)

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_MIPS) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
