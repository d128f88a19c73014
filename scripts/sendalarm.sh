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
# or reach anything but the To: field. One leading "+" is dropped: the spool
# file carries an international number without it ("+4917..." -> "4917...").
#
# The SMS file holds "To: <phone>", a blank line, then the message. It is
# written under a fresh hidden name in the spool directory that nobody can
# know beforehand (64 random bits), created exclusively (a file or symbolic
# link put under that name first makes the creation fail, and another name
# is tried), and then given its final name,
# alarm_<YYYYmmddHHMMSS>_<pid>_<unique>, in one step by a hard link that
# never replaces an existing name, so a spooler never sees a partly
# written file. Its access rights come from the umask when it is created;
# nothing is ever written or re-moded by name after that, so whoever else
# can write the spool directory cannot redirect the write to another file.
#
# The spool directory is refused when it is a symbolic link, is owned by
# neither the caller nor root, or can be written by others without the
# sticky bit. A group-writable directory without the sticky bit is accepted
# only when its group is the spooler's group named in SMS_SPOOL_GROUP. The
# script works inside the directory it checked, so the path being replaced
# afterwards cannot send the file elsewhere.
#
# Environment: SMS_SPOOL_DIR, the spool directory (default
# /var/spool/sms/outgoing); it must exist. SMS_SPOOL_GROUP, the spooler's
# group (name or number) that may write the spool directory.
# Exit status: 0 queued, 1 the file could not be written, 2 bad argument.

LC_ALL=C
export LC_ALL
set -C  # ">" onto a name that does not exist creates the file exclusively

prog=sendalarm.sh
spool=${SMS_SPOOL_DIR:-/var/spool/sms/outgoing}
tries=10  # fresh names tried before giving up; a clash needs a guessed name

fail() {
    printf '%s: %s\n' "$prog" "$1" >&2
    exit "$2"
}

# Sixteen hex digits from the kernel's random source.
random_hex() {
    r=$(od -An -N8 -tx1 /dev/urandom 2>/dev/null | tr -d ' \n')
    case $r in
        ????????????????) case $r in *[!0-9a-f]*) return 1 ;; esac ;;
        *) return 1 ;;
    esac
    printf '%s' "$r"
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
phone=${phone#+}
[ -n "$phone" ] || fail "no phone number after the \"+\"" 2

# The spool directory: checked, then entered, then checked again to be the
# directory the path named, so every name below is relative to it.
while :; do
    case $spool in
        ?*/) spool=${spool%/} ;;
        *) break ;;
    esac
done
case $spool in
    /*) ;;
    *) spool=$(pwd -P)/$spool || fail "cannot resolve the spool directory $spool" 1 ;;
esac
[ ! -L "$spool" ] || fail "spool directory $spool is a symbolic link" 1
[ -d "$spool" ] || fail "spool directory $spool does not exist" 1
# The inode of the path itself (ls -d does not follow a symbolic link),
# taken before entering it: the directory entered must be that one, so a
# path swapped for a link, and back, between the checks is caught.
set -f
# shellcheck disable=SC2046  # the fields of ls are meant to be split
set -- $(ls -ldin -- "$spool" 2>/dev/null) ""
set +f
case $2 in d*) inode=$1 ;; *) fail "spool directory $spool was replaced while being opened" 1 ;; esac
cd -P -- "$spool" 2>/dev/null || fail "cannot enter the spool directory $spool" 1
set -f
# shellcheck disable=SC2046
set -- $(ls -ldin .) ""
set +f
# -ef (same device and inode) is in dash, bash and busybox sh alike.
# shellcheck disable=SC3013
if [ "$1" != "$inode" ] || [ -L "$spool" ] || ! [ "$spool" -ef . ]; then
    fail "spool directory $spool was replaced while being opened" 1
fi

numeric=$(ls -ldn .) || fail "cannot read the owner and mode of $spool" 1
named=$(ls -ld .) || fail "cannot read the group of $spool" 1
set -f
# shellcheck disable=SC2086  # the fields of ls are meant to be split
set -- $numeric
perms=$1 uid=$3 gid=$4
# shellcheck disable=SC2086
set -- $named
group=${4:-$gid}
set +f
case $perms in d?????????*) ;; *) fail "cannot read the mode of $spool" 1 ;; esac
case :$uid:$gid: in *::* | *[!0-9:]*) fail "cannot read the owner of $spool" 1 ;; esac
me=$(id -u) || fail "cannot learn the caller's user id" 1
[ "$uid" = 0 ] || [ "$uid" = "$me" ] ||
    fail "spool directory $spool is owned by user $uid, neither the caller nor root" 1
case $perms in
    ?????????[tT]*) ;;  # sticky: nobody removes or renames another's file
    ????????w*) fail "spool directory $spool is writable by others without the sticky bit" 1 ;;
    ?????w????+*) fail "spool directory $spool is writable through an access control list" 1 ;;
    ?????w*)
        case ${SMS_SPOOL_GROUP:-} in
            "$group" | "$gid") ;;
            *)
                fail "spool directory $spool is writable by group $group (not SMS_SPOOL_GROUP) without the sticky bit" 1
                ;;
        esac
        ;;
esac

# The message file, created exclusively under a fresh name and written
# through the descriptor of that creation.
tmp=
trap '[ -z "$tmp" ] || rm -f -- "$tmp"' EXIT
trap 'exit 1' HUP INT TERM
n=0
while [ -z "$tmp" ]; do
    [ "$n" -lt "$tries" ] || fail "cannot create a new file in $spool" 1
    n=$((n + 1))
    name=.alarm.$(random_hex) || fail "cannot read random bytes (od -An -N8 -tx1 /dev/urandom)" 1
    made=
    { { made=1; printf 'To: %s\n\n%s' "$phone" "$message" >&3; } 3>"$name"; } 2>/dev/null
    written=$?
    [ -z "$made" ] || tmp=$name
done
[ "$written" -eq 0 ] || fail "cannot write $spool/$tmp" 1

# A hard link gives the final name without ever replacing an existing
# name; a file system without hard links gets a plain rename onto a name
# that does not exist.
stamp=$(date +%Y%m%d%H%M%S)
n=0
while [ "$n" -lt "$tries" ]; do
    n=$((n + 1))
    final=alarm_${stamp}_$$_$(random_hex) || fail "cannot read random bytes (od -An -N8 -tx1 /dev/urandom)" 1
    if ln -- "$tmp" "$final" 2>/dev/null; then
        exit 0  # the trap removes the temporary name
    fi
    if [ ! -e "$final" ] && [ ! -L "$final" ]; then
        mv -- "$tmp" "$final" || fail "cannot move $spool/$tmp to $spool/$final" 1
        tmp=
        exit 0
    fi
done
fail "cannot give $spool/$tmp a free final name" 1
