#!/usr/bin/env bash
# Checks of the install tree, run by ctest (tests/install.cmake). Each check
# installs the build into a private temporary directory.
#
# Usage: install_tree.sh CHECK BUILD_DIR SOURCE_DIR TOOLS [EMULATOR]
#   CHECK      UsrLayout | OtherPrefix | UnitsVerify | UnitsSecurity | ExampleConfig
#   TOOLS      comma-separated tool programs the build has (rmsd,rmsctl,alarmctl)
#   EMULATOR   command that runs the build's programs (cross builds)
# Exit status 0 = passed, 77 = skipped (with the reason printed), else failed.
set -euo pipefail

check=$1
build=$2
source=$3
IFS=',' read -r -a tools <<< "${4:-}"
read -r -a emulator <<< "${5:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/amtest.install.XXXXXX")
daemon_pid=
shm_key=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "$shm_key" ]; then ipcrm -M "$shm_key" 2>/dev/null || true; ipcrm -S "$shm_key" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_exec() { [ -f "$1" ] && [ -x "$1" ] || fail "missing or not executable: $1"; }
expect_line() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }
has_tool() { local t; for t in "${tools[@]}"; do [ "$t" = "$1" ] && return 0; done; return 1; }
finish() {
  if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
  echo "$check: passed"
  exit 0
}

# cmake --install with prefix $2, staged into DESTDIR $1 when it is not empty.
install_tree() {
  if [ -n "$1" ]; then
    DESTDIR="$1" cmake --install "$build" --prefix "$2" > "$work/install.log" 2>&1
  else
    env -u DESTDIR cmake --install "$build" --prefix "$2" > "$work/install.log" 2>&1
  fi || { cat "$work/install.log" >&2; echo "cmake --install failed" >&2; exit 1; }
}

# The files of a staged tree, as absolute paths of the target system.
staged_files() {
  (cd "$1" && find . -type f -o -type l | sed 's|^\./|/|' | sort)
}

# Files every tree holds under the prefix $2, staged in $1; $3 is where the
# sender script was put.
check_common() {
  local root=$1 prefix=$2 sender=$3
  # (Installed programs may differ from the built ones by their run path.)
  expect_exec "$root$prefix/sbin/alarm_manager"
  for t in rmsd rmsctl alarmctl; do
    if has_tool "$t"; then
      expect_exec "$root$prefix/bin/$t"
    else
      [ ! -e "$root$prefix/bin/$t" ] || fail "$t installed although not built"
    fi
  done
  expect_file "$root$prefix/share/doc/alarm_manager/alarm_manager.conf.example"
  cmp -s "$source/dist/alarm_manager.conf.example" "$root$prefix/share/doc/alarm_manager/alarm_manager.conf.example" \
    || fail "installed example configuration differs from dist/alarm_manager.conf.example"
  expect_file "$root$prefix/share/doc/alarm_manager/examples/mail-network.conf"
  expect_file "$root$prefix/share/doc/alarm_manager/examples/mqtt-network.conf"
  expect_file "$root$prefix/lib/tmpfiles.d/alarm-manager.conf"

  local page
  for page in man8/alarm_manager.8 man5/alarm_manager.conf.5; do
    expect_file "$root$prefix/share/man/$page"
  done
  if has_tool rmsd; then
    expect_file "$root$prefix/share/man/man8/rmsd.8"
    expect_file "$root$prefix/lib/tmpfiles.d/rmsd.conf"
  fi
  if has_tool rmsctl; then expect_file "$root$prefix/share/man/man1/rmsctl.1"; fi

  local units=$root$prefix/lib/systemd/system
  expect_file "$units/rmsd.service"
  expect_file "$units/alarm_manager.service"
  expect_line "$units/rmsd.service" "ExecStart=$prefix/bin/rmsd"
  expect_line "$units/rmsd.service" "Restart=on-failure"
  expect_line "$units/alarm_manager.service" "ExecStart=$prefix/sbin/alarm_manager"
  expect_line "$units/alarm_manager.service" "Requires=rmsd.service"
  expect_line "$units/alarm_manager.service" "After=rmsd.service"
  expect_line "$units/alarm_manager.service" "Restart=on-failure"
  expect_line "$units/alarm_manager.service" "RestartPreventExitStatus=78"
  expect_line "$units/alarm_manager.service" "Environment=ALARM_MANAGER_SENDER=$sender"
  expect_line "$units/rmsd.service" "EnvironmentFile=-/etc/default/rmsd"
  expect_line "$units/alarm_manager.service" "EnvironmentFile=-/etc/default/alarm-manager"
  # The daemon's stop waits out one subscription (10 s) and a send.
  local stop
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9][0-9]*\)s\{0,1\}$/\1/p' "$units/alarm_manager.service")
  [ -n "$stop" ] && [ "$stop" -ge 20 ] || fail "TimeoutStopSec of alarm_manager.service is not at least 20 s: '$stop'"
  if grep -qE '@[A-Za-z_]+@' "$units/rmsd.service" "$units/alarm_manager.service"; then
    fail "unsubstituted @...@ left in a unit"
  fi

  # The installed program runs.
  local out
  out=$("${emulator[@]}" "$root$prefix/sbin/alarm_manager" -v) || fail "installed alarm_manager -v failed"
  case "$out" in
    *"Current version of "*" is 1.4.0.2 "*"commit "[0-9a-f]*) ;;
    *) fail "installed alarm_manager -v printed: $out" ;;
  esac
}

