#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "startup.h"

int main(int argc, char** argv) {
    // Whatever escapes an operation (a file-system refusal, memory running out)
    // ends the run with one line and status 1, never with an abort.
    try {
        std::vector<std::string> args;
        if (argc > 1) args.assign(argv + 1, argv + argc);
        // "keys" and conf.dat live beside the program, and typed paths are taken from there.
        if (!enter_program_folder(argc > 0 ? argv[0] : "")) return 1;
        const std::optional<std::string> language_argument = take_language_argument(args);
        print_banner();
        return dispatch(args, language_argument);
    } catch (const std::bad_alloc&) {
        std::cerr << "[ERR] out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << "[ERR] " << e.what() << "\n";
    } catch (...) {
        std::cerr << "[ERR] unexpected failure\n";
    }
    return 1;
}
