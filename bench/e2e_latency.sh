#!/usr/bin/env bash
# End-to-end latency and CPU of Quillotone beside PulseAudio's RTP modules and native tunnel, and on PipeWire
# (natively and through pipewire-pulse) beside PipeWire's RTP modules and pulse tunnel.
#
# Two "computers" are two network namespaces joined by a veth pair (10.231.0.1 and 10.231.0.2, which exist
# only inside them), each with its own sound server. For every system and setting the script starts fresh
# daemons, sets the system up, and runs latency_probe from the root namespace over the servers' unix
# sockets: the probe plays a click train into A's default sink, records that sink's monitor and B's output
# monitor, and pairs the click onsets. CPU comes from /proc/<pid>/task/*/schedstat over the clicks' span.
#
# Run as root: bench/e2e_latency.sh [options]; --help lists them. Not part of the test suite.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/e2e_latency.sh [--quillotone PATH] [--probe PATH] [--duration S] [--only LIST]
                            [--rtp-settings LIST] [--tunnel-settings LIST] [--pw-rtp-settings LIST]
                            [--pw-tunnel-settings LIST] [--load N] [--results DIR]
  --quillotone PATH     the quillotone executable (default build/quillotone)
  --probe PATH          latency_probe (default: tests/support/probe/latency_probe beside the quillotone build)
  --duration S          seconds of clicks per run (default 60)
  --only LIST           comma-separated subset of: quillotone,rtp,tunnel,pipewire,pw-pulse,pw-baseline,pw-rtp,
                        pw-tunnel,loopback,fresh (default quillotone,rtp,tunnel,pipewire; pipewire is Quillotone
                        on PipeWire at its defaults (natively), pw-pulse Quillotone through pipewire-pulse,
                        pw-rtp and pw-tunnel PipeWire's libpipewire-module-rtp-sink/-source and
                        libpipewire-module-pulse-tunnel; loopback is a same-daemon calibration; fresh starts
                        Quillotone on newly started daemons, B's sink not kept warm)
  --starts N            how many fresh starts "fresh" measures (default 5)
  --rtp-settings LIST   latency_msec values for module-rtp-recv, "default" for none (default "default 25 50")
  --tunnel-settings LIST latency_msec values for module-tunnel-sink (default "default 25 40")
  --pw-rtp-settings LIST sess.latency.msec values for libpipewire-module-rtp-source (default "default 10 20 40")
  --pw-tunnel-settings LIST pulse.latency values for libpipewire-module-pulse-tunnel (default "default 20 40")
  --pulse-log-level N   PulseAudio daemons' log level, 0-4 (default 1, warnings; 4 shows stream underruns)
  --probe-args ARGS     extra arguments for every latency_probe run (e.g. "--interval 0.5")
  --load N              N busy processes at normal priority through every run (2 per core: a machine
                        compiling with make -j on every core; default 0)
  --results DIR         where the probe's JSON, onsets and logs are kept (default: a new /tmp dir)
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
quillotone=$repo/build/quillotone
probe=
duration=60
only=quillotone,rtp,tunnel,pipewire
rtp_settings="default 25 50"
tunnel_settings="default 25 40"
pw_rtp_settings="default 10 20 40"
pw_tunnel_settings="default 20 40"
results=
probe_args=
pulse_log_level=1
starts=5
load=0
while [ $# -gt 0 ]; do
    case $1 in
        --quillotone) quillotone=$2; shift 2 ;;
        --probe) probe=$2; shift 2 ;;
        --duration) duration=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --rtp-settings) rtp_settings=$2; shift 2 ;;
        --tunnel-settings) tunnel_settings=$2; shift 2 ;;
        --pw-rtp-settings) pw_rtp_settings=$2; shift 2 ;;
        --pw-tunnel-settings) pw_tunnel_settings=$2; shift 2 ;;
        --results) results=$2; shift 2 ;;
        --probe-args) probe_args=$2; shift 2 ;;
        --pulse-log-level) pulse_log_level=$2; shift 2 ;;
        --starts) starts=$2; shift 2 ;;
        --load) load=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
