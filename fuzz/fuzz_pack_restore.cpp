// The folder pack reader and the restore. The input is a pack file; it is
// read here a second way, and the restore must agree with that reading:
// only a whole pack with safe names is a pack, nothing is made for anything
// else, nothing lands beside the output folder, and a restore that reports
// success leaves exactly the tree the pack describes.

#include <fcntl.h>
#include <unistd.h>

#include "compress_encrypt/folder_pack.h"
#include "support.h"

namespace {

std::string g_base;      // the process's folder, holding only the run's scratch folder
std::string g_scratch;   // made fresh for every run
rlim_t g_open_files = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_program_output();
    g_base = fuzz::make_process_folder("fuzz_pack_restore").string();
    g_scratch = g_base + "/run";
    g_open_files = fuzz::raise_open_file_limit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const fuzz::PackModel model = fuzz::read_pack_model(input);
    // Both the restore and the look at its tree hold a descriptor per level.
    if (model.deepest + 64 > g_open_files / 2) return -1;

    FUZZ_CHECK(::mkdir(g_scratch.c_str(), 0700) == 0);
    const std::string pack = g_scratch + "/pack";
    const std::string output = g_scratch + "/out";
    FUZZ_CHECK(fuzz::write_bytes(pack, input));

    const int pack_fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(pack_fd >= 0);
    const bool holds = holds_folder_pack(pack_fd);
    FUZZ_CHECK_NOTE(holds == model.well_formed,
                    holds ? "taken as a pack, though " + model.refusal : "refused, though it is one whole pack");
    const bool restored = unpack_folder_pack(pack_fd, output);
    ::close(pack_fd);
    FUZZ_CHECK_NOTE(!restored || holds, "restored, though " + model.refusal);

    // A member that climbs out of the output lands beside it or above it.
    const std::set<std::string> beside = fuzz::names_in(g_scratch);
    FUZZ_CHECK_NOTE(fuzz::names_in(g_base) == std::set<std::string>{"run"}, "something was made above the output");
    if (!holds) {
        // Nothing is made for bytes that are no pack.
        FUZZ_CHECK_NOTE(beside == std::set<std::string>{"pack"}, "something was made for bytes that are no pack");
    } else {
        FUZZ_CHECK_NOTE(beside == (std::set<std::string>{"pack", "out"}), "something was made beside the output");
        const fuzz::Tree tree = fuzz::snapshot(output);
        if (restored) {
            FUZZ_CHECK_NOTE(!model.conflict && !model.long_part, "restored, though it holds " + model.obstacle);
            FUZZ_CHECK(tree == model.tree);
        } else {
            // Only a member that cannot stand where another kind stands, or a
            // name part no file system takes, stops a well-formed pack.
            FUZZ_CHECK(model.conflict || model.long_part);
            // What was made before it stopped is the pack's, and no working
            // file is left in it.
            for (const auto& [path, node] : tree) FUZZ_CHECK(model.reachable.count(path) == 1);
        }
    }
    fuzz::remove_tree(g_scratch);
    return 0;
}
