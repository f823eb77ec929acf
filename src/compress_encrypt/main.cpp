#include <iostream>
#include <string>
#include <vector>

#include "idioms.h"
#include "startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!enter_program_folder(argc > 0 ? argv[0] : "")) return 1;
    take_language_argument(args);
    std::cout << tr("banner_title") << "\n" << tr("banner_site") << "\n\n";
    return 1;
}
