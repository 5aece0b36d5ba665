#!/bin/sh
# The project's own scripts, driven with stand-ins for the tools they call: .ci/run must run
# every step whatever the ones before did, list each in its summary and fail when any failed;
# the Makefile configures a build tree only when it has none or the presets or the toolchain
# files changed, and tries again after a configure that failed; each suite runs with a
# temporary directory of its own, removed when it ends; bench/run judges each figure against
# its target and names a driver that failed.
# Usage: build_scripts_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/build-scripts.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A copy of the repository's scripts in a tree of their own, and stand-ins on PATH that log
# each call and fail where the case says.
mkdir -p "$work/repo/.ci" "$work/repo/scripts" "$work/bin"
cp "$src/.ci/run" "$work/repo/.ci/run"
cp "$src/Makefile" "$src/CMakePresets.json" "$work/repo/"
cp -r "$src/cmake" "$work/repo/cmake"
cat > "$work/repo/scripts/install-deps" <<'EOF'
#!/bin/sh
echo "install-deps $*" >> "$STAND_LOG"
[ "${STAND_FAIL:-}" != install-deps ] || exit 4
EOF
cat > "$work/bin/make" <<'EOF'
#!/bin/sh
echo "make $*" >> "$STAND_LOG"
[ "${STAND_FAIL:-}" != "$1" ] || exit 3
EOF
cat > "$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >> "$STAND_LOG"
case "$1" in
    --preset)
        [ "${STAND_FAIL:-}" != configure ] || exit 1
        mkdir -p "build/$2" && : > "build/$2/build.ninja" ;;
esac
EOF
cat > "$work/bin/ctest" <<'EOF'
#!/bin/sh
echo "ctest TMPDIR=${TMPDIR:-}" >> "$STAND_LOG"
[ -d "${TMPDIR:-/nonexistent}" ] && : > "$TMPDIR/left-by-a-test"
EOF
chmod +x "$work/repo/scripts/install-deps" "$work/bin/make" "$work/bin/cmake" "$work/bin/ctest"
real_make=$(command -v make) || exit 1
# Run from make test, the outer make's flags and job server would reach the inner one.
unset MAKEFLAGS MFLAGS MAKELEVEL
export PATH="$work/bin:$PATH" STAND_LOG="$work/log"

# .ci/run: which step fails, and the exit status the whole run must end with.
steps="test test-arm test-asan test-tsan fuzz arm test-vm test-lava"
for case in "none 0" "install-deps 1" "test 1" "test-arm 1" "test-lava 1"; do
    set -- $case
    : > "$work/log"
    STAND_FAIL=$1 sh "$work/repo/.ci/run" > "$work/out" 2>&1 < /dev/null
    rc=$?
    [ "$rc" -eq "$2" ] || fail ".ci/run with $1 failing exited $rc, not $2"
    grep -q '^install-deps all$' "$work/log" || fail ".ci/run with $1 failing: dependencies not run"
    for t in $steps; do
        grep -q "^make $t\( \|$\)" "$work/log" || fail ".ci/run with $1 failing did not run make $t"
    done
    summary=$(sed -n '/^==== summary$/,$p' "$work/out")
    failed_rows=$(printf '%s\n' "$summary" | grep -c 'FAILED (exit status [0-9]*)$')
    ok_rows=$(printf '%s\n' "$summary" | grep -c ' ok$')
    want_failed=$([ "$1" = none ] && echo 0 || echo 1)
    [ "$failed_rows" -eq "$want_failed" ] || fail ".ci/run with $1 failing: $failed_rows failed rows"
    [ "$ok_rows" -eq $((9 - want_failed)) ] || fail ".ci/run with $1 failing: $ok_rows ok rows"
    if [ "$1" = none ]; then
        grep -q '^\.ci/run: every step passed$' "$work/out" || fail ".ci/run: no closing line"
    fi
done
[ "$failures" -eq 0 ] || cat "$work/out"

