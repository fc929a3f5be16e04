#!/usr/bin/env bash
# A receiver under a flood. Computer B receives a pairing-key stream from computer A and plays it into
# its own PulseAudio daemon, first alone, then while computer C sends it, as fast as one core sends,
# forged audio, hellos and probes (bench/flood.cpp, which counts the answers it gets). Then B runs with no
# stream, first as a pairing-key receiver flooded with hellos and probes alone, then as a nearby receiver
# flooded with nearby probes and hellos alone: what it answers.
#
# A, B and C are network namespaces on a bridge in a fourth (10.232.0.1, .2 and .3, which exist only
# inside them). Per run: the receiver's statistics line (underruns, lost frames, longest gap between
# packets), its resident memory before and after, its CPU, the datagrams its socket took and dropped,
# what it logged, and the answers to the flood over the flood's bytes (amplification).
#
# Run as root: bench/flood.sh [options]; --help lists them. About 18 s. Not part of the test suite.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/flood.sh [--quillotone PATH] [--flood PATH] [--seconds S] [--results DIR]
  --quillotone PATH  the quillotone executable (default build/quillotone)
  --flood PATH       the flood tool (default: bench/flood beside the quillotone build)
  --seconds S        length of each stream run, with or without the flood (default 3); the runs
                     without a stream flood for half as long
  --results DIR      where logs and the flood's JSON are kept (default: a new /tmp dir)
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
quillotone=$repo/build/quillotone
flood=
seconds=3
results=
while [ $# -gt 0 ]; do
    case $1 in
        --quillotone) quillotone=$2; shift 2 ;;
        --flood) flood=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --results) results=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces and private daemons)" >&2; exit 1; }
quillotone=$(readlink -f "$quillotone")
[ -n "$flood" ] || flood=$(dirname "$quillotone")/bench/flood
flood=$(readlink -f "$flood")
[ -x "$quillotone" ] || { echo "no quillotone executable at $quillotone" >&2; exit 1; }
[ -x "$flood" ] || { echo "no flood tool at $flood (cmake --build build --target flood)" >&2; exit 1; }

work=$(mktemp -d /tmp/quillotone-flood.XXXXXX)
[ -n "$results" ] || results=$work/results
mkdir -p "$results"
results=$(readlink -f "$results")
ns_a=qflA$$
ns_b=qflB$$
ns_c=qflC$$
ns_br=qflBr$$
ip_a=10.232.0.1
ip_b=10.232.0.2
ip_c=10.232.0.3
pulse_log_level=1
run_name=flood
# shellcheck source=bench/hosts.sh
source "$repo/bench/hosts.sh"

cleanup() {
    stop_all
    for ns in "$ns_a" "$ns_b" "$ns_c" "$ns_br"; do ip netns del "$ns" 2>/dev/null || true; done
    find "$work" -mindepth 1 -maxdepth 1 ! -path "$results" -exec rm -rf {} + 2>/dev/null || true
    [ "$results" = "$work/results" ] || rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
started=$(date +%s.%N)

# ---- network: each computer's veth is made inside its namespace, its peer inside the bridge's ----
ip netns add "$ns_br"
ip -n "$ns_br" link add br0 type bridge
ip -n "$ns_br" link set br0 up
for host in a b c; do
    ns=$(ns_of $host); ip_var=ip_$host
    ip netns add "$ns"
    ip -n "$ns" link add eth0 type veth peer name "v$host" netns "$ns_br"
    ip -n "$ns_br" link set "v$host" master br0 up
    ip -n "$ns" addr add "${!ip_var}/24" dev eth0
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default dev eth0
    mkdir -p "$work/$host/run" "$work/$host/home"
    chmod 700 "$work/$host/run"
done

# ---- measuring ----
# udp NS FIELD: a field of the namespace's UDP counters (InDatagrams, OutDatagrams, RcvbufErrors…).
udp() {
    ip netns exec "$1" cat /proc/net/snmp | awk -v f="$2" '
        /^Udp:/ { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 } else print $col[f] }'
}
rss_kb() { awk '/^VmRSS/ { print $2 }' /proc/"$1"/status; }
log_lines() { if [ -f "$work/b/home/.quillotone/audio.log" ]; then wc -l <"$work/b/home/.quillotone/audio.log"; else echo 0; fi; }
wait_playing() {  # wait_playing LINES: B plays, and has said so after line LINES of its log
    for _ in $(seq 100); do
        [ -n "$(pa b list short sink-inputs 2>/dev/null)" ] &&
            tail -n +"$(($1 + 1))" "$work/b/home/.quillotone/audio.log" 2>/dev/null | grep -q "Playing from" && return 0
        sleep 0.1
    done
    echo "nothing plays on B" >&2
    return 1
}

