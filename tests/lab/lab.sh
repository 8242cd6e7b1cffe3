#!/usr/bin/env bash
# Builds and removes the multi-host test lab (used by tests/support/lab.cc).
#
#   lab.sh up PREFIX N        make N hosts PREFIX-h0..h<N-1> joined by a bridge
#                             in PREFIX-sw; host i has eth0 = 10.251.0.<i+1>/24
#   lab.sh loss PREFIX I PCT [spare-task|drop-group-task]
#                             drop PCT% of UDP datagrams arriving at host I
#                             (0 removes the loss); with spare-task, datagrams
#                             whose third payload byte is 6 (a task
#                             announcement) always arrive; with
#                             drop-group-task, those sent to a multicast
#                             group never do
#   lab.sh down PREFIX        delete every namespace of the lab
#   lab.sh reap               delete brelk-* namespaces whose owner pid is dead
#
# PREFIX must look like brelk-<kind>-<pid>-<tag> so that reap can tell whose
# namespaces are stale. Nothing here touches the root namespace: the veth pairs
# are created inside the switch namespace and their far ends moved straight
# into the hosts, and addresses and routes exist only inside the hosts.
set -u

die() { echo "lab.sh: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || die "must run as root to create network namespaces"

reap() {
  local name _
  while read -r name _; do
    if [[ $name =~ ^brelk-[a-z]+-([0-9]+)- ]] && ! kill -0 "${BASH_REMATCH[1]}" 2>/dev/null; then
      ip netns delete "$name" 2>/dev/null || true
    fi
  done < <(ip netns list 2>/dev/null)
}

down() {
  local prefix=$1 name _
  while read -r name _; do
    [[ $name == "$prefix"-* ]] && ip netns delete "$name" 2>/dev/null
  done < <(ip netns list 2>/dev/null)
  return 0
}

up() {
  local prefix=$1 n=$2 sw="$1-sw" i h
  [[ $n =~ ^[0-9]+$ && $n -ge 1 && $n -le 200 ]] || die "bad host count '$n'"
  ip netns add "$sw" || die "cannot create namespace $sw"
  ip -n "$sw" link set lo up
  # Snooping off: the bridge floods every multicast datagram to all ports, as
  # a plain switch without IGMP snooping does.
  ip -n "$sw" link add br0 type bridge mcast_snooping 0 || die "cannot create bridge"
  ip -n "$sw" link set br0 up
  for ((i = 0; i < n; i++)); do
    h="$prefix-h$i"
    ip netns add "$h" || die "cannot create namespace $h"
    ip -n "$h" link set lo up
    # Keep IPv6 neighbour/MLD chatter off the bridge.
    ip netns exec "$h" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
    ip -n "$sw" link add "p$i" type veth peer name eth0 netns "$h" ||
      die "cannot create veth for host $i"
    ip -n "$sw" link set "p$i" master br0 up
    ip -n "$h" addr add "10.251.0.$((i + 1))/24" dev eth0
    # A segmented send (UDP_SEGMENT) is cut into its datagrams on the host's
    # own link, as a network card cuts it, not at the receivers' sockets: so
    # the bridge and the loss rule below see single datagrams, and a loss of
    # N % drops N % of the datagrams whatever the sender's offloads.
    ip -n "$h" link set eth0 gso_max_segs 1 || die "cannot limit segmentation on host $i"
    ip -n "$h" link set eth0 multicast on up
    ip -n "$h" route add 224.0.0.0/4 dev eth0 || die "cannot add multicast route on host $i"
  done
}

loss() {
  local prefix=$1 i=$2 pct=$3 task=${4:-} h="$1-h$2"
  [[ $pct =~ ^[0-9]+$ && $pct -le 100 ]] || die "bad loss '$pct'"
  [[ -z $task || $task == spare-task || $task == drop-group-task ]] || die "bad loss option '$task'"
  ip netns exec "$h" nft delete table ip brelk_loss 2>/dev/null
  [[ $pct -eq 0 && $task != drop-group-task ]] && return 0
  local rule="numgen random mod 100 < $pct drop"
  [[ $pct -eq 100 ]] && rule="drop"   # nft refuses "< 100" on a mod-100 value
  # A receiver that misses every copy of a task announcement sent to the
  # group is out of that task unless it can ask for it again; tests that
  # need every receiver in a lossy task spare the announcement (the type
  # byte follows the 8-byte UDP header and the 2-byte magic), and tests of
  # asking for it again drop every copy sent to a group (a copy sent to the
  # host alone still arrives).
  [[ $task == spare-task ]] && rule="@th,80,8 != 6 $rule"
  local rules="meta l4proto udp $rule"
  [[ $pct -eq 0 ]] && rules=""
  [[ $task == drop-group-task ]] &&
    rules="meta l4proto udp ip daddr 224.0.0.0/4 @th,80,8 == 6 drop"$'\n'"$rules"
  # The input hook runs after reassembly, so the loss is per datagram: a
  # 1638-byte data packet travels as two fragments on a 1500-byte link, and
  # dropping fragments independently would lose about twice as many
  # datagrams as asked. Only UDP is dropped, so ARP and the lab's own
  # plumbing are spared.
  ip netns exec "$h" nft -f - <<NFT || die "cannot set loss on host $i"
table ip brelk_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    $rules
  }
}
NFT
}

case ${1:-} in
  up)   [[ $# -eq 3 ]] || die "usage: lab.sh up PREFIX N"; reap; up "$2" "$3" || { down "$2"; exit 1; } ;;
  loss) [[ $# -eq 4 || $# -eq 5 ]] || die "usage: lab.sh loss PREFIX I PCT [spare-task|drop-group-task]"
        loss "$2" "$3" "$4" "${5:-}" ;;
  down) [[ $# -eq 2 ]] || die "usage: lab.sh down PREFIX"; down "$2" ;;
  reap) reap ;;
  *) die "usage: lab.sh up|loss|down|reap ..." ;;
esac
