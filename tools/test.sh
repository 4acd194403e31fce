#!/usr/bin/env bash
# Every test of the project, from a clean clone on a fresh Debian machine:
# installs what is missing, builds the presets and runs each suite in turn.
# Every service a suite needs (nginx, test servers, Xvfb, a Wine prefix) is started by the
# suite itself on 127.0.0.1 and stopped afterwards.
set -uo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3 # Debian's, where python3-pil and python3-pefile live
passed=0
failed=0
failures=()

stage() {
    local name=$1
    shift
    echo
    echo "==== $name"
    local start=$SECONDS
    if "$@"; then
        passed=$((passed + 1))
        echo "==== $name: passed ($((SECONDS - start)) s)"
    else
        failed=$((failed + 1))
        failures+=("$name")
        echo "==== $name: FAILED ($((SECONDS - start)) s)"
    fi
}

build() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$(nproc)"
}

e2e() {
    "$python" -m unittest -v "$@"
}

format_check() {
    git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
}

tools/install-deps.sh || exit 1

stage "formatting (clang-format)" format_check
stage "linux-debug build" build linux-debug
stage "unit and run tests (ASan, UBSan)" ctest --preset linux-debug -j 2
stage "fuzzers (libFuzzer, 20 s each)" tools/fuzz.sh 20
stage "linux-release build" build linux-release
stage "linux-signed build (a launcher with the tests' release key)" build linux-signed
stage "icons" e2e tests/e2e/test_icons.py
stage "Linux launcher on Xvfb" env KELVARD_LAUNCHER=build/linux-release/src/window/kelvard-launcher \
    "$python" -m unittest -v tests/e2e/test_linux.py
stage "Linux launcher faults on Xvfb" env KELVARD_LAUNCHER=build/linux-release/src/window/kelvard-launcher \
    "$python" -m unittest -v tests/e2e/test_faults_linux.py
stage "fault checker: Linux launcher, headless and on Xvfb (seeded sequences)" \
    "$python" tests/faults/checker.py --headless 10 --gtk 3 --shrink-seconds 30
stage "release command with nginx and the launcher" env KELVARD_LAUNCHER=build/linux-release/src/window/kelvard-launcher \
    KELVARD_SIGNED_LAUNCHER=build/linux-signed/src/window/kelvard-launcher \
    KELVARD_RELEASE=build/linux-release/src/release/kelvard-release "$python" -m unittest -v tests/e2e/test_release.py
stage "windows-release build" build windows-release
stage "windows-signed build (a launcher with the tests' release key)" build windows-signed
stage "signing the Windows executables (osslsigncode)" env KELVARD_LAUNCHER_EXE=build/windows-release/src/window/KelvardLauncher.exe \
    KELVARD_RELEASE_EXE=build/windows-release/src/release/kelvard-release.exe "$python" -m unittest -v tests/e2e/test_signing.py
stage "unit tests under Wine" "$python" tests/support/wine_unit_tests.py build/windows-release/tests/unit_tests.exe
stage "HTTP exchange tests under Wine" "$python" tests/support/wine_unit_tests.py build/windows-release/tests/http_tests.exe
stage "release command under Wine" env KELVARD_RELEASE_EXE=build/windows-release/src/release/kelvard-release.exe \
    KELVARD_RELEASE=build/linux-release/src/release/kelvard-release "$python" -m unittest -v tests/e2e/test_release_wine.py
stage "Windows resources" env KELVARD_LAUNCHER_EXE=build/windows-release/src/window/KelvardLauncher.exe \
    "$python" -m unittest -v tests/e2e/test_resources.py
stage "Windows launcher under Wine" env KELVARD_LAUNCHER_EXE=build/windows-release/src/window/KelvardLauncher.exe \
    KELVARD_SIGNED_LAUNCHER_EXE=build/windows-signed/src/window/KelvardLauncher.exe \
    KELVARD_RELEASE=build/linux-release/src/release/kelvard-release "$python" -m unittest -v tests/e2e/test_windows.py
stage "fault checker: Windows launcher under Wine (seeded sequences)" \
    "$python" tests/faults/checker.py --wine 2 --wine-steps 4 --shrink-seconds 30

echo
[[ $failed -eq 0 ]] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
