# The one entry point: `make test` builds and runs every test, `make run`
# builds and starts the program. Both install missing Debian packages first.

BUILD_DIR  ?= build
TSAN_DIR   ?= build-tsan
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)

# What the program needs to build and to run, and what only the tests need,
# all from Debian. Recommends are not installed: each need is named here.
BUILD_PACKAGES := cmake g++ make pkg-config ccache \
                  juce-modules-source libusb-1.0-0-dev \
                  libcurl4-openssl-dev libasound2-dev libfreetype-dev libfontconfig-dev \
                  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev libx11-dev
RUN_PACKAGES   := libxext6 libxcursor1 libxinerama1 libxrandr2 libxrender1 \
                  fontconfig-config fonts-dejavu-core ca-certificates
# Building and checking the Debian package (its test runs with the others).
PACKAGE_PACKAGES := dpkg-dev appstream desktop-file-utils shared-mime-info lintian
# The Windows build: MinGW-w64 cross-compilers, Wine to run the result, and
# what the cross-built libraries are made with.
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 cmake make pkg-config dpkg-dev \
                    bzip2 xz-utils googletest xvfb xauth
WINDOWS_DIR      ?= build-windows
WINDOWS_DEPS_DIR ?= build-windows-deps
# umockdev: the real libusb against the device simulator (label "umockdev").
# ansible-core and SSH: the Ansible collection's tests (label "ansible").
TEST_PACKAGES  := googletest libgtest-dev libcpp-httplib-dev libssl-dev openssl jq \
                  xvfb xauth xdotool umockdev libumockdev-dev groff-base $(PACKAGE_PACKAGES) \
                  ansible-core openssh-server openssh-client iproute2

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Installs the packages of $(1) that are missing.
define install_missing
	@missing=""; \
	for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi
endef

.PHONY: all deps deps-run configure build test test-release test-tsan test-asan asan-build run demo bench install package asan tsan fuzz fuzz-build fuzz-smoke clean \
        windows windows-deps test-windows test-windows-sweep

all: build

deps-run:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES))

deps:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES) $(TEST_PACKAGES))

# Configured anew each time (it is quick), so that a folder first set up by
# `make run`, without the tests, gets them once their packages are there.
configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test, in the order CI runs them, each part in a folder of its own;
# GUI tests need an X server, so each part runs under a private Xvfb:
#  - the Release build: every test, then the reliability sweep (label
#    "sweep"), whose tests mostly wait (on the device's time-outs and
#    returns: a few seconds of processor time in minutes), so that
#    SWEEP_JOBS of them run at a time, more than there are cores;
#  - one clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#    of every test binary and the fuzzers: every test but the sweep and the
#    package, then each fuzzer over its seeds: make test-asan;
#  - ThreadSanitizer over every test binary that starts the product's
#    threads (label "threads"): make test-tsan.
SWEEP_JOBS ?= 12
XVFB := xvfb-run -a -s "-screen 0 1280x800x24"

test: test-release test-asan test-tsan

test-release: build
	cd $(BUILD_DIR) && $(XVFB) sh -c '\
	    ctest --output-on-failure -j $(JOBS) --timeout 600 -LE sweep && \
	    ctest --output-on-failure -j $(SWEEP_JOBS) --timeout 1800 -L sweep'

# Suppressions (tests/sanitizers) name only code outside ours, each with its
# reason. The real-libusb tests link umockdev's preload library ahead of
# ASan's runtime, hence verify_asan_link_order=0.
SANITIZERS   := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1 \
            LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp:print_suppressions=0 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SANITIZERS)/ubsan.supp
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SANITIZERS)/tsan.supp

