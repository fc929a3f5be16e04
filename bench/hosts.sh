# Helpers of the bench scripts that simulate computers on one machine, sourced by them: processes,
# each computer's environment and private PulseAudio daemon, CPU accounting.
#
# The sourcing script sets `work` (its private directory, with a folder per computer), `results`,
# `run_name` (prefix of log files), `pulse_log_level`, and ns_NAME for each computer NAME (the
# network namespace it runs in).

pids=()  # every long-lived process started, stopped in reverse order

stop_pid() {
    local pid=$1
    kill -0 "$pid" 2>/dev/null || return 0
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
}

stop_all() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
    pids=()
    wait 2>/dev/null || true
}

sys_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# host_env NAME: prints the env arguments for a process of computer NAME
host_env() {
    local dir=$work/$1
    echo "PATH=$sys_path HOME=$dir/home XDG_RUNTIME_DIR=$dir/run PULSE_SERVER=unix:$(server_socket "$1")"
}
server_socket() {
    if [ -e "$work/$1/run/pulse/native" ]; then echo "$work/$1/run/pulse/native"; else echo "$work/$1/run/native"; fi
}
ns_of() { local v=ns_$1; echo "${!v}"; }
# host_cmd NAME: sets `cmd` to the prefix that runs a command in that computer's namespace and environment.
# Started in the background as "${cmd[@]}" PROG &, $! is PROG's own pid (ip and env exec it).
host_cmd() {
    # shellcheck disable=SC2207
    cmd=(ip netns exec "$(ns_of "$1")" env -i $(host_env "$1"))
}
on() {  # on NAME CMD...: runs CMD in the foreground in that computer
    local host=$1; shift
    local cmd; host_cmd "$host"
    "${cmd[@]}" "$@"
}
pa() { local host=$1; shift; on "$host" pactl "$@"; }

wait_socket() {
    for _ in $(seq 100); do
        [ -S "$1" ] && pactl --server "unix:$1" info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "sound server at $1 did not come up" >&2
    return 1
}

# start_pulse HOST [cold]: a private PulseAudio daemon whose default sink is a 48 kHz float null sink
# "speakers", kept warm unless "cold".
start_pulse() {
    local host=$1 dir=$work/$1 warm=${2:-warm}
    local cmd; host_cmd "$host"
    "${cmd[@]}" pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr --log-level="$pulse_log_level" --log-time=1 \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native" \
        --load="module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 sink_properties=device.description=Speakers" \
        >"$results/$run_name.pulse-$host.log" 2>&1 &
    pids+=($!)
    eval "pulse_$host=$!"
    wait_socket "$dir/run/native"
    pa "$host" set-default-sink speakers
    [ "$warm" = cold ] || keep_warm "$host"
}

# keep_warm HOST: records the speakers' monitor in 2 ms fragments for the whole run, so the null sink keeps
# rendering in small blocks as a sound card would. An idle null sink renders its first block two seconds
# long, and a transport whose stream arrived then would start two seconds behind. Suspending the sink while
# the recorder connects avoids that block here too. Its index is kept in warm_HOST (see keep_warm_put).
keep_warm() {
    local host=$1
    pa "$host" suspend-sink speakers 1
    "${cmd[@]}" parec -d speakers.monitor --latency-msec=2 --raw >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do pa "$host" list short source-outputs | grep -q . && break; sleep 0.1; done
    eval "warm_$host=$(pa "$host" list short source-outputs | head -1 | cut -f1)"
    pa "$host" suspend-sink speakers 0
}


# Nanoseconds on a CPU, summed over the process's threads (the first field of each thread's schedstat:
# the scheduler's own account, exact, where utime and stime are sampled at the timer tick).
cpu_ns() { { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; } | awk '{ t += $1 } END { printf "%.0f\n", t }'; }
# Context switches, summed over the process's threads: each is a wake-up or a preemption, the
# cost that dominates a transport's CPU on a virtual machine.
switches() { { cat /proc/"$1"/task/*/status 2>/dev/null || true; } | awk '/ctxt_switches/ { n += $2 } END { printf "%.0f\n", n }'; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }
