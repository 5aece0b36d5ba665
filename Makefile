# Thin wrappers over the CMake presets. Each target first installs what it is missing
# (scripts/install-deps), so a fresh machine needs nothing but make.
JOBS ?= $(shell nproc)
DEPS := scripts/install-deps
FUZZ_SECONDS ?= 30

.PHONY: help sim build test arm install test-arm test-asan test-tsan bench fuzz clean vm test-vm
.PHONY: lava test-lava

# A bare "make" is "make sim", as it always was.
.DEFAULT_GOAL := sim

# The targets, one a line.
help:
	@echo "make sim         build benchsim, benchcore and recordkeepd; attach this terminal to a fresh simulated handset (SIM_ARGS=--help)"
	@echo "make build       the whole workstation build (build/sim): programs, tests, benchmarks"
	@echo "make test        build and run the whole workstation suite"
	@echo "make arm         the handset deliverables: static, stripped 32-bit ARM benchcore and recordkeepd (build/arm)"
	@echo "make install     the handset's files from the ARM build under DESTDIR=DIR"
	@echo "make test-arm    the whole suite built for ARM and run under qemu-arm"
	@echo "make test-asan   the suite under AddressSanitizer and UndefinedBehaviorSanitizer"
	@echo "make test-tsan   the suites with threads under ThreadSanitizer"
	@echo "make fuzz        the libFuzzer targets, FUZZ_SECONDS each (default $(FUZZ_SECONDS))"
	@echo "make bench       the benchmarks: one figure a line, then each beside its target in bench/targets"
	@echo "make vm          the ARM deliverables on an emulated armhf machine, this terminal on its UART (VM_ARGS=--help)"
	@echo "make test-vm     the station-side cases against the emulated machine"
	@echo "make lava        a LAVA server, two workers, two emulated machines and two simulated handsets; a suite of jobs and its results"
	@echo "make test-lava   one job per device kind through lava-run, then the server's jobs; every case must pass"
	@echo "make clean       remove build/"
	@echo "JOBS=N limits the parallel compile and test jobs (default: every processor)."

# Configures a preset's build tree (build/PRESET) only when it has none yet or the presets or
# toolchain files changed since; after that the build tool reruns CMake by itself whenever a
# CMakeLists.txt changes. A failed configure leaves no stamp, so the next run tries again.
configure = @stamp=build/$(1)/.configured; \
	if [ ! -f build/$(1)/build.ninja ] || [ ! -f $$stamp ] || \
	   [ -n "$$(find CMakePresets.json cmake -newer $$stamp 2>/dev/null | head -n 1)" ]; then \
	    $(if $(2),echo "$(2)" &&) cmake --preset $(1) >/dev/null && touch $$stamp; \
	fi

# Build what it runs (benchsim, benchcore and its links, recordkeepd), make a fresh simulated
# handset, and attach this terminal to its console.
sim:
	@$(DEPS) sim
	$(call configure,sim,make sim: configuring build/sim (the first time it looks for the compilers and the test libraries))
	@echo "make sim: building benchsim, benchcore and recordkeepd"
	cmake --build build/sim -j$(JOBS) --target benchsim benchcore recordkeepd
	build/sim/bin/benchsim $(SIM_ARGS)

build:
	@$(DEPS) sim
	$(call configure,sim)
	cmake --build build/sim -j$(JOBS)

# recordkeepd stands aside when another process of its name runs on the machine, so the suites
# run in a process namespace of their own where the system allows one (as root it does); there
# they see only their own processes, and whatever a test left running ends with the suite.
ISOLATE := $(shell unshare --pid --fork --mount-proc --kill-child true >/dev/null 2>&1 && echo unshare --pid --fork --mount-proc --kill-child)
# Each suite also gets a temporary directory of its own, removed when it ends: suites of
# several engineers or CI jobs run side by side on one machine, and a suite in a namespace of
# its own cannot tell by process numbers whether what another left in /tmp is still in use,
# so what a test clears as stale must never be able to reach another suite's live files.
SUITE_TMP = tmp=$$(mktemp -d "$${TMPDIR:-/tmp}/suite.XXXXXX") || exit 1; trap 'rm -rf "$$tmp"' EXIT; \
	export TMPDIR="$$tmp";

test: build
	$(SUITE_TMP) $(ISOLATE) ctest --test-dir build/sim --output-on-failure -j$(JOBS)

