#!/usr/bin/env bash
# CPU of the window while nothing happens: shown (it redraws every 200 ms so that status changes
# show) and minimised (it only wakes for events, at most once a second). Runs quillotone app on a
# private Xvfb with openbox and a temporary HOME, no sound server and no activity (the role choice).
#
# Usage: bench/window_idle.sh [--quillotone PATH] [--seconds S]   (needs Xvfb, openbox, xdotool)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
quillotone=$repo/build/quillotone
seconds=20
while [ $# -gt 0 ]; do
    case $1 in
        --quillotone) quillotone=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        *) echo "usage: bench/window_idle.sh [--quillotone PATH] [--seconds S]" >&2; exit 2 ;;
    esac
done

work=$(mktemp -d /tmp/quillotone-idle.XXXXXX)
display=:$((600 + $$ % 300))
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do DISPLAY=$display xprop -root >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$display openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1
mkdir -p "$work/home/.quillotone"
echo off > "$work/home/.quillotone/startup"
env -i PATH="$PATH" HOME="$work/home" DISPLAY="$display" PULSE_SERVER="unix:$work/none" "$quillotone" app \
    >"$work/app.out" 2>&1 &
app=$!
pids+=("$app")
for _ in $(seq 100); do DISPLAY=$display xdotool search --name '^Quillotone$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 2

cpu_ns() { awk '{ t += $1 } END { printf "%.0f\n", t }' /proc/"$1"/task/*/schedstat; }
measure() {
    local c0 c1 t0 t1
    c0=$(cpu_ns "$app"); t0=$(date +%s.%N)
    sleep "$seconds"
    c1=$(cpu_ns "$app"); t1=$(date +%s.%N)
    echo "scale=2; ($c1 - $c0) / 10000000 / ($t1 - $t0)" | bc
}
shown=$(measure)
DISPLAY=$display xdotool search --name '^Quillotone$' windowminimize
sleep 1
hidden=$(measure)
echo "| window | CPU % of one core |"
echo "|---|---|"
echo "| shown, idle | $shown |"
echo "| minimised | $hidden |"
