#!/usr/bin/env bash
# A long stream: whether Quillotone's processes stay flat over half an hour.
#
# Computer A sends to computer B with a pairing key ("send" and "receive"). A and B are network namespaces
# joined by a veth pair (10.234.0.1 and 10.234.0.2, which exist only inside them), each with its own
# PulseAudio daemon whose default sink is a warm 48 kHz null sink (bench/hosts.sh). For the whole run
# latency_probe runs a minute at a time, back to back: it plays its click train into A, so the stream
# carries sound, records B's output and reports B's audible gaps, the latency, and every CPU stall of 4 ms
# or more (on a virtual machine the host takes CPUs away now and then; nothing can play through that).
#
# Every 10 s the script samples each quillotone process (the receiver, the sender and the sender's
# capture watchdog): resident memory, open descriptors, threads, CPU time; and how busy the machine's CPUs
# were. B writes its statistics line every 30 s. The summary: first, last and largest of each sample;
# restarts (statistics lines that count more than the one stream); underruns, each beside the CPU stalls
# and the machine's load of its half-minute; B's gaps per minute of the probe with the same; the latency at
# the start and at the end.
#
# Run as root: bench/soak.sh [options]; --help lists them. Not part of the test suite.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/soak.sh [--minutes N] [--quillotone PATH] [--probe PATH] [--results DIR]
  --minutes N        how long to stream (default 30)
  --quillotone PATH  the quillotone executable (default build/quillotone)
  --probe PATH       latency_probe (default: tests/support/probe/latency_probe beside the quillotone build)
  --results DIR      where samples, logs and the probe's JSON are kept (default: a new /tmp dir)
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
quillotone=$repo/build/quillotone
probe=
minutes=30
results=
while [ $# -gt 0 ]; do
    case $1 in
        --minutes) minutes=$2; shift 2 ;;
        --quillotone) quillotone=$2; shift 2 ;;
        --probe) probe=$2; shift 2 ;;
        --results) results=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
# shellcheck source=bench/hosts.sh
source "$repo/bench/hosts.sh"
need_probe
[ -x "$quillotone" ] || { echo "no quillotone executable at $quillotone" >&2; exit 1; }

ns_a=qsoakA$$
ns_b=qsoakB$$
ip_a=10.234.0.1
ip_b=10.234.0.2
pulse_log_level=1
run_name=soak
interval=10  # seconds between samples
chunk=60     # seconds of clicks per probe run
new_work soak

probe_loop=
cleanup() {
    [ -z "$probe_loop" ] || kill "$probe_loop" 2>/dev/null || true
    leave_hosts
}
trap cleanup EXIT
trap 'exit 130' INT TERM

join_hosts qsva$$ qsvb$$
fresh_dirs

# ---- the two computers ----
start_pulse a
start_pulse b
start_quillotone "$results/" "sleep 0.5"
[ "$(pa a get-default-sink)" = quillotone_capture ] || { echo "the sender did not start capturing" >&2; exit 1; }
watchdog=$(pgrep -P "$spid" | head -1 || true)

# ---- the probe, a minute at a time, back to back ----
started=$(date +%s)
ends=$((started + minutes * 60))
(
    n=0
    while :; do
        left=$((ends - $(date +%s) - 5))
        [ "$left" -ge 10 ] || break
        seconds=$((left < chunk ? left : chunk))
        n=$((n + 1))
        from=$(date +%s.%N)
        "$probe" --ref "unix:$(server_socket a)" --out "unix:$(server_socket b)" --duration "$seconds" \
            --onsets "$results/probe-$n.onsets" >"$results/probe-$n.json" 2>"$results/probe-$n.err" || true
        echo "$n $from $(date +%s.%N)" >>"$results/probe-runs.txt"
    done
) &
probe_loop=$!

