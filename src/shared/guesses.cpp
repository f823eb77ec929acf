/*
 * Builds the reasons a run was bent, and refuses to replace an existing entry while any reason is
 * recorded, reporting the joined reasons on standard error.
 */
#include "shared/guesses.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "shared/printable.h"

namespace fs = std::filesystem;

std::string Guesses::text() const {
    std::string joined;
    for (const std::string& reason : reasons) {
        // Two reasons read "A and B"; none gives an empty text.
        if (!joined.empty()) joined += " and ";
        joined += reason;
    }
    return joined;
}

std::string command_was_corrected(const std::string& typed, const std::string& command) {
    return "the command word '" + typed + "' was corrected to '" + command + "'";
}

std::string path_was_corrected(const std::string& typed, const std::string& used) {
    return "'" + typed + "' was corrected to '" + used + "'";
}

bool refuse_replacing_on_guess(const std::string& place, const Guesses& guesses) {
    if (!guesses.any()) return false;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link is found present, not
    // not_found.
    const fs::file_status status = fs::symlink_status(place, ec);
    // A path that cannot even be examined may well be there: the guess is not
    // worth the risk either.
    if (status.type() == fs::file_type::not_found) return false;
    std::cerr << "[ERR] '" << printable_name(place) << "' already exists and would be replaced only because "
              << printable_name(guesses.text()) << "; nothing was done\n";
    return true;
}