case "$check" in
UsrLayout)
  # Installing to /usr: the sender script lands where the daemon runs it.
  install_tree "$work/root" /usr
  files=$(staged_files "$work/root")
  check_common "$work/root" /usr /usr/sbin/sendalarm.sh
  if [ -f "$source/scripts/sendalarm.sh" ]; then
    expect_exec "$work/root/usr/sbin/sendalarm.sh"
    cmp -s "$source/scripts/sendalarm.sh" "$work/root/usr/sbin/sendalarm.sh" || fail "installed sendalarm.sh differs"
  fi
  outside=$(grep -v '^/usr/' <<< "$files" || true)
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  finish
  ;;
OtherPrefix)
  # Any other prefix: nothing outside it, the sender script kept in share/.
  prefix=/opt/alarm_manager
  install_tree "$work/root" "$prefix"
  files=$(staged_files "$work/root")
  check_common "$work/root" "$prefix" "$prefix/share/alarm_manager/sendalarm.sh"
  if [ -f "$source/scripts/sendalarm.sh" ]; then
    expect_exec "$work/root$prefix/share/alarm_manager/sendalarm.sh"
  fi
  [ ! -e "$work/root/usr" ] || fail "a prefix of $prefix wrote into /usr: $(cd "$work/root" && find usr)"
  outside=$(grep -v "^$prefix/" <<< "$files" || true)
  [ -z "$outside" ] || fail "files outside $prefix: $outside"
  finish
  ;;
UnitsVerify)
  if ! command -v systemd-analyze > /dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
  fi
  if ! has_tool rmsd; then
    echo "SKIP: rmsd is not built, rmsd.service has no program to start"
    exit 77
  fi
  # A real prefix inside the temporary directory, so that the units' programs
  # exist at the paths they name.
  prefix=$work/usr
  install_tree "" "$prefix"
  units=$prefix/lib/systemd/system
  # The units' Documentation= pages are looked up: they must be installed.
  if ! MANPATH="$prefix/share/man" systemd-analyze verify "$units/rmsd.service" "$units/alarm_manager.service" \
      > "$work/verify.log" 2>&1; then
    fail "systemd-analyze verify failed"
  fi
  # Warnings (unknown keys, bad values) do not change the status; any output
  # is a finding.
  if [ -s "$work/verify.log" ]; then
    fail "systemd-analyze verify reported:"
    cat "$work/verify.log" >&2
  fi
  finish
  ;;