# stream_run NAME yes|no: B receives A's stream for $seconds, flooded by C or not; one line of
# key=value figures to $results/NAME.txt.
stream_run() {
    local name=$1 flooded=$2 cmd rpid spid
    local lines0; lines0=$(log_lines)
    host_cmd b; "${cmd[@]}" "$quillotone" receive >"$results/$name.receive.out" 2>&1 &
    rpid=$!; pids+=("$rpid")
    sleep 0.3
    host_cmd a; "${cmd[@]}" "$quillotone" send $ip_b >"$results/$name.send.out" 2>&1 &
    spid=$!; pids+=("$spid")
    wait_playing "$lines0"
    sleep 0.5
    local rss0 cpu0 in0 drop0 out0 t0 fpid=
    rss0=$(rss_kb "$rpid"); cpu0=$(cpu_ns "$rpid")
    in0=$(udp "$ns_b" InDatagrams); drop0=$(udp "$ns_b" RcvbufErrors); out0=$(udp "$ns_a" OutDatagrams)
    t0=$(date +%s.%N)
    if [ "$flooded" = yes ]; then
        ip netns exec "$ns_c" "$flood" --to $ip_b --seconds "$seconds" >"$results/$name.flood.json" &
        fpid=$!
    fi
    sleep "$seconds"
    [ -z "$fpid" ] || wait "$fpid"
    local rss1 cpu1 in1 drop1 out1 t1
    t1=$(date +%s.%N)
    rss1=$(rss_kb "$rpid"); cpu1=$(cpu_ns "$rpid")
    in1=$(udp "$ns_b" InDatagrams); drop1=$(udp "$ns_b" RcvbufErrors); out1=$(udp "$ns_a" OutDatagrams)
    stop_pid "$rpid"; stop_pid "$spid"
    local stats; stats=$(tail -n +"$((lines0 + 1))" "$work/b/home/.quillotone/audio.log" | grep "jitter buffer" | tail -1)
    tail -n +"$((lines0 + 1))" "$work/b/home/.quillotone/audio.log" >"$results/$name.audio-b.log"
    echo "seconds=$(echo "$t1 - $t0" | bc) rss0=$rss0 rss1=$rss1 cpu_ns=$((cpu1 - cpu0)) in=$((in1 - in0)) \
dropped=$((drop1 - drop0)) stream_sent=$((out1 - out0)) log_lines=$(wc -l <"$results/$name.audio-b.log") \
output_bytes=$(wc -c <"$results/$name.receive.out") stats=\"$stats\"" >"$results/$name.txt"
}

# answer_run NAME KINDS COMMAND...: B runs COMMAND (a receiver with nothing playing) while C floods it for
# half of $seconds with KINDS alone: the datagrams it answers.
answer_run() {
    local name=$1 kinds=$2 cmd rpid lines0; shift 2
    lines0=$(log_lines)
    host_cmd b; "${cmd[@]}" "$quillotone" "$@" >"$results/$name.receive.out" 2>&1 &
    rpid=$!; pids+=("$rpid")
    for _ in $(seq 50); do
        tail -n +"$((lines0 + 1))" "$work/b/home/.quillotone/audio.log" 2>/dev/null | grep -q "Waiting for audio" && break
        sleep 0.1
    done
    sleep 0.5  # the playback thread has its stream open
    local half rss0 cpu0 in0 drop0
    half=$(echo "scale=1; $seconds / 2" | bc)
    rss0=$(rss_kb "$rpid"); cpu0=$(cpu_ns "$rpid")
    in0=$(udp "$ns_b" InDatagrams); drop0=$(udp "$ns_b" RcvbufErrors)
    ip netns exec "$ns_c" "$flood" --to $ip_b --seconds "$half" --kinds "$kinds" >"$results/$name.flood.json"
    local rss1 cpu1 in1 drop1
    rss1=$(rss_kb "$rpid"); cpu1=$(cpu_ns "$rpid")
    in1=$(udp "$ns_b" InDatagrams); drop1=$(udp "$ns_b" RcvbufErrors)
    stop_pid "$rpid"
    tail -n +"$((lines0 + 1))" "$work/b/home/.quillotone/audio.log" >"$results/$name.audio-b.log"
    echo "seconds=$half rss0=$rss0 rss1=$rss1 cpu_ns=$((cpu1 - cpu0)) in=$((in1 - in0)) dropped=$((drop1 - drop0)) \
stream_sent=0 log_lines=$(wc -l <"$results/$name.audio-b.log") \
output_bytes=$(grep -v "^Waiting for audio$" "$results/$name.receive.out" | wc -c) stats=\"\"" >"$results/$name.txt"
}

