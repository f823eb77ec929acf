# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the benchmark scripts: options, the probes' build, one measured
# command, and the statistics over the runs. Sourced, not run.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)

die() { echo "bench: $*" >&2; exit 1; }
say() { echo "== $*"; }

# GNU time's %M is the peak resident set of the command and all it waits for.
ensure_gnu_time() {
    if [[ -x /usr/bin/time ]] && /usr/bin/time --version 2>&1 | grep -q GNU; then
        return
    fi
    say "GNU time (/usr/bin/time, Debian package \"time\") is missing: installing it"
    if [[ $(id -u) -ne 0 ]]; then
        die "run as root, or install it yourself: sudo apt-get install time"
    fi
    apt-get install -y time >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y time >/dev/null; } ||
        die "could not install the package \"time\""
}

# The probes are a CMake project of their own (bench/CMakeLists.txt), built
# Release like the programs from the same LZMA SDK sources.
build_probes() {
    local probe_build="$out_dir/probes"
    say "building the probes into $probe_build"
    cmake -S "$bench_dir" -B "$probe_build" -DCMAKE_BUILD_TYPE=Release >"$out_dir/probes-cmake.log" 2>&1 ||
        die "configuring the probes failed, see $out_dir/probes-cmake.log"
    cmake --build "$probe_build" -j"$(nproc)" >>"$out_dir/probes-cmake.log" 2>&1 ||
        die "building the probes failed, see $out_dir/probes-cmake.log"
    lzma_probe="$probe_build/lzma_probe"
    gcm_probe="$probe_build/gcm_probe"
}

# After the options: absolute folders, GNU time and the probes.
prepare_run() {
    mkdir -p "$out_dir"
    out_dir=$(cd "$out_dir" && pwd)
    [[ -d $bin_dir ]] || die "no folder $bin_dir: run scripts/build.sh, or pass --bin-dir"
    bin_dir=$(cd "$bin_dir" && pwd)
    ensure_gnu_time
    build_probes
    load_at_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
}

# The programs resolve everything against their own folder, so each one is
# copied into a work folder and always given absolute paths.
install_program() {
    local name=$1 work=$2
    [[ -x "$bin_dir/$name" ]] || die "$bin_dir/$name not found: run scripts/build.sh, or pass --bin-dir"
    mkdir -p "$work"
    cp "$bin_dir/$name" "$work/$name"
}

# measure LABEL RUN -- COMMAND...
# Appends "label run wall_seconds peak_kib codec_seconds" to $results; the wall
# time is taken around the command, the peak memory by GNU time. A probe's
# own line "codec_seconds=..." gives the last column ("-" for the others).
measure() {
    local label=$1 run=$2
    shift 3
    local log="$out_dir/logs/$label.$run.log" mem="$out_dir/logs/$label.$run.mem"
    mkdir -p "$out_dir/logs"
    # Earlier runs' dirty pages are written back first, outside the clock, so
    # one command's figures don't carry another's write-back.
    sync
    local start=$EPOCHREALTIME status=0
    /usr/bin/time -f '%M' -o "$mem" "$@" </dev/null >"$log" 2>&1 || status=$?
    local end=$EPOCHREALTIME
    if [[ $status -ne 0 ]]; then
        echo "---- $label (run $run) failed with status $status; last lines of its output:" >&2
        tail -n 15 "$log" >&2
        die "$label failed"
    fi
    local codec
    codec=$(sed -n 's/.*codec_seconds=\([0-9.]*\).*/\1/p' "$log" | tail -n 1)
    printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$run" \
        "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')" \
        "$(tail -n 1 "$mem")" "${codec:--}" >>"$results"
}

# The awk that turns the values v[0..n-1] into "median min max".
summary_awk='
    function summary(    i, j, t, m) {
        if (n == 0) { print "- - -"; return }
        for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        m = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
        print m, v[0], v[n - 1]
    }'

# stats LABEL COLUMN -> "median min max" (columns: 3 wall, 4 peak KiB, 5 codec).
stats() {
    awk -F'\t' -v l="$1" -v c="$2" "$summary_awk"'
        $1 == l && $c != "-" { v[n++] = $c + 0 }
        END { summary() }' "$results"
}

# paired_stats OP LABEL_A COL_A LABEL_B COL_B -> "median min max" of A/B
# (OP ratio) or A - B (OP diff), taken run by run.
paired_stats() {
    awk -F'\t' -v op="$1" -v la="$2" -v ca="$3" -v lb="$4" -v cb="$5" "$summary_awk"'
        $1 == la && $ca != "-" { a[$2] = $ca + 0 }
        $1 == lb && $cb != "-" { b[$2] = $cb + 0 }
        END {
            for (r in a) {
                if (!(r in b)) continue
                if (op == "diff") v[n++] = a[r] - b[r]
                else if (b[r] > 0) v[n++] = a[r] / b[r]
            }
            summary()
        }' "$results"
}
ratio_stats() { paired_stats ratio "$@"; }
diff_stats() { paired_stats diff "$@"; }

# Formatting of "median min max" (one argument, as stats gives it) with a unit.
fmt_seconds() { awk -v s="$1" 'BEGIN { split(s, v, " "); printf "%.3f s [%.3f-%.3f]", v[1], v[2], v[3] }'; }
fmt_mib() { awk -v s="$1" 'BEGIN { split(s, v, " "); printf "%.1f MiB [%.1f-%.1f]", v[1] / 1024, v[2] / 1024, v[3] / 1024 }'; }
fmt_ratio() { awk -v s="$1" 'BEGIN { split(s, v, " "); printf "%.3f [%.3f-%.3f]", v[1], v[2], v[3] }'; }

# verdict VALUE LIMIT -> "met" or "MISSED"
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "MISSED" }'; }

machine_line() {
    local cpu
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
    echo "machine: $(nproc) cores (nproc), ${cpu:-unknown CPU}, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory, load average ${load_at_start:-?} at the start, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
}