# The Makefile's configure stamp, in the order a person meets it: TOUCH is what changes
# before the run (- for nothing), CONFIGURES whether cmake --preset must run. The file times
# follow a clock of the test's own, step I at BASE + 10 I, so that what changes is later than
# the stamp, and the stamp later than what changed before it, whatever the file system's
# time resolution.
cd "$work/repo" || exit 1
base=$(($(date +%s) - 100000))
find . -exec touch -d "@$base" {} +
i=0
for case in "- yes" "- no" "CMakePresets.json yes" "- no" "cmake/armhf.cmake yes" "- no" \
            "fail-configure yes" "- yes" "- no" "rm-build.ninja yes"; do
    set -- $case
    i=$((i + 1))
    unset STAND_FAIL
    case "$1" in
        -) ;;
        fail-configure) touch -d "@$((base + 10 * i))" CMakePresets.json; export STAND_FAIL=configure ;;
        rm-build.ninja) rm -f build/sim/build.ninja ;;
        *) touch -d "@$((base + 10 * i))" "$1" ;;
    esac
    : > "$work/log"
    "$real_make" --no-print-directory build > "$work/out" 2>&1
    rc=$?
    configured=$(grep -c '^cmake --preset sim$' "$work/log")
    [ "$configured" -eq 0 ] || [ "$rc" -ne 0 ] || touch -c -d "@$((base + 10 * i + 5))" build/sim/.configured
    if [ "$2" = yes ] && [ "$configured" -ne 1 ]; then fail "make build after $1 did not configure"; fi
    if [ "$2" = no ] && [ "$configured" -ne 0 ]; then fail "make build after $1 configured again"; fi
    if [ "${STAND_FAIL:-}" = configure ]; then
        [ "$rc" -ne 0 ] || fail "make build went on after a failed configure"
    else
        [ "$rc" -eq 0 ] || { fail "make build after $1 exited $rc"; cat "$work/out"; }
    fi
done

# Each suite runs with a temporary directory of its own inside the caller's, gone when it ends.
mkdir -p "$work/tmp"
for target in test test-tsan; do
    : > "$work/log"
    TMPDIR="$work/tmp" "$real_make" --no-print-directory "$target" > "$work/out" 2>&1 ||
        { fail "make $target exited $?"; cat "$work/out"; }
    suite_tmp=$(sed -n 's/^ctest TMPDIR=//p' "$work/log")
    case "$suite_tmp" in
        "$work/tmp/"?*) [ ! -e "$suite_tmp" ] || fail "make $target left $suite_tmp behind" ;;
        *) fail "make $target ran its suite with TMPDIR '$suite_tmp', not a directory of its own" ;;
    esac
done

# bench/run with stand-in drivers: the verdict of each figure, one whose limit is another
# figure, a target no figure answered, and a driver that fails after its figures.
mkdir -p "$work/b/bench" "$work/b/vm" "$work/b/lava" "$work/b/sim/bin" "$work/b/arm/bin"
cp "$src/bench/run" "$src/bench/targets" "$work/b/bench/"
for exe in console_bench benchd pty_reply pty_reply_static benchcore_static_native emapi_bench \
           fmrouter_bench soak_bench modem_bench select_relay logd_bench recordkeepd \
           recordkeepd_static_native; do
    printf '#!/bin/sh\n' > "$work/b/sim/bin/$exe"
done
printf 'waitfor_round_trip_ratio 1.30 x\nbenchd_idle_cpu_2s 0 ticks\nunheard_of_figure 5 x\n' |
    sed "s/.*/echo '&'/" >> "$work/b/sim/bin/console_bench"
printf 'relay_line_control_ratio_low 0.98 x\nopenmodem_console_to_port_ratio 0.97 x (tie)\nopenmodem_port_to_console_ratio 1.05 x\n' |
    sed "s/.*/echo '&'/" >> "$work/b/sim/bin/modem_bench"
echo 'exit 3' >> "$work/b/sim/bin/modem_bench"
: > "$work/b/bench/station_bench.py"
: > "$work/b/vm/bench_vm.py"
printf '#!/bin/sh\n' > "$work/b/lava/run"
head -c 1000 /dev/zero > "$work/b/arm/bin/benchcore"
head -c 600000 /dev/zero > "$work/b/arm/bin/recordkeepd"
chmod +x "$work/b/sim/bin/"* "$work/b/arm/bin/"* "$work/b/lava/run"
sh "$work/b/bench/run" "$work/b/sim" "$work/b/arm" > "$work/out" 2> "$work/err"
rc=$?
[ "$rc" -eq 1 ] || fail "bench/run with a failed driver exited $rc, not 1"
grep -q '^bench/run: modem_bench FAILED (exit status 3)' "$work/out" || fail "bench/run did not name the failed driver"
for verdict in "waitfor_round_trip_ratio short" "benchd_idle_cpu_2s ok" "unheard_of_figure no target" \
               "openmodem_console_to_port_ratio short" "openmodem_port_to_console_ratio ok" \
               "benchcore_arm_static_stripped_size ok" "recordkeepd_arm_static_stripped_size short" \
               "soak_fd_growth not measured"; do
    set -- $verdict
    shift
    grep -q "^$(echo "$verdict" | cut -d' ' -f1) .* $*\$" "$work/out" ||
        fail "bench/run: not $verdict: $(grep "^$(echo "$verdict" | cut -d' ' -f1) " "$work/out" | tail -n 1)"
done

if [ "$failures" -ne 0 ]; then
    echo "build_scripts_test: $failures failure(s)"
    exit 1
fi
echo "build_scripts_test: .ci/run and the configure stamp behave"