UnitsSecurity)
  # The sandbox of each unit, as systemd rates it: exposure at most 3.5.
  prefix=$work/usr
  install_tree "" "$prefix"
  units=$prefix/lib/systemd/system
  rc=0
  "$source/scripts/unit-exposure" 3.5 "$units/rmsd.service" "$units/alarm_manager.service" || rc=$?
  if [ "$rc" -eq 77 ]; then echo "SKIP: see above"; exit 77; fi
  [ "$rc" -eq 0 ] || fail "a unit's exposure is above 3.5"
  finish
  ;;
ExampleConfig)
  # The shipped example configuration, read by the installed daemon: every
  # record is accepted but the one the example disables.
  prefix=$work/usr
  install_tree "" "$prefix"
  # The tests' key scheme: 0x6d, the process id's low 16 bits, a sequence byte.
  for i in $(seq 1 255); do
    key=$(printf '0x6d%04x%02x' $(( $$ & 0xFFFF )) "$i")
    { ipcs -m; ipcs -s; } | awk '{print $1}' | grep -qix "$key" || break
  done
  shm_key=$key
  ALARM_MANAGER_CONFIG="$prefix/share/doc/alarm_manager/alarm_manager.conf.example" \
  ALARM_MANAGER_START_DELAY_MS=0 ALARM_MANAGER_SHM_KEY="$shm_key" \
  RMS_SOCKET="$work/rms.sock" ALARM_MANAGER_SENDER=/bin/true \
    "${emulator[@]}" "$prefix/sbin/alarm_manager" > "$work/out.log" 2> "$work/err.log" < /dev/null &
  daemon_pid=$!
  started=
  for i in $(seq 1 300); do
    if grep -q "alarm manager startted" "$work/out.log"; then started=1; break; fi
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] || fail "the daemon did not start on the example configuration"
  kill -TERM "$daemon_pid" 2>/dev/null || true
  for i in $(seq 1 300); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$daemon_pid" 2>/dev/null; then
    fail "the daemon did not stop within 30 s of SIGTERM"
  else
    wait "$daemon_pid" || fail "the daemon ended with status $?"
    daemon_pid=
  fi
  disabled=$(grep -c "this alarm event is setted to disable" "$work/err.log" || true)
  rejected=$(grep -c "invalid alarm event info string(" "$work/err.log" || true)
  badcond=$(grep -c "invalid alarm event condition string(" "$work/err.log" || true)
  [ "$disabled" -eq 1 ] && [ "$rejected" -eq 1 ] && [ "$badcond" -eq 0 ] \
    || fail "expected exactly the disabled record to be skipped (disabled $disabled, skipped $rejected, bad conditions $badcond)"
  if has_tool alarmctl; then
    # The installed alarmctl: the same verdict on the example, and the store
    # the daemon just left behind, with no daemon attached.
    example=$prefix/share/doc/alarm_manager/alarm_manager.conf.example
    out=$("${emulator[@]}" "$prefix/bin/alarmctl" check "$example") || fail "alarmctl check on the example ended with $?: $out"
    grep -qx 'alarm4 line [0-9]* "Overtemperature": OFF (disabled)' <<< "$out" || fail "alarmctl check printed: $out"
    [ "$(grep -c ': OK$' <<< "$out")" -eq 3 ] || fail "alarmctl check does not accept alarm1 to alarm3: $out"
    out=$(ALARM_MANAGER_CONFIG="$example" ALARM_MANAGER_SHM_KEY="$shm_key" "${emulator[@]}" "$prefix/bin/alarmctl" status) \
      || fail "alarmctl status ended with $?: $out"
    grep -q "^trigger store $shm_key: *no daemon attached" <<< "$out" || fail "alarmctl status printed: $out"
    [ "$(grep -c ' 0 of ' <<< "$out")" -eq 2 ] || fail "alarmctl status does not show two limited alarms without sends: $out"
    grep -q '^Door  *{\$40020}  *0 (no limit)  *never ' <<< "$out" || fail "alarmctl status does not show the change alarm without limit: $out"
  fi
  if [ "$failures" -ne 0 ]; then
    echo "--- daemon stdout" >&2; cat "$work/out.log" >&2
    echo "--- daemon stderr" >&2; cat "$work/err.log" >&2
  fi
  finish
  ;;
*)
  echo "unknown check: $check" >&2
  exit 2
  ;;
esac
