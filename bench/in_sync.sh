#!/usr/bin/env bash
# How exactly a receiver plays each block at the instant it was captured on the sender plus D.
#
# Two computers are two network namespaces joined by a veth pair, each with its own sound server (PipeWire,
# reached natively, or PulseAudio). Quillotone streams from A to B. sync_probe, in the root namespace, plays a
# steady tone with 5 ms noise bursts at random intervals into A's default sink (the sender's capture sink) and
# records that sink's monitor and B's output monitor, each twice, with one libpulse context per server: every
# stream is timed on the probe's CLOCK_MONOTONIC. Each burst's offset between the two recordings is found by
# cross-correlation (to a few µs); the same monitor recorded twice shows the recorder's own floor.
#
# Per case and server the table gives speaker time − (capture time + D), each burst against the D in force
# when it sounded: B's activity log has a line at each change of it ("Schedule: D 18.50 ms from <wall clock
# s>", "Schedule: none from ..."); a burst before the first takes the first D. Without such lines (a receiver
# that plays as its queue says) the row gives the plain latency and says D is not available. Cases:
#   plain   as set up;
#   timens  B's receiver and sound server in a time namespace of their own whose CLOCK_MONOTONIC is an hour
#           ahead (the probe times B's stream on its own clock when its data arrives, so its figures stay valid);
#   fast    B's PulseAudio daemon under libfaketime at x1.0001: its null sink drains 100 ppm fast (PulseAudio
#           only: PipeWire's graph stops under libfaketime).
#
# Run as root: bench/in_sync.sh [options]; --help lists them. Not part of the test suite.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/in_sync.sh [--minutes N] [--short-minutes N] [--servers LIST] [--cases LIST]
                        [--quillotone PATH] [--probe PATH] [--results DIR]
  --minutes N        minutes of bursts for the plain case (default 10)
  --short-minutes N  minutes for the timens and fast cases (default 1.5; the whole default run takes about
                     25 minutes)
  --servers LIST     comma-separated subset of pipewire,pulse (default both)
  --cases LIST       comma-separated subset of plain,timens,fast (default all)
  --quillotone PATH  the quillotone executable (default build/quillotone)
  --probe PATH       sync_probe (default: tests/support/probe/sync_probe beside the quillotone build)
  --results DIR      where the probe's JSON, bursts and logs are kept (default: a new /tmp dir)
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
quillotone=$repo/build/quillotone
probe=
minutes=10
short_minutes=1.5
servers=pipewire,pulse
cases=plain,timens,fast
results=
pulse_log_level=1
while [ $# -gt 0 ]; do
    case $1 in
        --minutes) minutes=$2; shift 2 ;;
        --short-minutes) short_minutes=$2; shift 2 ;;
        --servers) servers=$2; shift 2 ;;
        --cases) cases=$2; shift 2 ;;
        --quillotone) quillotone=$2; shift 2 ;;
        --probe) probe=$2; shift 2 ;;
        --results) results=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
