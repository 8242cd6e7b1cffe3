#!/bin/sh
# Runs the real program on one host (inside netns_run, with multicast on
# loopback): a receiver with --once --json, a sender of a small tree with no
# options (a folder goes as its whole tree, into the receive folder itself),
# then checks both exit statuses and that the tree arrived byte for byte.
# Usage: loopback_check.sh BRELK_PROGRAM
set -eu
case $1 in
/*) brelk=$1 ;;
*) brelk=$PWD/$1 ;;
esac
tmp=$(mktemp -d)
trap 'kill "$rpid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
rpid=

mkdir -p "$tmp/src/tree/sub" "$tmp/src/tree/empty" "$tmp/recv"
head -c 300000 /dev/urandom >"$tmp/src/tree/random.bin"
head -c 3288 /dev/urandom >"$tmp/src/tree/sub/three_blocks.bin"  # 3 x 1096
: >"$tmp/src/tree/sub/empty.txt"

# A network that cannot be set up is explained by what failed and errno
# (192.0.2.1 is no address of this host).
status=0
"$brelk" receive --once --iface 192.0.2.1 --dir "$tmp/recv" 2>"$tmp/setup.err" || status=$?
if [ "$status" -ne 8 ] || ! grep -q 'could not be set up on .*: .* (errno [0-9]*)$' "$tmp/setup.err"; then
  echo "receive on a foreign interface: exit $status"
  cat "$tmp/setup.err"
  exit 1
fi

# A selection that sends nothing is refused before any wait: here only
# subfolders, with --top-level.
mkdir -p "$tmp/only_sub/a" && : >"$tmp/only_sub/a/f"
status=0
"$brelk" send --top-level --wait 30 "$tmp/only_sub" 2>"$tmp/nothing.err" >/dev/null || status=$?
if [ "$status" -ne 2 ] || ! grep -q 'nothing to send' "$tmp/nothing.err"; then
  echo "send of nothing: exit $status"
  cat "$tmp/nothing.err"
  exit 1
fi

# A name receivers cannot store is named, and --strict refuses to send
# without it.
mkdir -p "$tmp/odd" && : >"$tmp/odd/ok" && : >"$tmp/odd/back\\slash"
status=0
"$brelk" send --strict --wait 30 "$tmp/odd" 2>"$tmp/strict.err" >/dev/null || status=$?
if [ "$status" -ne 2 ] || ! grep -q 'left out: .*back\\slash: its name holds a character' "$tmp/strict.err" ||
  ! grep -q -- '--strict: not sending' "$tmp/strict.err"; then
  echo "strict send of a name receivers cannot store: exit $status"
  cat "$tmp/strict.err"
  exit 1
fi

"$brelk" receive --once --json --drive "Z=$tmp/recv" >"$tmp/receive.json" 2>"$tmp/receive.err" &
rpid=$!
i=0
until grep -q '"event":"listening"' "$tmp/receive.json"; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "receiver never listened"; cat "$tmp/receive.err"; exit 1; }
  sleep 0.1
done

status=0
(cd "$tmp/src" && "$brelk" send --wait 5 --json tree) \
  >"$tmp/send.json" 2>"$tmp/send.err" || status=$?
rstatus=0
wait "$rpid" || rstatus=$?
rpid=

if [ "$status" -ne 0 ] || [ "$rstatus" -ne 0 ]; then
  echo "send exit $status, receive exit $rstatus"
  cat "$tmp/send.err" "$tmp/receive.err"
  exit 1
fi
grep -q '"event":"summary".*"failed":\[\].*"exit":0' "$tmp/send.json"
grep -q '"event":"end","code":0,"complete":true' "$tmp/receive.json"
diff -r "$tmp/src/tree" "$tmp/recv/tree"
echo "loopback check passed"
