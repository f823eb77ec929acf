// The wizard's settings file and its menu answers. The input is read as a
// settings file and, as it is, as a menu answer. The table loaded must hold
// only keys and values a line can carry and survive being saved and loaded
// again unchanged; the number read must be the one a plain strtol-style
// reading of the text gives.

#include <cstdint>

#include "compress_encrypt/settings.h"
#include "support.h"

namespace {

std::string g_loaded;
std::string g_saved;

// Leading white space, an optional sign, at least one digit; whatever follows
// is ignored; nothing when the value leaves the signed 32-bit range.
std::optional<int> reference_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::strchr(" \t\r\n\v\f", text[i]) != nullptr && text[i] != '\0') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t first = i;
    std::int64_t value = 0;
    bool too_big = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= (std::int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
        else too_big = true;
    }
    if (i == first) return std::nullopt;
    if (negative) value = -value;
    if (too_big || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_program_output();
    const std::string folder = fuzz::make_process_folder("fuzz_settings").string();
    g_loaded = folder + "/conf.dat";
    g_saved = folder + "/saved.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(read_menu_number(text) == reference_number(text));

    FUZZ_CHECK(fuzz::write_bytes(g_loaded, {data, size}));
    const Settings table = conf_load(g_loaded);
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    FUZZ_CHECK(table.size() <= lines);
    for (const auto& [key, value] : table) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(key.front() != '#');
        FUZZ_CHECK(key.find_first_of("=\n") == std::string::npos);
        FUZZ_CHECK(value.find('\n') == std::string::npos);
        // Every pair is one line of the file as it was.
        const std::string line = key + "=" + value;
        FUZZ_CHECK(text == line || text.starts_with(line + "\n") || text.ends_with("\n" + line) ||
                   text.find("\n" + line + "\n") != std::string::npos);
    }
    conf_save(g_saved, table);
    FUZZ_CHECK(conf_load(g_saved) == table);
    return 0;
}
