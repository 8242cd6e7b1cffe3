# Sourced by scripts/test: the Windows part of the suite (--windows).

brelk_windows_packages=(g++-mingw-w64-x86-64 mingw-w64 wine wine64)

# brelk_wine_units WINDOWS_BUILD [GTEST_ARGS...]
# Runs WINDOWS_BUILD's brelk_windows_tests.exe, then brelk_unload_check.exe
# (Brelk.dll unloaded, and the process ended, while a receiver's threads
# run; each must end within 30 s with status 0), under Wine, alone in a private
# network namespace (its sockets and multicast stay on that loopback), with a
# Wine prefix of its own under WINDOWS_BUILD/wine-units (made on first use),
# HOME a scratch folder there, no display, and drive T: mapped to an empty
# scratch folder for the tests that send a mapped tree. The Wine server and
# its services start before the program (a first Wine process would leave
# them holding the output open) and stop at the end, also on failure.
brelk_wine_units() {
  local build=$1
  shift
  local work="$build/wine-units"
  local exe="$build/tests/windows/units/brelk_windows_tests.exe"
  [[ -f $exe ]] || { echo "no $exe" >&2; return 1; }
  mkdir -p "$work/home"
  rm -rf "$work/drive-t"
  mkdir -p "$work/drive-t"
  (
    export HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all
    unset DISPLAY
    # Whatever happens below, no server of this prefix outlives the run
    # (its socket is a file, so this reaches it in the namespace too).
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    unshare -n bash -c '
      set -e
      ip link set lo up
      ip link set lo multicast on
      ip route add 224.0.0.0/4 dev lo
      trap "wineserver -k >/dev/null 2>&1 || true" EXIT
      work=$1
      shift
      exe=$1
      shift
      [[ -f $WINEPREFIX/system.reg ]] || wineboot -i >"$work/wineboot.log" 2>&1 || true
      wineserver -k >/dev/null 2>&1 || true
      ln -sfn "$work/drive-t" "$WINEPREFIX/dosdevices/t:"
      wineserver -p >"$work/wineserver.log" 2>&1
      wine wineboot >>"$work/wineboot.log" 2>&1 || true
      set +e
      timeout 600 wine "$exe" "$@"
      status=$?
      # Under Wine Z:\ is the root of the Linux file system.
      dll=$(dirname "$(dirname "$(dirname "$(dirname "$exe")")")")/Brelk.dll
      dll="Z:${dll//\//\\}"
      unload=$(dirname "$exe")/brelk_unload_check.exe
      for how in free exit; do
        if timeout 30 wine "$unload" "$dll" "$how"; then
          echo "unload check ($how): passed"
        else
          echo "unload check ($how): FAILED" >&2
          status=1
        fi
      done
      exit $status
    ' units "$work" "$exe" "$@"
  )
}
