#!/bin/sh
# Host SMS sender of alarm_manager: queues one SMS in an smstools-style
# outgoing spool directory.
#
#   sendalarm.sh "AT+ALARMSMS <phone> <message>"
#
# Exactly one argument. <phone> runs up to the first blank; everything after
# that blank, to the very end, is the message, byte for byte (quotes, "$",
# backquotes, newlines, leading and trailing blanks included; it is only ever
# written to the file, never interpreted). The phone number may hold only
# the characters 0-9 A-Z a-z + # * and -, so it can never add a header line
# or reach anything but the To: field.
#
# The SMS file holds "To: <phone>", a blank line, then the message. It is
# written under a hidden temporary name in the spool directory and then
# given its final name, alarm_<YYYYmmddHHMMSS>_<pid>_<unique>, in one step,
# so a spooler never sees a partly written file. Its access rights follow
# the umask, as for any file the caller writes.
#
# Environment: SMS_SPOOL_DIR, the spool directory (default
# /var/spool/sms/outgoing); it must exist.
# Exit status: 0 queued, 1 the file could not be written, 2 bad argument.

LC_ALL=C
export LC_ALL

prog=sendalarm.sh
spool=${SMS_SPOOL_DIR:-/var/spool/sms/outgoing}

fail() {
    printf '%s: %s\n' "$prog" "$1" >&2
    exit "$2"
}

[ "$#" -eq 1 ] || fail "expected one argument \"AT+ALARMSMS <phone> <message>\", got $#" 2

arg=$1
case $arg in
    "AT+ALARMSMS "*) ;;
    *) fail "argument does not start with \"AT+ALARMSMS \"" 2 ;;
esac
rest=${arg#"AT+ALARMSMS "}
case $rest in
    *" "*) ;;
    *) fail "no blank between phone number and message" 2 ;;
esac
phone=${rest%%" "*}
message=${rest#*" "}
[ -n "$phone" ] || fail "no phone number" 2
case $phone in
    *[!0-9A-Za-z+#*-]*) fail "phone number has characters outside 0-9 A-Z a-z + # * -" 2 ;;
esac

[ -d "$spool" ] || fail "spool directory $spool does not exist" 1

tmp=$(mktemp "$spool/.alarm.XXXXXXXXXX") || fail "cannot create a file in $spool" 1
trap 'rm -f "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

mask=$(umask)
mode=$(printf '%o' $((0666 & ~0$mask)))
if ! printf 'To: %s\n\n%s' "$phone" "$message" >"$tmp" || ! chmod "$mode" "$tmp"; then
    fail "cannot write $tmp" 1
fi

# A hard link gives the final name without ever replacing an existing
# file; a file system without hard links gets a plain rename.
stamp=$(date +%Y%m%d%H%M%S)
unique=${tmp##*.}
n=0
while :; do
    final=$spool/alarm_${stamp}_$$_${unique}$( [ "$n" -eq 0 ] || printf '_%d' "$n" )
    if ln "$tmp" "$final" 2>/dev/null; then
        exit 0  # the trap removes the temporary name
    fi
    if [ ! -e "$final" ]; then
        mv "$tmp" "$final" || fail "cannot move $tmp to $final" 1
        exit 0
    fi
    n=$((n + 1))
done