# ---- samples ----
# sample NAME PID: one line of figures for the process, or nothing once it is gone.
sample() {
    local name=$1 pid=$2
    [ -n "$pid" ] && [ -d /proc/"$pid" ] || return 0
    local rss threads fds cpu
    rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$pid"/status)
    threads=$(awk '/^Threads/ { print $2 }' /proc/"$pid"/status)
    fds=$(find /proc/"$pid"/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    cpu=$(cpu_ns "$pid")
    echo "$(date +%s) $name $rss $fds $threads $cpu"
}
echo "# time process rss_kB fds threads cpu_ns" >"$results/samples.txt"
# The machine's CPU time, busy and in all (clock ticks over every CPU, /proc/stat).
machine() { awk -v t="$(date +%s)" '/^cpu / { print t, $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }
echo "# time busy_ticks all_ticks" >"$results/machine.txt"
echo "soak: ${minutes} min from $(date -d @"$started" '+%F %T'), results in $results" >&2
while [ "$(date +%s)" -lt "$ends" ]; do
    for p in "receive $rpid" "send $spid" "watchdog $watchdog"; do
        set -- $p
        sample "$1" "${2:-}" >>"$results/samples.txt"
    done
    machine >>"$results/machine.txt"
    kill -0 "$rpid" 2>/dev/null || { echo "the receiver ended early" >&2; break; }
    kill -0 "$spid" 2>/dev/null || { echo "the sender ended early: $(cat "$results/send.out")" >&2; break; }
    sleep "$interval"
done
wait "$probe_loop" 2>/dev/null || true
probe_loop=
stop_quillotone "$results/"
stop_all

echo "quillotone: $quillotone; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$started" <<'EOF'
import glob, json, re, sys
res, started = sys.argv[1], int(sys.argv[2])

samples = {}
for line in open(f"{res}/samples.txt"):
    if line.startswith("#"):
        continue
    t, name, rss, fds, threads, cpu = line.split()
    samples.setdefault(name, []).append((int(t), int(rss), int(fds), int(threads), int(cpu)))
span = lambda rows: (rows[-1][0] - rows[0][0]) or 1
print(f"streamed {span(samples['receive']) / 60:.1f} min, {len(samples['receive'])} samples")
print("process   RSS kB first/last/max      fds first/last/max  threads first/last/max  CPU %")
for name, rows in samples.items():
    col = lambda i: f"{rows[0][i]}/{rows[-1][i]}/{max(r[i] for r in rows)}"
    cpu = (rows[-1][4] - rows[0][4]) / 1e9 / span(rows) * 100
    print(f"{name:9} {col(1):24} {col(2):18} {col(3):22} {cpu:.2f}")

line = re.compile(r"^(\d+) jitter buffer target ([\d.]+) ms, avg ([\d.]+) ms; underruns (\d+), lost frames (-?\d+), "
                  r"packets (\d+), longest gap between packets ([\d.]+) ms; input peak (-?[\d.]+) dBFS; streams (\d+)")
stats = [m.groups() for m in map(line.match, open(f"{res}/audio-b.log")) if m]
stats = [(int(t), float(tg), float(avg), int(u), int(lost), int(pk), float(gap), int(st))
         for t, tg, avg, u, lost, pk, gap, _, st in stats]

# The probe's stalls and gaps on one time axis: its first click comes 2 s (settle and lead) after it starts.
stalls, gaps, runs = [], [], []
for row in open(f"{res}/probe-runs.txt") if glob.glob(f"{res}/probe-runs.txt") else []:
    n, t0, t1 = row.split()
    try:
        r = json.load(open(f"{res}/probe-{n}.json"))
    except (json.JSONDecodeError, FileNotFoundError):
        continue
    runs.append((float(t0), float(t1), r))
    for l in open(f"{res}/probe-{n}.onsets"):
        m = re.match(r"# CPU stall at (-?[\d.]+), ([\d.]+) ms", l)
        if m:
            stalls.append((float(t0) + 2 + float(m.group(1)), float(m.group(2))))
        m = re.match(r"# output gap at (-?[\d.]+)", l)
        if m:
            gaps.append(float(t0) + 2 + float(m.group(1)))

# How busy the machine was between two instants, in % of all its CPUs (from the samples around them).
ticks = [tuple(map(int, l.split())) for l in open(f"{res}/machine.txt") if not l.startswith("#")]
def busy(t0, t1):
    inside = [x for x in ticks if t0 - 10 <= x[0] <= t1 + 10]
    if len(inside) < 2 or inside[-1][2] == inside[0][2]:
        return float("nan")
    return 100.0 * (inside[-1][1] - inside[0][1]) / (inside[-1][2] - inside[0][2])
print(f"machine busy over the run: {busy(started, ticks[-1][0] if ticks else started):.0f} % of its CPUs")

print(f"statistics lines: {len(stats)}; restarts (streams beyond the first): {sum(s[7] for s in stats) - 1}")
if stats:
    print(f"  jitter target first/last/max {stats[0][1]:.1f}/{stats[-1][1]:.1f}/{max(s[1] for s in stats):.1f} ms, "
          f"avg level {min(s[2] for s in stats):.1f} to {max(s[2] for s in stats):.1f} ms; lost frames "
          f"{sum(s[4] for s in stats)}; packets {sum(s[5] for s in stats)}; longest gap between packets "
          f"{max(s[6] for s in stats):.1f} ms")
print(f"  underruns {sum(s[3] for s in stats)}, in {sum(1 for s in stats if s[3])} of the half-minutes:")
for i, (t, _, _, u, *_) in enumerate(stats):
    if u:
        seen = [ms for at, ms in stalls if t - 30 < at <= t + 1]
        longest = f", longest {max(seen):.0f} ms" if seen else ""
        # The last line is written as the receiver ends, after the sender: the stream's end runs it dry.
        end = " (the last line: the stream's end is one)" if i == len(stats) - 1 else ""
        print(f"    {t - started:5d} s: {u} underrun(s){end}; CPU stalls of 4 ms or more in that half-minute: "
              f"{len(seen)}{longest}; machine busy {busy(t - 30, t):.0f} %")
covered = sum(min(t1, t0 + 2 + r['clicks_scheduled'] * 0.25) - (t0 + 2) for t0, t1, r in runs)
print(f"probe: {len(runs)} runs covering {covered / 60:.1f} min; CPU stalls of 4 ms or more {len(stalls)}, longest "
      f"{max((ms for _, ms in stalls), default=0):.0f} ms; B's gaps {sum(r['gaps']['count'] for _, _, r in runs)} "
      f"({sum(r['gaps_in_stalls'] for _, _, r in runs)} in a stall), clicks lost "
      f"{sum(r['clicks_lost'] for _, _, r in runs)} of {sum(r['clicks_sent'] for _, _, r in runs)}")
for t0, t1, r in runs:
    if r["gaps"]["count"]:
        print(f"    B's gaps at {t0 - started:5.0f} s: {r['gaps']['count']} ({r['gaps']['total_ms']:.0f} ms, "
              f"{r['gaps_in_stalls']} in a stall); stalls {r['stalls']['count']}; latency median "
              f"{r['latency_ms']['median']} ms; machine busy {busy(t0, t1):.0f} %")
if runs:
    lat = lambda r: r["latency_ms"]["median"]
    print(f"  latency median, first and last run: {lat(runs[0][2])} ms, {lat(runs[-1][2])} ms; "
          f"largest p95 {max((r['latency_ms']['p95'] or 0) for _, _, r in runs):.1f} ms")
EOF
