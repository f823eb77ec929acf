#include <optional>
#include <string>
#include <vector>

#include "compress_encrypt/cli.h"
#include "shared/signal_cleanup.h"
#include "shared/startup.h"

int main(int argc, char** argv) {
    // A Ctrl-C must not leave plaintext working files behind.
    remove_listed_files_on_signal();
    return run_guarded([&] {
        std::vector<std::string> args;
        if (argc > 1) args.assign(argv + 1, argv + argc);
        // "keys" and conf.dat live beside the program, and typed paths are taken from there.
        if (!enter_program_folder(argc > 0 ? argv[0] : "")) return 1;
        const std::optional<std::string> language_argument = take_language_argument(args);
        print_banner();
        return dispatch(args, language_argument);
    });
}