$(TSAN_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DHALVORIN_SANITIZE=thread

test-tsan: deps $(TSAN_DIR)/CMakeCache.txt
	cmake -S . -B $(TSAN_DIR)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target halvorin_thread_tests
	cd $(TSAN_DIR) && env $(TSAN_ENV) $(XVFB) \
	    ctest --output-on-failure -j $(JOBS) --timeout 900 -L threads -LE sweep

# The AddressSanitizer build: clang (which libFuzzer needs), optimised as
# ASan advises, with line tables only for the reports (a full -g doubles
# the build's time).
ASAN_DIR     ?= build-asan
FUZZ_PACKAGES := clang libclang-rt-14-dev
comma := ,
ASAN_SANITIZERS := address$(comma)undefined
ASAN_FLAGS := -O1 -gline-tables-only -DNDEBUG

asan-build: deps
	$(call install_missing,$(FUZZ_PACKAGES))
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
	    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(ASAN_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_FLAGS)" \
	    -DHALVORIN_SANITIZE=$(ASAN_SANITIZERS) -DHALVORIN_FUZZ=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: asan-build
	cd $(ASAN_DIR) && env $(ASAN_ENV) $(XVFB) \
	    ctest --output-on-failure -j $(JOBS) --timeout 900 -LE "sweep|package"
	$(call run_fuzzers,3)

# Only what the program needs: its packages, the program and its tools.
run: deps-run
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target HalvorinFirmwareUpdate halvorin-update halvorin-fwimage
	$(BUILD_DIR)/FirmwareUpdateSoftware/HalvorinFirmwareUpdate

# The programs, the udev rule, the launcher and icon. Below /usr the rule is
# where udev reads packaged rules; elsewhere a copy goes to /etc/udev/rules.d.
# DESTDIR stages the whole installation in a folder (nothing is reloaded).
PREFIX  ?= /usr/local
DESTDIR ?=

install: deps-run
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target HalvorinFirmwareUpdate halvorin-update halvorin-fwimage
	$(SUDO) env DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX)
	@if [ "$(PREFIX)" != /usr ]; then \
	    $(SUDO) install -D -m 644 packaging/70-halvorin-bootloader.rules $(DESTDIR)/etc/udev/rules.d/70-halvorin-bootloader.rules; \
	fi
	@if [ -z "$(DESTDIR)" ]; then \
	    ! command -v udevadm >/dev/null || $(SUDO) udevadm control --reload-rules 2>/dev/null || true; \
	    ! command -v update-desktop-database >/dev/null || $(SUDO) update-desktop-database -q $(PREFIX)/share/applications || true; \
	    ! command -v gtk-update-icon-cache >/dev/null || $(SUDO) gtk-update-icon-cache -q -t $(PREFIX)/share/icons/hicolor || true; \
	fi

# The Debian package (CPack) of the program and its tools, checked as its
# test does: build/package/halvorin-firmware-update_VERSION_ARCH.deb
package: deps-run
	$(call install_missing,$(PACKAGE_PACKAGES))
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target HalvorinFirmwareUpdate halvorin-update halvorin-fwimage
	sh tests/packaging/check_package.sh $(BUILD_DIR)

# The Windows build (MinGW-w64; cmake/windows): the libraries Debian has only
# for Linux are cross-built once into $(WINDOWS_DEPS_DIR), then the program
# and the demo into $(WINDOWS_DIR).
windows-deps:
	$(call install_missing,$(WINDOWS_PACKAGES))
	sh cmake/windows/build-deps.sh $(WINDOWS_DEPS_DIR)

