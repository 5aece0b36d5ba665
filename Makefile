# Thin wrappers over the CMake presets. Each target first installs what it is missing
# (scripts/install-deps), so a fresh machine needs nothing but make.
JOBS ?= $(shell nproc)
DEPS := scripts/install-deps
FUZZ_SECONDS ?= 30

.PHONY: sim build test arm install test-arm test-asan test-tsan bench fuzz clean vm test-vm

# Build what it runs (benchsim, benchcore and its links, recordkeepd), make a fresh simulated
# handset, and attach this terminal to its console.
sim:
	@$(DEPS) sim
	@echo "make sim: configuring build/sim (the first time it looks for the compilers and the test libraries)"
	cmake --preset sim >/dev/null
	@echo "make sim: building benchsim, benchcore and recordkeepd"
	cmake --build build/sim -j$(JOBS) --target benchsim benchcore recordkeepd
	build/sim/bin/benchsim $(SIM_ARGS)

build:
	@$(DEPS) sim
	cmake --preset sim >/dev/null
	cmake --build build/sim -j$(JOBS)

# recordkeepd stands aside when another process of its name runs on the machine, so the suites
# run in a process namespace of their own where the system allows one (as root it does); there
# they see only their own processes, and whatever a test left running ends with the suite.
ISOLATE := $(shell unshare --pid --fork --mount-proc --kill-child true >/dev/null 2>&1 && echo unshare --pid --fork --mount-proc --kill-child)

test: build
	$(ISOLATE) ctest --test-dir build/sim --output-on-failure -j$(JOBS)

# The handset build on a real ARM kernel: an emulated machine, this terminal on its console.
# The boot image is made afresh from build/arm at every start (vm/README.md).
# The host ends of its modem ports come from the workstation build (vm_devices).
VM_HOST_TOOLS = cmake --preset sim >/dev/null && cmake --build build/sim -j$(JOBS) --target vm_devices
vm: arm
	@$(DEPS) vm
	@$(VM_HOST_TOOLS)
	vm/benchvm $(VM_ARGS)

# Station-side cases against the machine (vm/test_vm.py), with the system's pytest.
VM_PYTHON ?= /usr/bin/python3
test-vm: arm
	@$(DEPS) vm
	@$(VM_HOST_TOOLS)
	cd vm && $(VM_PYTHON) -m pytest -q -p no:cacheprovider test_vm.py

# The handset deliverable.
arm:
	@$(DEPS) arm
	cmake --preset arm >/dev/null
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
	cmake --preset arm-sim >/dev/null
	cmake --build build/arm-sim -j$(JOBS)
	$(ISOLATE) ctest --test-dir build/arm-sim --output-on-failure -j$(JOBS)

test-asan:
	@$(DEPS) sim
	cmake --preset asan >/dev/null
	cmake --build build/asan -j$(JOBS)
	$(ISOLATE) ctest --test-dir build/asan --output-on-failure -j$(JOBS)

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
	cmake --preset tsan >/dev/null
	cmake --build build/tsan -j$(JOBS)
	rm -rf "$(TSAN_REPORTS)" && mkdir -p "$(TSAN_REPORTS)"
	TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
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
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j$(JOBS)
	fuzz/run build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