# shellcheck source=bench/hosts.sh
source "$repo/bench/hosts.sh"
need_probe
wants() { [[ ",$only," == *",$1,"* ]]; }
if wants quillotone || wants pipewire || wants pw-pulse || wants fresh; then
    [ -x "$quillotone" ] || { echo "no quillotone executable at $quillotone" >&2; exit 1; }
fi

ns_a=qbenchA$$
ns_b=qbenchB$$
ip_a=10.231.0.1
ip_b=10.231.0.2
new_work e2e

busy=()
stop_busy() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap 'stop_busy; leave_hosts' EXIT
trap 'exit 130' INT TERM

join_hosts qbva$$ qbvb$$

# pw_module HOST NAME MODULE ARGS: runs a PipeWire client process on that computer that loads one of
# PipeWire's modules with these arguments (SPA-JSON), as `pipewire -c` runs a config of its own; its pid
# goes to module_pid.
module_pid=
pw_module() {
    local host=$1 name=$2 module=$3 args=$4 conf=$work/$1/$2.conf
    cat >"$conf" <<CONF
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = $module args = { $args } }
]
CONF
    local cmd; host_cmd "$host"
    "${cmd[@]}" pipewire -c "$conf" >"$results/$run_name.$name-$host.log" 2>&1 &
    module_pid=$!
    pids+=("$module_pid")
}

# wait_sink HOST NAME: waits until that sink is listed.
wait_sink() {
    for _ in $(seq 100); do pa "$1" list short sinks | cut -f2 | grep -qx "$2" && return 0; sleep 0.1; done
    echo "no sink $2 on $1 after 10 s" >&2
    return 1
}

# ---- measuring ----

