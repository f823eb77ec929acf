#include "png_embed/cli.h"

#include <initializer_list>
#include <iostream>

#include "png_embed/keys.h"
#include "png_embed/operations.h"
#include "shared/fuzzy.h"
#include "shared/guesses.h"
#include "shared/printable.h"

// Order decides ties in the fuzzy pass.
const std::array<CommandPattern, 3> kCommands = {{
    {"embed", {"embed", "emb", "imbed", "emebd"}},
    {"extract", {"extract", "ext", "xtract", "extrct"}},
    {"genkeys", {"genkeys", "gen", "keys", "keygen"}},
}};

namespace {

// The dash in the banner and usage is an em dash, U+2014, in UTF-8.
constexpr const char* kBannerTitle = "Glimmerhide \xE2\x80\x94 Post-Quantum Stego (SMART CLI)\n";
constexpr const char* kBannerSite = "https://example.org/ostrevane\n\n";
constexpr const char* kUsage =
    "Glimmerhide (PNG-only) \xE2\x80\x94 Post-Quantum Stego\n"
    "Usage:\n"
    "  Glimmerhide [Lang] genkeys\n"
    "  Glimmerhide [Lang] embed   <infile> <carrier.png> <outfile.png>\n"
    "  Glimmerhide [Lang] extract <stego.png> <outfile>\n"
    "  Glimmerhide [Lang] --help\n"
    "  Glimmerhide [Lang] --version\n"
    "\n"
    "SMART features:\n"
    "  - Fuzzy command detection (embd -> embed, ext -> extract, etc.)\n"
    "  - Fuzzy path correction in current directory\n"
    "  - Optional language code as first argument (en, pt, es, fr, ...)\n";
constexpr const char* kVersion = "Glimmerhide v1.3.0 (Ostrevane Suite) - SMART CLI\n";

int missing_arguments(const char* command) {
    std::cerr << "Missing arguments for " << command << ".\n";
    std::cout << kUsage;
    return 1;
}

// An operand as typed, and the path the forgiving command line made of it.
struct TypedPath {
    const std::string& typed;
    const std::string& used;
};

// A run that rests on a guess (a corrected command word, an input read under
// another name than the one typed, words dropped after the last operand) may
// not be the run the user meant: it may create its output, but never replace
// one the user already has. `args` are the command word and its operands,
// `output` the index of the last operand used. True, after one line, when
// nothing may run.
bool refused_as_a_guess(const std::vector<std::string>& args, const CommandResolution& command,
                        std::initializer_list<TypedPath> operands, std::size_t output) {
    Guesses guesses;
    if (command.guessed) guesses.add(command_was_corrected(args[0], command.name));
    for (const TypedPath& operand : operands)
        if (operand.typed != operand.used) guesses.add(path_was_corrected(operand.typed, operand.used));
    if (args.size() > output + 1) guesses.add("the words after '" + args[output] + "' were dropped");
    return refuse_replacing_on_guess(args[output], guesses);
}

// The lasting key pair is what every embedded file is ever extracted with:
// no run writes its output over either key, nor over the folder that holds
// them (a link there may be the only record of where they are). True, after
// one line, when `output` is one of them.
bool refused_as_the_key_pair(const std::string& output) {
    const char* what = is_key_file(output) ? "' is a key file of '"
                       : is_key_folder(output) ? "' is the key folder '"
                                               : nullptr;
    if (what == nullptr) return false;
    std::cerr << "[ERR] '" << printable_name(output) << what << KEYDIR
              << "' and is never written over; nothing was done\n";
    return true;
}

}  // namespace

void print_banner() { std::cout << kBannerTitle << kBannerSite; }

int dispatch(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cout << kUsage;
        return 0;
    }
    const std::string& word = args[0];
    if (word == "--help" || word == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (word == "--version" || word == "-v") {
        std::cout << kVersion;
        return 0;
    }

    const CommandResolution resolved = resolve_command(word, kCommands);
    const std::string& command = resolved.name;
    if (command.empty()) {
        std::cerr << "Invalid command. Try: Glimmerhide --help\n";
        return 1;
    }
    if (command == "genkeys") {
        // A failure is reported as one: scripts that check the status must see it.
        if (!gen_keys_if_missing().valid()) {
            std::cout << "[ERR] genkeys failed\n";
            return 1;
        }
        std::cout << "[OK] Kyber-1024 keys ready in '" << KEYDIR << "'\n";
        return 0;
    }

    // The key pair comes first, so it exists even when the operands are missing.
    std::cout << "[SMART] Checking Kyber-1024 keypair in '" << KEYDIR << "'...\n";
    // The run's keys are read through the folder checked here, never by path again.
    const Fd keys = gen_keys_if_missing();
    if (!keys.valid()) {
        std::cerr << "[ERR] could not generate/load Kyber keys (keys\\kyber.pub, keys\\kyber.prv)\n";
        return 1;
    }
    if (command == "embed") {
        if (args.size() < 4) return missing_arguments("embed");
        const std::string input = smart_fix_existing_path(args[1]);
        const std::string carrier = smart_fix_existing_path(args[2]);
        if (refused_as_the_key_pair(args[3])) return 1;
        if (refused_as_a_guess(args, resolved, {{args[1], input}, {args[2], carrier}}, 3)) return 1;
        if (run_embed(keys.get(), input, carrier, args[3])) return 0;
        std::cout << "[ERR] embed failed\n";
        return 1;
    }
    if (args.size() < 3) return missing_arguments("extract");
    const std::string stego = smart_fix_existing_path(args[1]);
    if (refused_as_the_key_pair(args[2])) return 1;
    if (refused_as_a_guess(args, resolved, {{args[1], stego}}, 2)) return 1;
    if (run_extract(keys.get(), stego, args[2])) return 0;
    std::cout << "[ERR] extract failed\n";
    return 1;
}