start_pulse a
start_pulse b
on b "$quillotone" keygen
mkdir -p "$work/a/home/.quillotone"
chmod 700 "$work/a/home/.quillotone"
cp "$work/b/home/.quillotone/key" "$work/a/home/.quillotone/key"

stream_run quiet no
stream_run flooded yes
answer_run pairing hello,probe receive
on b "$quillotone" configure receive >/dev/null
answer_run nearby nearby-probe,nearby-hello app --headless
stop_all

echo "receiver: $quillotone; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" <<'EOF'
import json, re, shlex, sys
res = sys.argv[1]
def load(name):
    d = dict(kv.split("=", 1) for kv in shlex.split(open(f"{res}/{name}.txt").read()))
    try:
        d["flood"] = json.load(open(f"{res}/{name}.flood.json"))
    except FileNotFoundError:
        d["flood"] = None
    return d
quiet = load("quiet")
runs = (("stream alone", quiet), ("stream + flood of every kind", load("flooded")),
        ("pairing-key receiver, hellos and probes", load("pairing")),
        ("nearby receiver, nearby probes and hellos", load("nearby")))

print("| run | s | underruns | lost frames | longest gap ms | RSS kB before → after | receiver CPU % "
      "| flood datagrams sent/s | reached the socket (dropped there) | receiver ns per flood datagram "
      "| answers (bytes) | amplification | log lines |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
quiet_cpu_per_s = int(quiet["cpu_ns"]) / float(quiet["seconds"])
for name, d in runs:
    s = float(d["seconds"])
    m = re.search(r"underruns (\d+), lost frames (-?\d+), packets \d+, longest gap between packets ([\d.]+) ms", d["stats"])
    u, lost, gap = m.groups() if m else ("-",) * 3
    row = [name, f"{s:.1f}", u, lost, gap, f'{d["rss0"]} → {d["rss1"]}', f'{int(d["cpu_ns"]) / 1e9 / s * 100:.1f}']
    f = d["flood"]
    if f:
        # What reached the socket from C: all datagrams in, less A's stream (its own drops aside). The
        # kinds go in turn, so the bytes received are the bytes sent in the same proportion.
        reached = int(d["in"]) - int(d["stream_sent"])
        received_bytes = f["sent"]["bytes"] * min(reached, f["sent"]["datagrams"]) / max(f["sent"]["datagrams"], 1)
        # CPU beyond what the stream alone costs (no stream plays in the answer runs).
        extra = int(d["cpu_ns"]) - (quiet_cpu_per_s * s if d["stream_sent"] != "0" else 0)
        row += [f'{f["sent"]["datagrams"] / float(f["seconds"]):,.0f}', f'{reached:,} ({int(d["dropped"]):,})',
                f"{extra / max(reached, 1):,.0f}", f'{f["answered"]["datagrams"]:,} ({f["answered"]["bytes"]:,})',
                f'{f["answered"]["bytes"] / max(received_bytes, 1):.3g}']
    else:
        row += ["-"] * 5
    row.append(d["log_lines"])
    print("| " + " | ".join(row) + " |")
print()
print("Receiver output beyond its status lines: " + ", ".join(f'{d["output_bytes"]} bytes ({name})' for name, d in runs))
EOF
echo "$(echo "$(date +%s.%N) - $started" | bc | cut -d. -f1) s; logs in $results"
