// Glimmerhide: hides one file, encrypted for a lasting Kyber-1024 key pair,
// in a private chunk of a PNG image, and restores it again.

#include <string>
#include <vector>

#include "png_embed/cli.h"
#include "shared/signal_cleanup.h"
#include "shared/startup.h"

int main(int argc, char** argv) {
    // A stopped run must not leave a half-written output or extracted plaintext behind.
    remove_listed_files_on_signal();
    // Whatever escapes (above all, memory running out while whole files are held)
    // ends the run with one line and status 1.
    return run_guarded([&] {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        // "keys/" and every relative path on the command line resolve beside the program.
        if (!enter_program_folder(argc > 0 ? argv[0] : "")) return 1;
        take_language_argument(args);
        print_banner();
        return dispatch(args);
    });
}