# shellcheck source=bench/hosts.sh
source "$repo/bench/hosts.sh"
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces, time namespaces and private daemons)" >&2; exit 1; }
quillotone=$(readlink -f "$quillotone")
[ -x "$quillotone" ] || { echo "no quillotone executable at $quillotone" >&2; exit 1; }
[ -n "$probe" ] || probe=$(dirname "$quillotone")/tests/support/probe/sync_probe
probe=$(readlink -f "$probe")
[ -x "$probe" ] || { echo "no sync_probe at $probe (cmake --build build --target sync_probe)" >&2; exit 1; }
# Debian keeps it out of the loader's path.
faketime_lib=
for f in /usr/lib/*/faketime/libfaketimeMT.so.1; do [ -e "$f" ] && faketime_lib=$f && break; done
if [[ ",$cases," == *",fast,"* && ",$servers," == *",pulse,"* ]] && [ -z "$faketime_lib" ]; then
    echo "no libfaketimeMT.so.1: install the Debian packages faketime and libfaketime (scripts/setup)" >&2
    exit 1
fi

ns_a=qsyncA$$
ns_b=qsyncB$$
# shellcheck disable=SC2034 # join_hosts uses it
ip_a=10.231.0.1
ip_b=10.231.0.2
new_work in-sync
trap 'leave_hosts' EXIT
trap 'exit 130' INT TERM
join_hosts qsva$$ qsvb$$

# B's processes join the time namespace of timens_holder when there is one: one namespace for the receiver
# and its sound server, as on a computer whose clock started an hour earlier.
timens_holder=
host_cmd() {
    cmd=(ip netns exec "$(ns_of "$1")")
    [ "$1" != b ] || [ -z "$timens_holder" ] || cmd+=(nsenter --target "$timens_holder" --time)
    # shellcheck disable=SC2207
    cmd+=(env -i $(host_env "$1"))
}

sender_start=
mark_sender_start() { sleep 0.5; sender_start=$(date +%s.%N); }

rows=()

# run_case SERVER CASE MINUTES
run_case() {
    local server=$1 case=$2 mins=$3
    run_name=$server-$case
    if [ "$server" = pipewire ] && [ "$case" = fast ]; then
        rows+=("PipeWire|fast|not run: PipeWire's graph stops under libfaketime||||||")
        return 0
    fi
    fresh_dirs
    timens_holder=
    if [ "$case" = timens ]; then
        ip netns exec "$ns_b" unshare --time --monotonic 3600 sleep infinity &
        timens_holder=$!
        pids+=("$timens_holder")
        for _ in $(seq 50); do
            [ "$(readlink "/proc/$timens_holder/ns/time")" != "$(readlink /proc/self/ns/time)" ] && break
            sleep 0.05
        done
    fi
    if [ "$server" = pulse ]; then
        start_pulse a
        [ "$case" != fast ] || daemon_env=("LD_PRELOAD=$faketime_lib" "FAKETIME=+0 x1.0001")
        start_pulse b
        daemon_env=()
    else
        start_pipewire a; start_pipewire b
    fi
    if [ "$case" = timens ]; then
        local mono_a mono_b
        mono_a=$(on a cat /proc/uptime | cut -d' ' -f1)
        mono_b=$(on b python3 -c 'import time; print(time.monotonic())')
        echo "$run_name: B's CLOCK_MONOTONIC $mono_b s (A's uptime $mono_a s)" >&2
    fi
    local rpid spid
    start_quillotone "$results/$run_name." mark_sender_start
    local json=$results/$run_name.json bursts=$results/$run_name.bursts
    local seconds
    seconds=$(echo "$mins * 60" | bc)
    echo "$run_name: $mins min of bursts" >&2
    if ! "$probe" --ref "unix:$(server_socket a)" --out "unix:$(server_socket b)" --duration "$seconds" \
        --bursts "$bursts" >"$json" 2>"$results/$run_name.probe.err"; then
        echo "probe failed for $run_name: $(cat "$results/$run_name.probe.err")" >&2
        rows+=("$server|$case|probe failed||||||")
        stop_quillotone "$results/$run_name."; stop_all; timens_holder=
        return 0
    fi
    { pa a list sinks; pa a list source-outputs; pa b list sinks; pa b list sink-inputs; } \
        >"$results/$run_name.streams.txt" 2>&1 || true
    stop_quillotone "$results/$run_name."
    stop_all
    timens_holder=
    rows+=("$(python3 - "$json" "$bursts" "$results/$run_name.audio-b.log" "$sender_start" "$server" "$case" <<'EOF'
import json, math, re, sys
jpath, bpath, logpath, sender_start, server, case = sys.argv[1:]
r = json.load(open(jpath))
sender_start = float(sender_start)
to_real = r["start_realtime"] - r["start_monotonic"]
out, gaps = [], []
for line in open(bpath):
    f = line.split()
    if not f or f[0].startswith("#"): continue
    if f[0] == "out": out.append((float(f[1]) + to_real, float(f[2])))
    if f[0] == "gap": gaps.append((float(f[1]) + to_real, float(f[2])))
# The D in force as B's log gives each change of it (None: not on the schedule from then on). A burst takes
# the latest D at or before it; one before the first, or while off the schedule, the first or last D.
events = []
try:
    for line in open(logpath):
        m = re.match(r"\d+ Schedule: (?:D ([0-9.]+) ms|none) from ([0-9.]+)", line)
        if m: events.append((float(m.group(2)), float(m.group(1)) if m.group(1) else None))
except FileNotFoundError:
    pass
ds = [(ts, d) for ts, d in events if d is not None]
def d_at(t):
    d = ds[0][1]
    for ts, v in ds:
        if ts > t: break
        d = v
    return d
vals = [ms - d_at(t) if ds else ms for t, ms in out]
def pct(v, p):
    if not v: return math.nan
    s = sorted(v); return s[min(len(s), max(1, math.ceil(p / 100 * len(s)))) - 1]
fmt = lambda v: "-" if v is None or math.isnan(v) else f"{v:.2f}"
p50 = pct(vals, 50)
# Settled: the first burst from which ten in a row stay within 1 ms of the run's median.
settle = None
for i in range(len(vals) - 9):
    if all(abs(v - p50) <= 1.0 for v in vals[i:i + 10]):
        settle = out[i][0] - sender_start; break
lock = f"{ds[0][0] - sender_start:.2f} s (log)" if ds else "no D in the log"
offs = sum(1 for _, d in events if d is None)
if offs: lock += f"; off the schedule {offs}x"
lock += f"; settled {settle:.1f} s" if settle is not None else "; never settled"
first = f"first burst {out[0][0] - sender_start:.1f} s" if out else "no burst heard"
lat = r["latency"]
measure = "speaker − (capture + D)" if ds else "latency (D not available)"
dtext = (f'{min(d for _, d in ds):.2f}–{max(d for _, d in ds):.2f}, last {ds[-1][1]:.2f}; {len(ds)} changes'
         if ds else "-")
spread = max(abs(v - p50) for v in vals) if vals else math.nan
floor = r["ref_floor"], r["out_floor"]
print("|".join([{"pipewire": "PipeWire (native)", "pulse": "PulseAudio"}[server], case, measure,
                f"{fmt(pct(vals, 1))} / {fmt(p50)} / {fmt(pct(vals, 99))} / {fmt(max(vals) if vals else math.nan)} (±{fmt(spread)})",
                dtext, f"{lock}; {first}",
                f'{r["gaps"]["count"]} ({r["gaps"]["total_ms"]:.0f} ms, longest {r["gaps"]["longest_ms"]:.1f})',
                f'{lat["matched"]}/{lat["bursts"]} ({lat["unmatched"]} unmatched)',
                f'{1000 * floor[0]["p99_ms"]:.0f} / {1000 * floor[1]["p99_ms"]:.0f} µs']))
EOF
)")
    echo "$run_name: ${rows[-1]}" >&2
}

wants() { [[ ",$2," == *",$1,"* ]]; }
started=$(date +%s)
for server in pipewire pulse; do
    wants "$server" "$servers" || continue
    for c in plain timens fast; do
        wants "$c" "$cases" || continue
        if [ "$c" = plain ]; then run_case "$server" "$c" "$minutes"; else run_case "$server" "$c" "$short_minutes"; fi
    done
done

echo
echo "Bursts: 5 ms of white noise every 0.5-1 s on a 200 Hz tone. Offsets: B's output monitor against A's capture"
echo "sink monitor, both timed by arrival on one CLOCK_MONOTONIC (lower envelope of arrival - frames/rate); a"
echo "sink that renders in larger blocks shows up as a constant of up to a block. p1 / p50 / p99 / max of the"
echo "offset (minus the D in force, from B's log), ± the largest distance from p50. Lock: B's first D after the"
echo "sender started; settled: the first of ten bursts in a row within 1 ms of p50. Gaps: runs"
echo "of >= 1 ms of hard silence on B's monitor once sound came. Floor: p99 distance from the median of the same"
echo "monitor recorded twice, A's / B's."
echo
echo "| server | case | measure | p1 / p50 / p99 / max ms | D ms | lock | gaps | bursts matched | recorder floor p99 |"
echo "|---|---|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "| ${r//|/ | } |"; done
echo
echo "$(( $(date +%s) - started )) s; results in $results"
