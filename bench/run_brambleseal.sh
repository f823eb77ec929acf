#!/usr/bin/env bash
# Brambleseal's main road against the LZMA SDK alone: a file and a folder tree
# made from real files of this machine, locked and restored several times,
# each run next to the probe on the same bytes. See bench/README.md.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
    cat <<EOF
usage: bench/run_brambleseal.sh [options]
  --bin-dir DIR     folder holding the built Brambleseal (default: build)
  --runs N          measured runs of every command (default: 3)
  --size MIB        size of the single-file corpus in MiB (default: 32)
  --tree-files N    number of files in the folder tree (default: 3000)
  --no-folder       measure the single file only
  --out DIR         where corpus, logs and results go (default: bench/out)
  --keep            keep the corpus and the containers afterwards
EOF
}

bin_dir="$repo_dir/build"
runs=3
size_mib=32
tree_files=3000
with_folder=1
out_dir="$bench_dir/out"
keep=0
while [[ $# -gt 0 ]]; do
    case $1 in
        --bin-dir) bin_dir=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --size) size_mib=$2; shift 2 ;;
        --tree-files) tree_files=$2; shift 2 ;;
        --no-folder) with_folder=0; shift ;;
        --out) out_dir=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $size_mib =~ ^[1-9][0-9]*$ && $tree_files =~ ^[1-9][0-9]*$ ]] ||
    die "--runs, --size and --tree-files take positive whole numbers"
prepare_run

base="$out_dir/brambleseal"
corpus="$base/corpus"
work="$base/work"
run_dir="$base/run"
rm -rf "$base"
mkdir -p "$corpus" "$run_dir"
results="$base/results.tsv"
: >"$results"
install_program Brambleseal "$work"
brsl="$work/Brambleseal"

# ---- corpus -------------------------------------------------------------
# Regular, readable files under /usr/include and /usr/share, sorted by path in
# the C locale; every k-th one is taken, so headers, documentation, locale
# catalogues, already-compressed manuals and data files all have their share.
# The same machine gives the same bytes on every run.
say "making the corpus from /usr/include and /usr/share"
export LC_ALL=C
find /usr/include /usr/share -type f -readable -size -1024k ! -name $'*\n*' -printf '%s\t%p\n' 2>/dev/null |
    sort -t $'\t' -k 2 >"$corpus/all-files.tsv"
all_count=$(wc -l <"$corpus/all-files.tsv")
all_bytes=$(awk -F'\t' '{ s += $1 } END { print s + 0 }' "$corpus/all-files.tsv")
size_bytes=$((size_mib * 1048576))
((all_bytes > size_bytes)) || die "only $all_bytes bytes of files found under /usr/include and /usr/share"

# The stride starts at the ratio of the sizes and shrinks until the sample
# holds enough bytes, so the sample still spans the whole list.
sample_bytes() { awk -F'\t' -v k="$1" 'NR % k == 0 { s += $1 } END { print s + 0 }' "$corpus/all-files.tsv"; }
stride=$((all_bytes / size_bytes))
((stride >= 1)) || stride=1
while ((stride > 1)) && (($(sample_bytes "$stride") < size_bytes)); do
    stride=$((stride - 1))
done
awk -F'\t' -v k="$stride" 'NR % k == 0 { print $2 }' "$corpus/all-files.tsv" >"$corpus/file-members.txt"
# The sample overshoots a little; the concatenation is cut at the exact size.
(set +o pipefail; xargs -d '\n' cat -- <"$corpus/file-members.txt" 2>/dev/null | head -c "$size_bytes" >"$corpus/corpus.bin")
corpus_bytes=$(stat -c %s "$corpus/corpus.bin")

