# Helpers of the bench scripts that simulate computers on one machine, sourced by them: processes,
# each computer's environment and private PulseAudio daemon, CPU accounting; for two computers A and B,
# their network, directories and a Quillotone stream from A to B.
#
# The sourcing script sets `work` (its private directory, with a folder per computer; or new_work
# makes it), `results`, `run_name` (prefix of log files), `pulse_log_level`, and ns_NAME for each
# computer NAME (the network namespace it runs in). The two-computer helpers also use ip_a and ip_b
# (the computers' addresses) and `quillotone` (the executable).

pids=()  # every long-lived process started, stopped in reverse order
daemon_env=()  # VAR=value words for the next sound-server daemon only (start_pulse)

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
    "${cmd[@]}" "${daemon_env[@]}" pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr --log-level="$pulse_log_level" --log-time=1 \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native" \
        --load="module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 sink_properties=device.description=Speakers" \
        >"$results/$run_name.pulse-$host.log" 2>&1 &
    pids+=($!)
    eval "pulse_$host=$!"
    wait_socket "$dir/run/native"
    pa "$host" set-default-sink speakers
    [ "$warm" = cold ] || keep_warm "$host"
}

# start_pipewire HOST: dbus, pipewire, wireplumber and pipewire-pulse with a null sink "speakers" as default.
# Nothing keeps it warm: a PipeWire null sink drives its graph at the quantum its clients ask for and has no
# long first block. (A recorder that follows A's default onto a capture sink and is moved back also costs
# that sink's recorders their left channel once the probe suspends and resumes the sink, which PipeWire
# 0.3.65 does to both Quillotone backends: B's output then reads 6 dB low, the "8 dB" seen once.)
start_pipewire() {
    local host=$1 dir=$work/$1 bus
    bus=$(on "$host" dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/run/bus")
    pids+=("$(echo "$bus" | sed -n 2p)")
    local env_bus
    env_bus="DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)"
    local prog cmd; host_cmd "$host"
    for prog in pipewire wireplumber pipewire-pulse; do
        "${cmd[@]}" "$env_bus" "$prog" >"$results/$run_name.$prog-$host.log" 2>&1 &
        pids+=($!)
        # The graph runs in the pipewire daemon: its CPU goes in the daemon column.
        [ "$prog" != pipewire ] || eval "pulse_$host=$!"
        sleep 0.3
    done
    wait_socket "$dir/run/pulse/native"
    pa "$host" load-module module-null-sink sink_name=speakers rate=48000 channels=2 \
        sink_properties=device.description=Speakers >/dev/null
    for _ in $(seq 50); do pa "$host" list short sinks | grep -q speakers && break; sleep 0.1; done
    pa "$host" set-default-sink speakers
    eval "warm_$host="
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

# need_probe: ends the script unless it runs as root; makes `quillotone` and `probe` absolute, `probe`
# being latency_probe beside the quillotone build unless the script was given one, and ends the script
# unless it exists.
need_probe() {
    [ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces and private daemons)" >&2; exit 1; }
    quillotone=$(readlink -f "$quillotone")
    [ -n "$probe" ] || probe=$(dirname "$quillotone")/tests/support/probe/latency_probe
    probe=$(readlink -f "$probe")
    [ -x "$probe" ] || { echo "no latency_probe at $probe (cmake --build build --target latency_probe)" >&2; exit 1; }
}

# keep_warm_put HOST: PulseAudio takes a recorder of the default sink's monitor along when the default
# changes; on a transport's capture sink the 2 ms recorder would set that sink's period, which on a desktop
# only the transport's own capture sets. This moves it back.
keep_warm_put() {
    local var=warm_$1
    [ -z "${!var:-}" ] || pa "$1" move-source-output "${!var}" speakers.monitor
}

# new_work NAME: a new private directory /tmp/quillotone-NAME.* in `work`; `results` is made there
# unless the script was given one.
new_work() {
    work=$(mktemp -d "/tmp/quillotone-$1.XXXXXX")
    [ -n "$results" ] || results=$work/results
    mkdir -p "$results"
    results=$(readlink -f "$results")
}

# join_hosts VETH_A VETH_B: the namespaces of A and B joined by a veth pair, VETH_A in A with ip_a and
# VETH_B in B with ip_b, each sending everything through it.
join_hosts() {
    local veth_a=$1 veth_b=$2 host ns dev addr
    ip netns add "$ns_a"
    ip netns add "$ns_b"
    ip link add "$veth_a" type veth peer name "$veth_b"
    for host in a b; do
        ns=$(ns_of "$host"); dev=veth_$host; dev=${!dev}; addr=ip_$host; addr=${!addr}
        ip link set "$dev" netns "$ns"
        ip -n "$ns" addr add "$addr/24" dev "$dev"
        ip -n "$ns" link set lo up
        ip -n "$ns" link set "$dev" up
        ip -n "$ns" route add default dev "$dev"
    done
}

# leave_hosts: stops every process, removes A's and B's namespaces and the work dir but for the results.
leave_hosts() {
    stop_all
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    # Keep the results; everything else under the work dir was made by this run.
    find "$work" -mindepth 1 -maxdepth 1 ! -path "$results" -exec rm -rf {} + 2>/dev/null || true
    [ "$results" = "$work/results" ] || rmdir "$work" 2>/dev/null || true
}

# fresh_dirs: empty home and runtime directories for A and B.
fresh_dirs() {
    rm -rf "$work/a" "$work/b"
    mkdir -p "$work/a/run" "$work/a/home" "$work/b/run" "$work/b/home"
    chmod 700 "$work/a/run" "$work/b/run"
}

# start_quillotone OUT READY [ENV...]: A streams to B with a pairing key. B makes the key and A gets a
# copy; B runs `quillotone receive` and, once the command READY returns, A runs `quillotone send` to
# ip_b. ENV (VAR=value) goes into both environments, their output to OUTreceive.out and OUTsend.out,
# their pids to rpid and spid. Returns once the sender has made its capture sink A's default (10 s at
# the most), with A's warm recorder back on the speakers.
start_quillotone() {
    local out=$1 ready=$2; shift 2
    on b "$quillotone" keygen
    mkdir -p "$work/a/home/.quillotone"
    chmod 700 "$work/a/home/.quillotone"
    cp "$work/b/home/.quillotone/key" "$work/a/home/.quillotone/key"
    local cmd; host_cmd b
    "${cmd[@]}" "$@" "$quillotone" receive >"${out}receive.out" 2>&1 &
    rpid=$!
    pids+=("$rpid")
    $ready
    host_cmd a
    "${cmd[@]}" "$@" "$quillotone" send "$ip_b" >"${out}send.out" 2>&1 &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 100); do [ "$(pa a get-default-sink)" != speakers ] && break; sleep 0.1; done
    keep_warm_put a
}

# stop_quillotone OUT: stops the sender and the receiver start_quillotone started and keeps their audio
# logs as OUTaudio-a.log and OUTaudio-b.log.
stop_quillotone() {
    stop_pid "$spid"; stop_pid "$rpid"
    cp "$work/a/home/.quillotone/audio.log" "${1}audio-a.log" 2>/dev/null || true
    cp "$work/b/home/.quillotone/audio.log" "${1}audio-b.log" 2>/dev/null || true
}

# Nanoseconds on a CPU, summed over the process's threads (the first field of each thread's schedstat:
# the scheduler's own account, exact, where utime and stime are sampled at the timer tick).
cpu_ns() { { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; } | awk '{ t += $1 } END { printf "%.0f\n", t }'; }
# Context switches, summed over the process's threads: each is a wake-up or a preemption, the
# cost that dominates a transport's CPU on a virtual machine.
switches() { { cat /proc/"$1"/task/*/status 2>/dev/null || true; } | awk '/ctxt_switches/ { n += $2 } END { printf "%.0f\n", n }'; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }
