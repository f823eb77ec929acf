#!/usr/bin/env bash
# Glimmerhide's embed and extract of a large random file into a small PNG,
# against AES-256-GCM alone over the same bytes and a plain copy of the file.
# See bench/README.md.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
    cat <<EOF
usage: bench/run_glimmerhide.sh [options]
  --bin-dir DIR     folder holding the built Glimmerhide (default: build)
  --runs N          measured runs of every command (default: 3)
  --size MIB        size of the random file in MiB (default: 256)
  --out DIR         where files, logs and results go (default: bench/out)
  --keep            keep the random file and the images afterwards
EOF
}

bin_dir="$repo_dir/build"
runs=3
size_mib=256
out_dir="$bench_dir/out"
keep=0
while [[ $# -gt 0 ]]; do
    case $1 in
        --bin-dir) bin_dir=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --size) size_mib=$2; shift 2 ;;
        --out) out_dir=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $size_mib =~ ^[1-9][0-9]*$ ]] || die "--runs and --size take positive whole numbers"
prepare_run

base="$out_dir/glimmerhide"
data="$base/data"
work="$base/work"
run_dir="$base/run"
rm -rf "$base"
mkdir -p "$data" "$run_dir"
results="$base/results.tsv"
: >"$results"
install_program Glimmerhide "$work"
glim="$work/Glimmerhide"

say "making a $size_mib MiB random file and a small carrier PNG"
head -c "$((size_mib * 1048576))" /dev/urandom >"$data/secret.bin"
"$gcm_probe" carrier "$data/carrier.png" 64 || die "making the carrier failed"
file_bytes=$(stat -c %s "$data/secret.bin")
carrier_bytes=$(stat -c %s "$data/carrier.png")

say "Glimmerhide genkeys (its lasting key pair, in its own folder)"
measure genkeys 0 -- "$glim" genkeys
[[ -s "$work/keys/kyber.pub" && -s "$work/keys/kyber.prv" ]] || die "genkeys made no key pair in $work/keys"

check_same_file() { cmp -s "$1" "$2" || die "round trip broken: $2 differs from $1"; }

for ((run = 1; run <= runs; run++)); do
    say "run $run of $runs"
    rm -rf "$run_dir" && mkdir -p "$run_dir"
    measure copy "$run" -- cp "$data/secret.bin" "$run_dir/copy.bin"
    check_same_file "$data/secret.bin" "$run_dir/copy.bin"
    rm -f "$run_dir/copy.bin"
    # The same copy made durable: what a program that syncs its output pays.
    measure copy_fsync "$run" -- dd if="$data/secret.bin" of="$run_dir/copy.bin" bs=1M conv=fsync status=none
    check_same_file "$data/secret.bin" "$run_dir/copy.bin"
    rm -f "$run_dir/copy.bin"
    measure gcm_encrypt "$run" -- "$gcm_probe" encrypt "$data/secret.bin" "$run_dir/probe.sealed" "$run_dir/probe.key"
    measure gcm_decrypt "$run" -- "$gcm_probe" decrypt "$run_dir/probe.sealed" "$run_dir/probe.back" "$run_dir/probe.key"
    check_same_file "$data/secret.bin" "$run_dir/probe.back"
    rm -f "$run_dir/probe.sealed" "$run_dir/probe.back"
    measure embed "$run" -- "$glim" embed "$data/secret.bin" "$data/carrier.png" "$run_dir/out.png"
    measure extract "$run" -- "$glim" extract "$run_dir/out.png" "$run_dir/back.bin"
    check_same_file "$data/secret.bin" "$run_dir/back.bin"
    stego_bytes=$(stat -c %s "$run_dir/out.png")
done

# ---- summary ----------------------------------------------------------------
# One "zrKy" chunk: 12 bytes of length, type and CRC around the envelope,
# whose fixed part before the ciphertext is 1606 bytes.
expected_stego=$((carrier_bytes + 12 + 1606 + file_bytes))

{
    echo "Glimmerhide benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    machine_line
    echo "binaries: $bin_dir; runs: $runs"
    echo "file: $file_bytes random bytes; carrier: $carrier_bytes-byte 64 x 64 RGB PNG"
    if ((stego_bytes == expected_stego)); then
        echo "stego image: $stego_bytes bytes = carrier + one chunk of envelope (1606 + file) + 12"
    else
        echo "stego image: $stego_bytes bytes, carrier + envelope chunk would be $expected_stego"
    fi
    echo
    echo "time, median [min-max] over $runs runs:"
    echo "  cp                    $(fmt_seconds "$(stats copy 3)")"
    echo "  copy with fsync (dd)  $(fmt_seconds "$(stats copy_fsync 3)")"
    echo "  AES-GCM probe encrypt $(fmt_seconds "$(stats gcm_encrypt 3)")   (cipher alone $(fmt_seconds "$(stats gcm_encrypt 5)"))"
    echo "  AES-GCM probe decrypt $(fmt_seconds "$(stats gcm_decrypt 3)")   (cipher alone $(fmt_seconds "$(stats gcm_decrypt 5)"))"
    echo "  Glimmerhide embed     $(fmt_seconds "$(stats embed 3)")"
    echo "  Glimmerhide extract   $(fmt_seconds "$(stats extract 3)")"
    echo "  fsync alone, about    $(fmt_seconds "$(diff_stats copy_fsync 3 copy 3)")   (copy with fsync - cp, run by run)"
    r=$(ratio_stats embed 3 gcm_encrypt 3); read -r m _ <<<"$r"
    echo "  embed / probe encrypt   = $(fmt_ratio "$r")   goal <= 1.5: $(verdict "$m" 1.5)"
    r=$(ratio_stats extract 3 gcm_decrypt 3); read -r m _ <<<"$r"
    echo "  extract / probe decrypt = $(fmt_ratio "$r")   goal <= 1.5: $(verdict "$m" 1.5)"
    echo "  embed / cp              = $(fmt_ratio "$(ratio_stats embed 3 copy 3)")"
    echo "  extract / cp            = $(fmt_ratio "$(ratio_stats extract 3 copy 3)")"
    echo "  embed / copy with fsync   = $(fmt_ratio "$(ratio_stats embed 3 copy_fsync 3)")"
    echo "  extract / copy with fsync = $(fmt_ratio "$(ratio_stats extract 3 copy_fsync 3)")"
    echo
    echo "peak resident memory (GNU time %M), median [min-max], and as a multiple of the file's size:"
    for label in copy copy_fsync gcm_encrypt gcm_decrypt embed extract; do
        read -r m lo hi <<<"$(stats "$label" 4)"
        printf '  %-22s %s = %s x file\n' "$label" "$(fmt_mib "$m $lo $hi")" \
            "$(awk -v m="$m" -v f="$file_bytes" 'BEGIN { printf "%.2f", m * 1024 / f }')"
    done
    echo "  embed / probe encrypt   = $(fmt_ratio "$(ratio_stats embed 4 gcm_encrypt 4)")"
    echo "  extract / probe decrypt = $(fmt_ratio "$(ratio_stats extract 4 gcm_decrypt 4)")"
    echo
    echo "raw figures: $results (label, run, wall s, peak KiB, codec s)"
} | tee "$base/summary.txt"

if ((!keep)); then
    rm -rf "$run_dir" "$data/secret.bin"
fi
