# Thin wrappers over the CMake presets. Each target first installs what it is missing
# (scripts/install-deps), so a fresh machine needs nothing but make.
JOBS ?= $(shell nproc)
DEPS := scripts/install-deps
FUZZ_SECONDS ?= 30

.PHONY: sim build test arm test-arm test-asan bench fuzz clean

# Build, make a fresh simulated handset, and attach this terminal to its console.
sim: build
	build/sim/bin/benchsim $(SIM_ARGS)

build:
	@$(DEPS) sim
	cmake --preset sim >/dev/null
	cmake --build build/sim -j$(JOBS)

test: build
	ctest --test-dir build/sim --output-on-failure -j$(JOBS)

# The handset deliverable.
arm:
	@$(DEPS) arm
	cmake --preset arm >/dev/null
	cmake --build build/arm -j$(JOBS)
	@ls -l build/arm/bin/benchcore build/arm/bin/recordkeepd

# The whole suite built for ARM and run under qemu-arm.
test-arm:
	@$(DEPS) arm
	cmake --preset arm-sim >/dev/null
	cmake --build build/arm-sim -j$(JOBS)
	ctest --test-dir build/arm-sim --output-on-failure -j$(JOBS)

test-asan:
	@$(DEPS) sim
	cmake --preset asan >/dev/null
	cmake --build build/asan -j$(JOBS)
	ctest --test-dir build/asan --output-on-failure -j$(JOBS)

# Only the figures go to standard output; the builds report on standard error.
bench:
	@$(MAKE) --no-print-directory build arm >&2
	@bench/run build/sim build/arm

fuzz:
	@$(DEPS) fuzz
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j$(JOBS)
	fuzz/run build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