$(WINDOWS_DIR)/CMakeCache.txt: | windows-deps
	cmake -S . -B $(WINDOWS_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake -DHALVORIN_WINDOWS_DEPS=$(abspath $(WINDOWS_DEPS_DIR)) \
	    -DJUCE_DIR=$$(dirname $$(dpkg -L juce-modules-source | grep JUCEConfig.cmake$$))

windows: windows-deps $(WINDOWS_DIR)/CMakeCache.txt
	cmake --build $(WINDOWS_DIR) -j $(JOBS) --target HalvorinFirmwareUpdate HalvorinFirmwareUpdateDemo halvorin-update halvorin-fwimage

# Every test binary that Windows can run, under Wine on a private Xvfb (see
# cmake/windows/test-under-wine.sh), JOBS at a time: each test program has
# user folders of its own there; those that run a device take turns, as
# Windows names a run's lock in the user's session. The reliability sweep:
# make test-windows-sweep.
test-windows: windows-deps $(WINDOWS_DIR)/CMakeCache.txt
	cmake --build $(WINDOWS_DIR) -j $(JOBS)
	sh cmake/windows/test-under-wine.sh $(WINDOWS_DIR) --output-on-failure -j $(JOBS) --timeout 600 -LE sweep
	@echo "The reliability sweep (label sweep) was left out: make test-windows-sweep runs it under Wine."

test-windows-sweep: windows-deps $(WINDOWS_DIR)/CMakeCache.txt
	cmake --build $(WINDOWS_DIR) -j $(JOBS) --target upgrade_sweep_tests
	sh cmake/windows/test-under-wine.sh $(WINDOWS_DIR) --output-on-failure -j $(SWEEP_JOBS) --timeout 1800 -L sweep

# The program on a simulated device, with a window that drives the device:
# the way to see it work without one. Only what the program needs.
demo: deps-run
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target HalvorinFirmwareUpdateDemo halvorin-update-demo
	$(BUILD_DIR)/demo/halvorin-firmware-update-demo

# The benchmarks, in a Release folder of their own: one table. The program's
# start is timed under a private Xvfb.
BENCH_DIR ?= build-bench

bench: deps
	$(call install_missing,libbenchmark-dev)
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DHALVORIN_BENCHMARKS=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target halvorin_benchmarks
	xvfb-run -a -s "-screen 0 1280x800x24" $(BENCH_DIR)/benchmarks/halvorin_benchmarks

# The whole suite (GUI tests and the sweep included) under AddressSanitizer
# with UndefinedBehaviorSanitizer (in the build above), and under
# ThreadSanitizer in a folder of its own.
TSAN_ALL_DIR ?= build-tsan-all

define sanitized_suite
	cd $(1) && env $(2) $(XVFB) sh -c '\
	    ctest --output-on-failure -j $(JOBS) --timeout 1800 -LE "sweep|package" && \
	    ctest --output-on-failure -j $(SWEEP_JOBS) --timeout 3600 -L sweep'
endef

asan: asan-build
	$(call sanitized_suite,$(ASAN_DIR),$(ASAN_ENV))

tsan: deps
	cmake -S . -B $(TSAN_ALL_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DHALVORIN_SANITIZE=thread
	cmake --build $(TSAN_ALL_DIR) -j $(JOBS)
	$(call sanitized_suite,$(TSAN_ALL_DIR),$(TSAN_ENV))

# libFuzzer targets, built with the tests in the AddressSanitizer build:
# FUZZ_SECONDS each, their corpora growing in build-asan/corpus from the
# committed seeds, findings in build-asan/findings. make test (make
# test-asan) runs each over its seeds for a few seconds.
FUZZ_DIR     := $(ASAN_DIR)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_version_text fuzz_catalogue fuzz_firmware_image fuzz_sysex_reply \
                fuzz_bootloader_answers fuzz_audio_click_file

fuzz-build: asan-build

define run_fuzzers
	@mkdir -p $(FUZZ_DIR)/findings
	@for target in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	    log=$(FUZZ_DIR)/findings/$$target.log; \
	    status=0; \
	    mkdir -p $(FUZZ_DIR)/home; \
	    env HOME=$(CURDIR)/$(FUZZ_DIR)/home $(ASAN_ENV) $(FUZZ_DIR)/tests/fuzz/$$target -max_total_time=$(1) -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ_DIR)/findings/$$target- \
	        $(FUZZ_DIR)/corpus/$$target tests/fuzz/corpus/$$target >$$log 2>&1 || status=$$?; \
	    echo "$$target: $$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' $$log | tr '\n' ' ')"; \
	    if [ $$status != 0 ]; then tail -60 $$log; echo "$$target FAILED (log: $$log)"; exit 1; fi; \
	done
endef

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_SECONDS))

fuzz-smoke: fuzz-build
	$(call run_fuzzers,3)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR) $(BENCH_DIR) $(ASAN_DIR) $(TSAN_ALL_DIR)