if ((with_folder)); then
    # Another sample of the same list (offset by half a stride), copied with
    # its paths, so the tree has the real folders' depth and fan-out.
    tree_stride=$((all_count / tree_files))
    ((tree_stride >= 1)) || tree_stride=1
    awk -F'\t' -v k="$tree_stride" -v n="$tree_files" 'NR % k == int(k / 2) && taken < n { print $2; taken++ }' \
        "$corpus/all-files.tsv" >"$corpus/tree-members.txt"
    mkdir -p "$corpus/tree"
    xargs -d '\n' cp --parents -t "$corpus/tree" -- <"$corpus/tree-members.txt"
    chmod -R u+rwX "$corpus/tree"
    tree_count=$(find "$corpus/tree" -type f | wc -l)
    tree_dirs=$(find "$corpus/tree" -mindepth 1 -type d | wc -l)
    tree_bytes=$(find "$corpus/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    # The probe's input for the folder: the pack built as Brambleseal builds it.
    "$lzma_probe" pack "$corpus/tree" "$corpus/tree.pack" || die "packing the tree failed"
    pack_bytes=$(stat -c %s "$corpus/tree.pack")
fi

# ---- runs -----------------------------------------------------------------
check_same_file() { cmp -s "$1" "$2" || die "round trip broken: $2 differs from $1"; }
check_same_tree() { diff -r --no-dereference "$1" "$2" >/dev/null || die "round trip broken: $2 differs from $1"; }
# A container restores only what fits 8 x its compressed stream + 1024 bytes;
# a corpus that compresses better than that cannot be restored by design.
check_restorable() {
    local input_bytes=$1 stream_bytes=$2
    ((input_bytes <= 8 * stream_bytes + 1024)) ||
        die "this corpus compresses better than 8:1 ($input_bytes into $stream_bytes bytes), beyond what the probe decodes: pick another --size or --tree-files"
}

for ((run = 1; run <= runs; run++)); do
    say "run $run of $runs: single file ($((corpus_bytes / 1048576)) MiB)"
    rm -rf "$run_dir" && mkdir -p "$run_dir"
    measure probe_encode "$run" -- "$lzma_probe" encode "$corpus/corpus.bin" "$run_dir/probe.lzma"
    measure probe_decode "$run" -- "$lzma_probe" decode "$run_dir/probe.lzma" "$run_dir/probe.out"
    check_same_file "$corpus/corpus.bin" "$run_dir/probe.out"
    check_restorable "$corpus_bytes" "$(stat -c %s "$run_dir/probe.lzma")"
    measure file_encrypt "$run" -- "$brsl" encrypt "$corpus/corpus.bin" "$run_dir/file.lock"
    measure file_decrypt "$run" -- "$brsl" decrypt "$run_dir/file.lock" "$run_dir/file.restored"
    check_same_file "$corpus/corpus.bin" "$run_dir/file.restored"
    file_stream_bytes=$(stat -c %s "$run_dir/probe.lzma")
    file_lock_bytes=$(stat -c %s "$run_dir/file.lock")

    if ((with_folder)); then
        say "run $run of $runs: folder tree ($tree_count files)"
        measure probe_tree_encode "$run" -- "$lzma_probe" encode "$corpus/tree.pack" "$run_dir/pack.lzma"
        measure probe_tree_decode "$run" -- "$lzma_probe" decode "$run_dir/pack.lzma" "$run_dir/pack.out"
        check_same_file "$corpus/tree.pack" "$run_dir/pack.out"
        check_restorable "$pack_bytes" "$(stat -c %s "$run_dir/pack.lzma")"
        # What writing the tree's files and folders costs by itself: a restore
        # pays it on top of the decoding, the probe's one-file output doesn't.
        measure tree_copy "$run" -- cp -r "$corpus/tree" "$run_dir/tree.copy"
        rm -rf "$run_dir/tree.copy"
        both=$(awk -F'\t' -v r="$run" '$2 == r && ($1 == "probe_tree_decode" || $1 == "tree_copy") { s += $3 }
            END { printf "%.4f", s }' "$results")
        printf 'probe_tree_decode_and_copy\t%s\t%s\t-\t-\n' "$run" "$both" >>"$results"
        measure tree_encrypt "$run" -- "$brsl" encrypt "$corpus/tree" "$run_dir/tree.lock"
        measure tree_decrypt "$run" -- "$brsl" decrypt "$run_dir/tree.lock" "$run_dir/tree.restored"
        check_same_tree "$corpus/tree" "$run_dir/tree.restored"
        tree_stream_bytes=$(stat -c %s "$run_dir/pack.lzma")
        tree_lock_bytes=$(stat -c %s "$run_dir/tree.lock")
    fi
done

# ---- summary ----------------------------------------------------------------
dictionary_bytes=$((256 * 1048576))

# report_case NAME PROBE_ENC PROBE_DEC ENC DEC OUTPUT_BYTES STREAM_BYTES LOCK_BYTES [COPY_LABEL]
report_case() {
    local name=$1 penc=$2 pdec=$3 enc=$4 dec=$5 output_bytes=$6 stream_bytes=$7 lock_bytes=$8 copy_label=${9:-}
    local r m
    echo
    echo "[$name]"
    awk -v o="$output_bytes" -v s="$stream_bytes" 'BEGIN {
        printf "  input %.1f MiB, LZMA stream %.1f MiB (%.2f:1)\n", o / 1048576, s / 1048576, o / s }'
    if ((lock_bytes == stream_bytes + 28)); then
        echo "  container = probe stream + 28 bytes: the same LZMA settings and bytes"
    else
        echo "  container is $lock_bytes bytes, probe stream + 28 would be $((stream_bytes + 28)): settings differ"
    fi
    echo "  time, median [min-max] over $runs runs:"
    echo "    Brambleseal encrypt   $(fmt_seconds "$(stats "$enc" 3)")"
    echo "    probe encode          $(fmt_seconds "$(stats "$penc" 3)")   (LzmaEncode call alone $(fmt_seconds "$(stats "$penc" 5)"))"
    r=$(ratio_stats "$enc" 3 "$penc" 3); read -r m _ <<<"$r"
    echo "    encrypt / probe encode = $(fmt_ratio "$r")   goal <= 1.05: $(verdict "$m" 1.05)"
    echo "      (against the LzmaEncode call alone: $(fmt_ratio "$(ratio_stats "$enc" 3 "$penc" 5)"))"
    echo "    Brambleseal decrypt   $(fmt_seconds "$(stats "$dec" 3)")"
    echo "    probe decode          $(fmt_seconds "$(stats "$pdec" 3)")   (LzmaDecode call alone $(fmt_seconds "$(stats "$pdec" 5)"))"
    r=$(ratio_stats "$dec" 3 "$pdec" 3); read -r m _ <<<"$r"
    echo "    decrypt / probe decode = $(fmt_ratio "$r")   goal <= 1.25: $(verdict "$m" 1.25)"
    echo "      (against the LzmaDecode call alone: $(fmt_ratio "$(ratio_stats "$dec" 3 "$pdec" 5)"))"
    if [[ -n $copy_label ]]; then
        echo "    cp -r of the tree alone $(fmt_seconds "$(stats "$copy_label" 3)")"
        echo "    decrypt / (probe decode + cp -r) = $(fmt_ratio "$(ratio_stats "$dec" 3 "${pdec}_and_copy" 3)")"
    fi
    echo "  peak resident memory (GNU time %M), median [min-max]:"
    echo "    Brambleseal encrypt   $(fmt_mib "$(stats "$enc" 4)")"
    echo "    probe encode          $(fmt_mib "$(stats "$penc" 4)")"
    r=$(ratio_stats "$enc" 4 "$penc" 4); read -r m _ <<<"$r"
    echo "    encrypt / probe encode = $(fmt_ratio "$r")   goal <= 1.10: $(verdict "$m" 1.10)"
    echo "    Brambleseal decrypt   $(fmt_mib "$(stats "$dec" 4)")"
    echo "    probe decode          $(fmt_mib "$(stats "$pdec" 4)")"
    echo "    decrypt / probe decode = $(fmt_ratio "$(ratio_stats "$dec" 4 "$pdec" 4)")"
    read -r m _ _ <<<"$(stats "$dec" 4)"
    awk -v p="$m" -v o="$output_bytes" -v s="$stream_bytes" -v d="$dictionary_bytes" 'BEGIN {
        p *= 1024
        printf "    decrypt peak = %.2f x output, %.2f x stream (8 x stream = %.1f MiB)\n", p / o, p / s, 8 * s / 1048576
        if (o > d)
            printf "    output beyond the 256 MiB dictionary; flat means peak below the output: %s\n", (p < o) ? "met" : "MISSED"
        else
            printf "    output below the 256 MiB dictionary (flatness beyond it shows with --size 300);\n    not 8 x stream: %s\n", (p < 8 * s) ? "met" : "MISSED"
    }'
}

{
    echo "Brambleseal benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    machine_line
    echo "binaries: $bin_dir; runs: $runs"
    echo "corpus: $corpus_bytes bytes cut from $(wc -l <"$corpus/file-members.txt") files (one in every $stride of the $all_count files below 1 MiB under /usr/include and /usr/share, sorted)"
    if ((with_folder)); then
        echo "folder: $tree_count files in $tree_dirs folders, $tree_bytes bytes; its pack $pack_bytes bytes"
    fi
    report_case "single file" probe_encode probe_decode file_encrypt file_decrypt \
        "$corpus_bytes" "$file_stream_bytes" "$file_lock_bytes"
    if ((with_folder)); then
        report_case "folder tree (probe input: the same folder pack)" probe_tree_encode probe_tree_decode \
            tree_encrypt tree_decrypt "$pack_bytes" "$tree_stream_bytes" "$tree_lock_bytes" tree_copy
    fi
    echo
    echo "raw figures: $results (label, run, wall s, peak KiB, codec s)"
} | tee "$base/summary.txt"

if ((!keep)); then
    rm -rf "$run_dir" "$corpus/corpus.bin" "$corpus/tree" "$corpus/tree.pack"
fi
