# velmor: the two everyday commands are `make demo` and `make test`.
.PHONY: all bootstrap build test unit e2e browser mipsel e2e-mipsel ipk packaging bench demo clean

BUILD      ?= build
BUILD_MIPS ?= build-mipsel
PYTHON     ?= /usr/bin/python3
JOBS       ?= $(shell nproc)

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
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

test: unit mipsel packaging e2e browser

bench: build
	scripts/bench $(BUILD)

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_MIPS)