# The handset build on a real ARM kernel: an emulated machine, this terminal on its console.
# The boot image is made afresh from build/arm at every start (vm/README.md).
# The host ends of its modem ports come from the workstation build (vm_devices).
VM_HOST_TOOLS = cmake --build build/sim -j$(JOBS) --target vm_devices benchsim
vm: arm
	@$(DEPS) vm
	$(call configure,sim)
	@$(VM_HOST_TOOLS)
	vm/benchvm $(VM_ARGS)

# Station-side cases against the machine (vm/test_vm.py), with the system's pytest.
VM_PYTHON ?= /usr/bin/python3
test-vm: arm
	@$(DEPS) vm
	$(call configure,sim)
	@$(VM_HOST_TOOLS)
	cd vm && $(VM_PYTHON) -m pytest -q -p no:cacheprovider test_vm.py

# The line on LAVA (lava/run): a server and two workers on this workstation, the emulated
# machine and simulated handsets as their devices. Everything goes under build/lava, and what
# it starts ends with it. LAVA_ARGS=--jobs N queues N jobs per device.
LAVA_HOST_TOOLS = cmake --build build/sim -j$(JOBS) --target benchsim benchcore recordkeepd vm_devices
lava: arm
	@$(DEPS) lava vm
	$(call configure,sim)
	@$(LAVA_HOST_TOOLS)
	lava/run instance $(LAVA_ARGS)

# A job on each kind of device through lava-run alone, then the server's jobs on its four
# devices; every case's result is checked, not only each job's.
test-lava: arm
	@$(DEPS) lava vm
	$(call configure,sim)
	@$(LAVA_HOST_TOOLS)
	lava/run all --check

# The handset deliverable.
arm:
	@$(DEPS) arm
	$(call configure,arm)
	cmake --build build/arm -j$(JOBS)
	@scripts/report-arm build/arm/bin

# The handset's files laid out under DESTDIR (system/bin, system/etc/init), from the ARM build.
# DESTDIR is required: the layout is the handset's, never this machine's /system.
install: arm
	@if [ -z "$(DESTDIR)" ]; then \
	    echo "make install: give DESTDIR=DIR; the handset's files are laid out under it" >&2; exit 2; fi
	DESTDIR="$(abspath $(DESTDIR))" cmake --install build/arm --prefix /

# The whole suite built for ARM and run under qemu-arm.
test-arm:
	@$(DEPS) arm
	$(call configure,arm-sim)
	cmake --build build/arm-sim -j$(JOBS)
	$(SUITE_TMP) $(ISOLATE) ctest --test-dir build/arm-sim --output-on-failure -j$(JOBS)

test-asan:
	@$(DEPS) sim
	$(call configure,asan)
	cmake --build build/asan -j$(JOBS)
	$(SUITE_TMP) $(ISOLATE) ctest --test-dir build/asan --output-on-failure -j$(JOBS)

# The suites whose programs run threads: the diag reader, the FM bridge's two threads, and
# benchsim's device threads. A race in a service or an emulator does not fail its test by
# itself (the service goes on, or is killed at the end), so every process writes its reports
# into one directory and any report there fails the run. The race detector holds a signal
# until the thread it lands on next enters the detector's runtime, which can delay a stop
# signal past a case's time-out; a case that fails is run once more, while a race report
# still fails the run whatever the cases did.
TSAN_SUITES := DiagRelay|DiagRealTime|RelayStart|ConsoleHangUp|FmRouter|Benchsim|BenchsimDevices|PrintConsole
TSAN_REPORTS := $(CURDIR)/build/tsan/reports
test-tsan:
	@$(DEPS) sim
	$(call configure,tsan)
	cmake --build build/tsan -j$(JOBS)
	rm -rf "$(TSAN_REPORTS)" && mkdir -p "$(TSAN_REPORTS)"
	$(SUITE_TMP) TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
	    $(ISOLATE) ctest --test-dir build/tsan -R '^($(TSAN_SUITES))\.' --repeat until-pass:2 --output-on-failure -j$(JOBS); \
	status=$$?; \
	if [ -n "$$(ls -A "$(TSAN_REPORTS)")" ]; then \
	    cat "$(TSAN_REPORTS)"/*; echo "make test-tsan: ThreadSanitizer reports above" >&2; exit 1; fi; \
	exit $$status

# Only the figures go to standard output; the builds report on standard error.
bench:
	@$(MAKE) --no-print-directory build arm >&2
	@$(ISOLATE) bench/run build/sim build/arm

fuzz:
	@$(DEPS) fuzz
	$(call configure,fuzz)
	cmake --build build/fuzz -j$(JOBS)
	fuzz/run build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
