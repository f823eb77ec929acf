#include "compress_encrypt/cli.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <string_view>
#include <system_error>

#include "compress_encrypt/files.h"
#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/guess_rule.h"
#include "shared/fuzzy.h"
#include "shared/guesses.h"
#include "shared/idioms.h"
#include "shared/log.h"
#include "shared/printable.h"
#include "compress_encrypt/wizard.h"

namespace fs = std::filesystem;

const std::array<CommandPattern, 3> kCommands = {{
    {"encrypt", {"encrypt", "enc", "encript", "encrpyt", "encry"}},
    {"decrypt", {"decrypt", "dec", "decript", "decrpyt", "uncrypt", "unenc"}},
    {"--verify", {"--verify", "verify", "check", "test", "--check", "--test"}},
}};

namespace {

// Files a user would hardly mean as the thing to lock: build and log leftovers.
constexpr const char* kExcludedNames[] = {"OK", "debug_log.txt"};
constexpr const char* kExcludedExtensions[] = {".exe", ".dll", ".pdb", ".lib", ".exp", ".bat", ".log"};

bool is_excluded_candidate(const std::string& name) {
    for (const char* excluded : kExcludedNames)
        if (::strcasecmp(name.c_str(), excluded) == 0) return true;
    // A leading dot names a hidden file, not an extension: ".log" is kept.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = name.substr(dot);
    for (const char* excluded : kExcludedExtensions)
        if (::strcasecmp(extension.c_str(), excluded) == 0) return true;
    return false;
}

// Whether `path` names anything, links followed. A path the system refuses to
// examine (no search permission on the way, a link loop, a name too long) is
// neither: it is reported here and the run ends, rather than guessing.
std::optional<bool> path_exists(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) {
        std::cerr << "[ERR] cannot examine path '" << printable_name(path) << "': " << ec.message() << "\n";
        return std::nullopt;
    }
    return true;
}

// `guesses`: what the run rests on so far; the input's correction and the
// swap are added here, before the rule is asked.
int run_lock_or_restore(const std::string& command, const ArgumentOrder& order, Guesses guesses) {
    std::string input = smart_fix_existing_path(order.input);
    std::string output = order.output;
    if (input != order.input) guesses.add(path_was_corrected(order.input, input));
    const std::optional<bool> input_exists = path_exists(input);
    if (!input_exists) return 1;
    const std::optional<bool> output_exists = path_exists(output);
    if (!output_exists) return 1;
    if (!*input_exists && *output_exists) {
        std::cout << "[SMART] input not found, but output exists. Swapping input/output.\n";
        guesses.add(input_and_output_were_swapped(input));
        std::swap(input, output);
    }
    const Operation operation = command == "encrypt" ? Operation::Lock : Operation::Restore;
    if (refuse_run_on_guess(output, operation, guesses)) return 1;
    if (operation == Operation::Lock) return encrypt_path_any(input, output, keys_dir_for_output_lock(output)) ? 0 : 1;
    return decrypt_path_any(input, output, suggest_lock_keys_dir(input)) ? 0 : 1;
}

// Whether two paths name one file (links followed), so comparing them proves nothing.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int run_verify(const std::string& typed_input, const std::string& typed_output) {
    const std::string input = smart_fix_existing_path(typed_input);
    const std::string output = smart_fix_existing_path(typed_output);
    const bool identical = print_digests(input, output);
    // A verdict is only worth something about the files that were named: a
    // corrected name compares a file nobody asked about, and a correction
    // that turned both names into one file would make any file "identical"
    // to a missing one.
    Guesses corrections;
    if (input != typed_input) corrections.add(path_was_corrected(typed_input, input));
    if (output != typed_output) corrections.add(path_was_corrected(typed_output, output));
    if (corrections.any() && same_file(input, output))
        std::cerr << "[ERR] after correction '" << printable_name(input) << "' and '" << printable_name(output)
                  << "' are one file: a file compared with itself proves nothing\n";
    else if (corrections.any())
        std::cerr << "[ERR] " << printable_name(corrections.text())
                  << ": a comparison with a file that was not named proves nothing\n";
    if (!corrections.any() && identical) {
        zr::log(zr::Ok, tr("log_test_passed"));
        return 0;
    }
    zr::log(zr::Error, tr("log_test_failed"));
    return 1;
}

