# A booted Debian 12 under systemd-nspawn, for scripts/system-test.sh and
# scripts/newcomer-test.sh: a minimal root made with debootstrap and kept
# under a key, so that later runs only copy it; a copy of it booted with
# systemd as its PID 1; commands run inside through nsenter; the power off.
# Sourced, as root. A function that fails says why on stderr and returns
# non-zero; what follows is the caller's choice.
# shellcheck shell=bash disable=SC2034 # what it sets is for the caller

# The archive that this machine's apt takes SUITE from.
nspawn_mirror() {
    # shellcheck disable=SC2016 # apt's fields, not the shell's
    apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' \
        'Identifier: Packages' | awk -v suite="$1" '$1 == suite { print $2; exit }'
}

# A minimal root in TARGET with the packages named (comma-separated), as
# Debian's installer leaves it but for its package lists and downloads.
#   nspawn_debootstrap TARGET ARCH SUITE MIRROR HOSTNAME PACKAGES
nspawn_debootstrap() {
    local target=$1 arch=$2 suite=$3 mirror=$4 hostname=$5 packages=$6
    debootstrap --arch="$arch" --variant=minbase --include="$packages" "$suite" "$target" "$mirror"
    # Debian's installer writes these; debootstrap leaves them out, and
    # without them "localhost" and the machine's own name are no names there
    # (sudo, for one, says so at every call).
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
        "$hostname" >"$target/etc/hosts"
    echo "$hostname" >"$target/etc/hostname"
    rm -rf "$target"/var/cache/apt/archives/*.deb "$target"/var/lib/apt/lists/*
}

# The root kept in CACHE under KEY, made first by `MAKER... FOLDER` when
# missing; roots under other keys are removed then, being of no more use.
# Sets nspawn_root to its folder and nspawn_root_made to how it came.
#   nspawn_cached_root CACHE KEY MAKER...
nspawn_cached_root() {
    local cache=$1 key=$2
    shift 2
    local start=$SECONDS
    nspawn_root=$cache/$key
    if [ -d "$nspawn_root" ]; then
        echo "cached: $nspawn_root"
        nspawn_root_made=cached
        return 0
    fi
    mkdir -p "$cache"
    find "$cache" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
    if ! "$@" "$nspawn_root.partial" >"$cache/debootstrap.log" 2>&1; then
        tail -n 30 "$cache/debootstrap.log" >&2
        echo "making the root failed (log: $cache/debootstrap.log)" >&2
        return 1
    fi
    mv "$nspawn_root.partial" "$nspawn_root"
    nspawn_root_made="made in $((SECONDS - start)) s"
    echo "made: $nspawn_root ($(du -sh "$nspawn_root" | cut -f1))"
}

# Runs a command until it succeeds, for at most SECONDS.
#   nspawn_wait_for SECONDS COMMAND...
nspawn_wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

# Extra VAR=value settings that nspawn_inside gives every command.
nspawn_env=()

# Runs a command inside the booted root as its root, in a clean environment.
nspawn_inside() {
    nsenter --target "$nspawn_leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 TERM=dumb "${nspawn_env[@]}" "$@"
}

# The container's PID 1 is the child of systemd-nspawn that runs systemd.
nspawn_find_leader() {
    local pid
    for pid in $(pgrep -P "$nspawn_pid"); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then
            nspawn_leader=$pid
            return 0
        fi
    done
    return 1
}

nspawn_booted() {
    local state
    state=$(nspawn_inside systemctl is-system-running --wait 2>/dev/null) || true
    case $state in
    running | degraded | maintenance) nspawn_state=$state ;;
    *) return 1 ;;
    esac
}

# Boots a copy of a root, its console in CONSOLE, and waits for the boot to
# end for at most LIMIT seconds. Sets nspawn_pid (systemd-nspawn's),
# nspawn_leader (the PID 1 inside), nspawn_state (what systemd says it is)
# and nspawn_boot_time.
#   nspawn_boot ROOT CONSOLE MACHINE LIMIT [SYSTEMD-NSPAWN OPTION...]
nspawn_boot() {
    local root=$1 machine=$3 limit=$4
    nspawn_console=$2
    shift 4
    local start=$SECONDS
    nspawn_leader=
    systemd-nspawn --boot --register=no --keep-unit --link-journal=no --console=read-only \
        --machine="$machine" -D "$root" "$@" </dev/null >"$nspawn_console" 2>&1 &
    nspawn_pid=$!
    local deadline=$((SECONDS + 60))
    until nspawn_find_leader; do
        if ! kill -0 "$nspawn_pid" 2>/dev/null; then
            echo "systemd-nspawn ended: $(tail -n 5 "$nspawn_console")" >&2
            return 1
        fi
        if [ $SECONDS -ge $deadline ]; then
            echo "the container's systemd did not start in 60 s" >&2
            return 1
        fi
        sleep 0.2
    done
    if ! nspawn_wait_for "$limit" nspawn_booted; then
        echo "the container did not finish booting in $limit s" >&2
        return 1
    fi
    nspawn_boot_time=$((SECONDS - start))
}

nspawn_ended() {
    ! kill -0 "$nspawn_pid" 2>/dev/null
}

# Powers the container off and waits for systemd-nspawn to end: through
# systemctl inside, or where that cannot reach systemd (no bus inside),
# through the signal that asks systemd for a power off, as `machinectl
# poweroff` does. qemu-user keeps real-time signals for itself, so an
# emulated systemd never sees that signal: systemctl comes first.
nspawn_power_off() {
    # A systemctl that the power off itself ends reports a failure; the wait
    # below tells whether the container went.
    nspawn_inside systemctl poweroff 2>/dev/null ||
        kill -s RTMIN+4 "$nspawn_leader" 2>/dev/null || true
    if ! nspawn_wait_for 120 nspawn_ended; then
        echo "the container did not power off in 120 s" >&2
        return 1
    fi
    wait "$nspawn_pid" || true
    nspawn_pid=
    nspawn_leader=
}

# For an exit trap: ends a container that is still running, at once. The
# container's PID 1 takes every process inside with it when it is killed;
# killing systemd-nspawn alone would leave them all running.
nspawn_kill() {
    [ -n "${nspawn_pid:-}" ] || return 0
    local pid
    for pid in ${nspawn_leader:-} $(pgrep -P "$nspawn_pid"); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    nspawn_wait_for 30 nspawn_ended || kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=
    nspawn_leader=
}