wait_sink_input() {  # the transport's stream has reached B's output sink
    for _ in $(seq 150); do
        [ -n "$(pa b list short sink-inputs 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    echo "nothing plays on B after 15 s" >&2
    return 1
}

rows=()

# measure NAME SETTING SENDER_PID RECEIVER_PID [probe args]: runs the probe and adds a table row.
measure() {
    local name=$1 setting=$2 spid=$3 rpid=$4; shift 4
    local json=$results/$run_name.json
    local load0 load1
    # What each server holds when the measurement starts (buffer and sink latencies, volumes).
    { pa a list sinks; pa a list sink-inputs; pa a list source-outputs; } >"$results/$run_name.streams-a.txt" 2>&1 || true
    { pa b list sinks; pa b list sink-inputs; } >"$results/$run_name.streams-b.txt" 2>&1 || true
    load0=$(loadavg)
    "$probe" --ref "unix:$(server_socket a)" --out "unix:$(server_socket b)" --duration "$duration" \
        --onsets "$results/$run_name.onsets" $probe_args "$@" >"$json" 2>"$results/$run_name.probe.err" &
    local ppid=$!
    # The clicks start after the probe's 1 s settle and 1 s lead-in.
    sleep 2.2
    local t0 s0 r0 a0 b0 t1 s1 r1 a1 b1
    local sw0 rw0 sw1 rw1
    sw0=$(switches "$spid"); rw0=$(switches "$rpid")
    t0=$(date +%s.%N); s0=$(cpu_ns "$spid"); r0=$(cpu_ns "$rpid")
    a0=$(cpu_ns "${pulse_a:-0}"); b0=$(cpu_ns "${pulse_b:-0}")
    sleep "$(echo "$duration - 1" | bc)"
    t1=$(date +%s.%N); s1=$(cpu_ns "$spid"); r1=$(cpu_ns "$rpid")
    sw1=$(switches "$spid"); rw1=$(switches "$rpid")
    a1=$(cpu_ns "${pulse_a:-0}"); b1=$(cpu_ns "${pulse_b:-0}")
    if ! wait "$ppid"; then
        echo "probe failed for $name $setting: $(cat "$results/$run_name.probe.err")" >&2
        rows+=("$name|$setting|probe failed|||||||||")
        return 0
    fi
    load1=$(loadavg)
    pct() { echo "scale=2; ($2 - $1) / 10000000 / ($t1 - $t0)" | bc; }
    local scpu rcpu acpu bcpu
    scpu=$(pct "$s0" "$s1"); rcpu=$(pct "$r0" "$r1"); acpu=$(pct "$a0" "$a1"); bcpu=$(pct "$b0" "$b1")
    rate() { echo "($2 - $1) / ($t1 - $t0)" | bc; }
    if [ "$spid" != 0 ]; then scpu="$scpu ($(rate "$sw0" "$sw1")/s)"; else scpu=-; fi
    if [ "$rpid" != 0 ]; then rcpu="$rcpu ($(rate "$rw0" "$rw1")/s)"; else rcpu=-; fi
    [ -n "${pulse_a:-}" ] || acpu=-
    [ -n "${pulse_b:-}" ] || bcpu=-
    echo "$name $setting: $(cat "$json")" >&2
    rows+=("$(python3 - "$json" "$name" "$setting" "$scpu" "$rcpu" "$acpu" "$bcpu" "$load0/$load1" <<'EOF'
import json, math, sys
r = json.load(open(sys.argv[1]))
name, setting, s, rc, a, b, load = sys.argv[2:]
lat = r["latency_ms"]
fmt = lambda v: "-" if v is None else f"{v:.1f}"
gaps = r["gaps"]
print("|".join([name, setting, fmt(lat["median"]), fmt(lat["p95"]),
                f'{r["clicks_lost"]}/{r["clicks_sent"]}',
                f'{gaps["count"]} ({gaps["total_ms"]:.0f} ms)'
                + (f', {r["gaps_in_stalls"]} in stalls' if r["gaps_in_stalls"] else '')
                + (f' +{r["inherited_gaps"]} upstream' if r["inherited_gaps"] else ''),
                f'{r["stalls"]["count"]} ({r["stalls"]["longest_ms"]:.0f} ms)',
                s, rc, a, b, load,
                "-" if not r.get("ref_level") or not r.get("out_level")
                else f'{20 * math.log10(r["out_level"] / r["ref_level"]):+.1f}']))
EOF
)")
}

# ---- the systems ----

baseline_a=; baseline_b=
run_baseline() {
    run_name=baseline
    fresh_dirs; start_pulse a; start_pulse b
    measure baseline "no transport" 0 0 --duration 15 || true
    local row=${rows[-1]}
    baseline_a=$(echo "$row" | cut -d'|' -f10); baseline_b=$(echo "$row" | cut -d'|' -f11)
    stop_all; pulse_a=; pulse_b=
}

run_pw_baseline() {
    run_name=pw-baseline
    fresh_dirs; start_pipewire a; start_pipewire b
    measure "baseline (PipeWire)" "no transport" 0 0 --duration 15 || true
    stop_all; pulse_a=; pulse_b=
}

# PipeWire's RTP modules, as PulseAudio's above: a null sink "rtp" is A's default (the clicks go there), rtp-sink
# records its monitor and sends to B's address, the SAP announcements too; rtp-source on B listens for them
# there and plays into speakers.
run_pw_rtp() {
    local setting=$1 latency=
    [ "$setting" = default ] || latency="sess.latency.msec = $setting"
    run_name=pw-rtp-$setting
    fresh_dirs; start_pipewire a; start_pipewire b
    pa a load-module module-null-sink sink_name=rtp rate=48000 channels=2 sink_properties=device.description=RTP >/dev/null
    wait_sink a rtp
    pa a set-default-sink rtp
    pw_module b rtp-source libpipewire-module-rtp-source \
        "sap.ip = $ip_b $latency stream.props = { target.object = speakers }"
    local rpid=$module_pid
    pw_module a rtp-sink libpipewire-module-rtp-sink "destination.ip = $ip_b sap.ip = $ip_b sess.name = bench
        stream.props = { target.object = rtp stream.capture.sink = true node.dont-reconnect = true }"
    local spid=$module_pid
    wait_sink_input
    sleep 1
    measure "PipeWire RTP modules" "$setting" "$spid" "$rpid"
    stop_all; pulse_a=; pulse_b=
}

# PipeWire's pulse tunnel: a sink on A whose stream plays on B's speakers through B's pipewire-pulse over TCP.
run_pw_tunnel() {
    local setting=$1 latency=
    [ "$setting" = default ] || latency="pulse.latency = $setting"
    run_name=pw-tunnel-$setting
    fresh_dirs; start_pipewire a; start_pipewire b
    pa b load-module module-native-protocol-tcp auth-anonymous=1 listen=$ip_b >/dev/null
    pw_module a tunnel libpipewire-module-pulse-tunnel \
        "tunnel.mode = sink pulse.server.address = \"tcp:$ip_b\" node.target = speakers $latency node.name = tunnel"
    local spid=$module_pid
    wait_sink a tunnel
    pa a set-default-sink tunnel
    keep_warm_put a
    wait_sink_input
    sleep 1
    measure "PipeWire pulse tunnel" "$setting" "$spid" 0
    stop_all; pulse_a=; pulse_b=
}

run_rtp() {
    local setting=$1 recv_args=
    [ "$setting" = default ] || recv_args="latency_msec=$setting"
    run_name=rtp-$setting
    fresh_dirs; start_pulse a; start_pulse b
    pa a load-module module-null-sink sink_name=rtp rate=48000 format=float32le channels=2 \
        sink_properties=device.description=RTP >/dev/null
    pa a set-default-sink rtp
    keep_warm_put a
    # Unicast: SAP announcements and RTP both go to B's address, where rtp-recv listens for them.
    pa b load-module module-rtp-recv sink=speakers sap_address=$ip_b $recv_args >/dev/null
    pa a load-module module-rtp-send source=rtp.monitor destination_ip=$ip_b >/dev/null
    wait_sink_input
    sleep 1
    measure "RTP modules" "$setting" 0 0
    stop_all; pulse_a=; pulse_b=
}

run_tunnel() {
    local setting=$1 args=
    [ "$setting" = default ] || args="latency_msec=$setting"
    run_name=tunnel-$setting
    fresh_dirs; start_pulse a; start_pulse b
    pa b load-module module-native-protocol-tcp auth-anonymous=1 listen=$ip_b >/dev/null
    pa a load-module module-tunnel-sink server=tcp:$ip_b sink=speakers sink_name=tunnel $args >/dev/null
    pa a set-default-sink tunnel
    keep_warm_put a
    wait_sink_input
    sleep 1
    measure "tunnel sink" "$setting" 0 0
    stop_all; pulse_a=; pulse_b=
}

# run_quillotone pulse|pipewire|pw-pulse: on PulseAudio, on PipeWire (which Quillotone reaches natively when
# its daemon answers), or on PipeWire through pipewire-pulse (PIPEWIRE_REMOTE names no daemon, so Quillotone
# falls back to PulseAudio's protocol, as it would without libpipewire).
run_quillotone() {
    local server=$1
    run_name=quillotone-$server
    fresh_dirs
    if [ "$server" = pulse ]; then start_pulse a; start_pulse b; else start_pipewire a; start_pipewire b; fi
    local via=() rpid spid
    [ "$server" != pw-pulse ] || via=(PIPEWIRE_REMOTE=quillotone-bench-no-such-daemon)
    start_quillotone "$results/$run_name." "sleep 0.5" "${via[@]}"
    wait_sink_input
    sleep 1
    local label="Quillotone"
    [ "$server" != pipewire ] || label="Quillotone on PipeWire (native)"
    [ "$server" != pw-pulse ] || label="Quillotone on PipeWire (through pipewire-pulse)"
    measure "$label" default "$spid" "$rpid"
    stop_quillotone "$results/$run_name."
    stop_all; pulse_a=; pulse_b=
}

# run_fresh I: Quillotone as a new user starts it, on daemons started just before and a sink on B that
# nothing keeps warm: B's null sink renders its first block long, so B's output asks for nothing for about a
# second after the receiver's stream connects while the sender already streams (a device slow to open does
# the same). The probe starts as soon as the sender sends, so the row shows the start itself; the setting
# column adds the median of the first ten clicks (the first 2.5 s).
run_fresh() {
    local i=$1
    run_name=quillotone-fresh-$i
    fresh_dirs; start_pulse a; start_pulse b cold
    local rpid spid
    start_quillotone "$results/$run_name." wait_sink_input
    measure "Quillotone, fresh start" "$i" "$spid" "$rpid"
    local first
    first=$(python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))["latency_ms"]["first10"]; print("-" if v is None else f"{v:.1f}")' \
        "$results/$run_name.json" 2>/dev/null || echo "?")
    local row=${rows[-1]}
    rows[-1]="${row%%|*}|$i (first 10 clicks $first ms)|${row#*|*|}"
    stop_quillotone "$results/$run_name."
    stop_all; pulse_a=; pulse_b=
}

# Same-daemon calibration: module-loopback from A's output monitor into a second null sink.
run_loopback() {
    local setting=$1
    run_name=loopback-$setting
    fresh_dirs; start_pulse a; start_pulse b
    pa a load-module module-null-sink sink_name=looped rate=48000 format=float32le channels=2 >/dev/null
    pa a load-module module-loopback source=speakers.monitor sink=looped latency_msec="$setting" >/dev/null
    sleep 1
    measure "loopback (one daemon)" "$setting" 0 0 --out "unix:$(server_socket a)" --out-source looped.monitor
    stop_all; pulse_a=; pulse_b=
}

started=$(date +%s)
echo "load before: $(uptime)" >&2
# Started from a subshell, so that waiting for the script's own children does not wait for them.
for _ in $(seq "$load"); do
    busy+=("$( (bash -c 'while :; do :; done' >/dev/null 2>&1 & echo $!) )")
done
if wants rtp || wants tunnel || wants quillotone; then run_baseline; fi
if wants quillotone; then run_quillotone pulse; fi
if wants rtp; then for s in $rtp_settings; do run_rtp "$s"; done; fi
if wants tunnel; then for s in $tunnel_settings; do run_tunnel "$s"; done; fi
if wants pw-baseline; then run_pw_baseline; fi
if wants pipewire; then run_quillotone pipewire; fi
if wants pw-pulse; then run_quillotone pw-pulse; fi
if wants pw-rtp; then for s in $pw_rtp_settings; do run_pw_rtp "$s"; done; fi
if wants pw-tunnel; then for s in $pw_tunnel_settings; do run_pw_tunnel "$s"; done; fi
if wants loopback; then run_loopback 20; fi
if wants fresh; then for i in $(seq "$starts"); do run_fresh "$i"; done; fi

echo
echo "Clicks: ${duration} s, one every 250 ms; gaps: runs >= 2 ms with the tone 20 dB down (\"upstream\":"
echo "output gaps that repeat a gap already on A's monitor; \"in stalls\": gaps while a CPU stood still)."
echo "CPU stalls: times a 1 ms thread at top real-time priority, one pinned to each CPU, woke 4 ms or more"
echo "late (overlapping ones counted once)."
echo "CPU: % of one core from the scheduler's account. Sender/receiver: the quillotone processes, with their"
echo "threads' context switches per second in parentheses (for PipeWire's modules, the process that loads"
echo "each). Daemon A/B: each PulseAudio daemon, or each pipewire daemon (not wireplumber, pipewire-pulse),"
echo "during the run (baseline with the probe alone: A ${baseline_a:-?} %, B ${baseline_b:-?} %)."
echo "Level: B's output against A's reference, in dB (sink volumes left at 100 %)."
echo
echo "| system | setting | median ms | p95 ms | lost/sent | gaps | CPU stalls (longest) | sender CPU % | receiver CPU % | daemon A CPU % | daemon B CPU % | load 1 min | level dB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "| ${r//|/ | } |"; done
echo
echo "$(( $(date +%s) - started )) s; results in $results; load after: $(uptime)"
