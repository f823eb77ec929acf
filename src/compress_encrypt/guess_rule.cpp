#include "compress_encrypt/guess_rule.h"

#include <filesystem>
#include <system_error>

#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/keys_folder.h"

namespace fs = std::filesystem;

namespace {

// Whether the folder holds any of the files a locking writes there. One that
// cannot even be examined may well be there: the guess is not worth the risk
// either.
bool holds_key_files(const fs::path& keys) {
    for (const char* name : kKeyFiles) {
        std::error_code ec;
        if (fs::symlink_status(keys / name, ec).type() != fs::file_type::not_found) return true;
    }
    return false;
}

}  // namespace

bool refuse_run_on_guess(const std::string& output, Operation operation, const Guesses& guesses) {
    if (!guesses.any()) return false;
    if (refuse_replacing_on_guess(output, guesses)) return true;
    if (operation != Operation::Lock) return false;
    const fs::path keys = keys_dir_for_output_lock(output);
    return holds_key_files(keys) && refuse_replacing_on_guess(keys.string(), guesses);
}

std::string input_and_output_were_swapped(const std::string& input) {
    return "'" + input + "' was not found, so input and output were swapped";
}