// The word as a POSIX shell reads it back when the line is pasted: a plain
// word as it is, any other in single quotes, and one holding anything
// printable_name escapes (controls, bidirectional controls, bytes that are
// not UTF-8) in $'...' with \xhh escapes, so that the line stays printable.
std::string shell_word(const std::string& word) {
    if (printable_name(word) != word) {
        // Inside $'...' a quote and a backslash take a backslash; the escapes
        // printable_name writes read back as the bytes they stand for.
        std::string escaped;
        for (const char c : word) {
            if (c == '\'' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return "$'" + printable_name(escaped) + "'";
    }
    const auto plain = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 ||
               std::string_view("_-.,+:@%/=").find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

int estimate_command_score(const std::string& token) {
    if (token.empty()) return INT_MAX;
    return nearest_alias(strip_leading_dashes(token), kCommands).distance;
}

ArgumentOrder order_arguments(const std::string& first, const std::string& second, const std::string& third) {
    const int s1 = estimate_command_score(first);
    const int s2 = estimate_command_score(second);
    const int s3 = estimate_command_score(third);
    int position = 1;
    if (s2 < s1) position = 2;
    if (s3 < std::min(s1, s2)) position = 3;
    switch (position) {
        case 2: return {2, second, third, first};
        case 3: return {3, third, first, second};
        default: return {1, first, second, third};
    }
}

void print_banner() { std::cout << tr("banner_title") << "\n" << tr("banner_site") << "\n\n"; }

int dispatch(const std::vector<std::string>& args, const std::optional<std::string>& language_argument) {
    const bool wizard = args.empty() || args.front() == "--gui" || args.front() == "-g" || args.front() == "gui";
    if (wizard) return run_wizard() ? 0 : 1;
    const std::string& first = args.front();
    if (first == "--help" || first == "-h") {
        std::cout << tr("usage_full") << "\n" << tr("smart_features") << "\n";
        return 0;
    }
    if (first == "--version" || first == "-v") {
        std::cout << "Brambleseal v1.3.0\n";
        return 0;
    }
    if (args.size() == 1) return run_one_argument_suggestion(first, language_argument);
    if (args.size() == 2) {
        std::cerr << tr("invalid_cmd_try_help");
        return 1;
    }
    Guesses guesses;
    if (args.size() > 3) {
        std::cout << "[SMART] extra arguments detected; using the first three after program name.\n";
        guesses.add(kExtraWordsDropped);
    }
    return run_three_arguments(args[0], args[1], args[2], std::move(guesses));
}

int run_three_arguments(const std::string& first, const std::string& second, const std::string& third,
                        Guesses guesses) {
    const ArgumentOrder order = order_arguments(first, second, third);
    if (order.position != 1)
        std::cout << "[SMART] detected command token at position " << order.position << " ('"
                  << printable_name(order.command_token) << "'). Reordering arguments automatically.\n";
    // At position 3 input and output keep their order; at position 2 the
    // first argument becomes the output.
    if (order.position == 2) guesses.add(kCommandAtPosition2);
    const CommandResolution command = resolve_command(order.command_token, kCommands);
    if (command.name.empty()) {
        std::cerr << tr("invalid_cmd_try_help");
        return 1;
    }
    if (command.guessed) guesses.add(command_was_corrected(order.command_token, command.name));
    if (command.name == "--verify") return run_verify(order.input, order.output);
    return run_lock_or_restore(command.name, order, std::move(guesses));
}

int run_one_argument_suggestion(const std::string& word, const std::optional<std::string>& language_argument) {
    const std::string command = smart_normalize_command(word, kCommands);
    if (command.empty()) {
        std::cerr << tr("invalid_cmd_try_help");
        return 1;
    }
    const std::vector<fs::path> candidates = find_candidate_inputs_in_cwd();
    const std::string language = language_argument ? to_lower(*language_argument) + " " : std::string();
    if (candidates.empty()) {
        std::cout << tr("no_input_files") << tr("no_input_example_usage") << "  Brambleseal " << language
                  << command << " <input> <output>\n";
        return 0;
    }
    const std::string name = candidates.front().filename().string();
    const std::string output = name + (command == "decrypt" ? ".dec" : ".lock");
    // The example is meant to be pasted: it must give back exactly these two
    // names, whatever characters they hold, and run nothing else.
    std::cout << tr("smart_suggestion") << tr("smart_detected_cmd") << command << "\n"
              << tr("smart_detected_input") << printable_name(name) << "\n"
              << tr("smart_example_cmd") << "  Brambleseal " << language << command << " " << shell_word(name) << " "
              << shell_word(output) << "\n\n"
              << tr("smart_run_help");
    return 0;
}

std::vector<fs::path> find_candidate_inputs_in_cwd() {
    // A folder that is gone or cannot be read simply offers no candidates:
    // the suggestion then shows the generic example line.
    std::error_code list_error;
    const fs::path folder = fs::current_path(list_error);
    if (list_error) return {};
    fs::directory_iterator it(folder, list_error);
    if (list_error) return {};

    std::vector<fs::path> found;
    bool complete = true;
    for (const fs::directory_iterator end; it != end; it.increment(list_error)) {
        std::error_code entry_error;
        const fs::file_status status = fs::status(it->path(), entry_error);
        if (status.type() == fs::file_type::not_found) continue;  // a dangling link
        if (entry_error) {
            complete = false;
            break;
        }
        if (!fs::is_regular_file(status)) continue;
        if (is_excluded_candidate(it->path().filename().string())) continue;
        found.push_back(it->path());
    }
    if (list_error || !complete) return found;  // what was gathered, in listing order

    // Each time is read once, so the order cannot shift under the sort: files
    // with a readable time come first, newest first; the rest follow by name.
    struct Candidate {
        fs::path path;
        std::optional<fs::file_time_type> time;
    };
    std::vector<Candidate> timed;
    timed.reserve(found.size());
    for (auto& path : found) {
        std::error_code time_error;
        const fs::file_time_type time = fs::last_write_time(path, time_error);
        timed.push_back({std::move(path), time_error ? std::nullopt : std::optional(time)});
    }
    std::sort(timed.begin(), timed.end(), [](const Candidate& a, const Candidate& b) {
        if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
        if (a.time && *a.time != *b.time) return *a.time > *b.time;
        return a.path.native() < b.path.native();
    });
    std::vector<fs::path> ordered;
    ordered.reserve(timed.size());
    for (auto& candidate : timed) ordered.push_back(std::move(candidate.path));
    return ordered;
}
