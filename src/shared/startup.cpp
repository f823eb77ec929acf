/*
 * Start-up steps both programs share: entering the folder that holds the program, choosing the
 * interface language, and running the body so that any exception that escapes ends the run with
 * one error line and status 1.
 */
#include "shared/startup.h"

#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>

#include "shared/idioms.h"
#include "shared/printable.h"

namespace fs = std::filesystem;

bool enter_program_folder(const std::string& program_word) {
    std::error_code ec;
    // An empty word has no folder to enter and goes straight to the error line.
    if (!program_word.empty()) {
        const fs::path folder = fs::absolute(program_word, ec).parent_path();
        if (!ec) fs::current_path(folder, ec);
        if (!ec) return true;
    }
    std::cerr << "[ERR] cannot enter the program's folder (started as '" << printable_name(program_word) << "')\n";
    return false;
}

std::optional<std::string> take_language_argument(std::vector<std::string>& args) {
    set_lang_from_code("en");
    // Only the first argument may be a language code; it is removed so the remaining words begin
    // with the command.
    if (!args.empty() && set_lang_from_code(args.front())) {
        std::string code = args.front();
        args.erase(args.begin());
        return code;
    }
    auto_detect_language_from_env_or_system();
    return std::nullopt;
}

int run_guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::cerr << "[ERR] out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << "[ERR] " << printable_name(e.what()) << "\n";  // it may name a file
    } catch (...) {
        std::cerr << "[ERR] unexpected failure\n";
    }
    return 1;
}
