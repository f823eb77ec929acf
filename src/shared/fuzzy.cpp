/*
 * Compares names by edit distance that ignores letter case, and uses it to turn a missing path
 * into the nearest regular file of its folder. levenshtein keeps only two rows of the distance
 * table. smart_fix_existing_path scans the folder once and keeps the first entry with the lowest
 * distance. It accepts that entry only within 3 edits.
 */
#include "shared/fuzzy.h"

#include <cctype>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "shared/printable.h"

namespace fs = std::filesystem;

namespace {

bool same_letter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

constexpr int kMaxPathDistance = 3;

}  // namespace

int levenshtein(std::string_view a, std::string_view b) {
    if (a.empty()) return static_cast<int>(b.size());
    if (b.empty()) return static_cast<int>(a.size());
    // above holds row i-1 and row holds row i, and the two are swapped after each letter of a;
    // "lsit" against "list" gives 2, since swapped letters count as two substitutions.
    std::vector<int> above(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) above[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); ++j) {
            const int cost = same_letter(a[i - 1], b[j - 1]) ? 0 : 1;
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
        }
        std::swap(above, row);
    }
    return above[b.size()];
}

std::string smart_fix_existing_path(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    // Anything that exists, or a path that cannot even be examined, is the
    // caller's to use or to report: only a plain "no such entry" is corrected.
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status) || (ec && status.type() != fs::file_type::not_found)) return path;

    const fs::path typed(path);
    fs::path folder = typed.parent_path();
    if (folder.empty()) {
        // A bare name is searched for in the working folder, so the corrected path comes back
        // absolute.
        folder = fs::current_path(ec);
        if (ec) return path;
    }
    const std::string wanted = typed.filename().string();

    int best = INT_MAX;
    fs::path chosen;
    fs::directory_iterator it(folder, ec);
    if (ec) return path;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const bool regular = it->is_regular_file(ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return path;  // a dangling link is only skipped
        if (!regular) continue;
        const int distance = levenshtein(wanted, it->path().filename().string());
        // Strict less keeps the earliest of equal distances, in the listing order the file system
        // gives.
        if (distance < best) {
            best = distance;
            chosen = it->path();
        }
    }
    // With no regular file, best stays INT_MAX, above the limit; an error while listing also
    // returns the path as typed.
    if (ec || best > kMaxPathDistance) return path;
    std::cout << "[SMART] corrected path '" << printable_name(path) << "' -> '" << printable_name(chosen.string())
              << "'\n";
    return chosen.string();
}
