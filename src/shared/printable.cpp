#include "shared/printable.h"

#include <iostream>

#include "shared/file_io.h"

namespace {

void append_hex(std::string& out, unsigned char byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

struct Character {
    std::size_t length = 0;  // 0: the bytes at this place are not valid UTF-8
    char32_t code = 0;
};

// The UTF-8 character that starts at `at`, by the well-formed byte ranges:
// the second byte's narrower range after E0, ED, F0 and F4 rules out overlong
// forms, surrogates and code points above U+10FFFF.
Character character_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, lead};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // below: overlong
        if (lead == 0xED) high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // below: overlong
        if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
        return {};  // a continuation byte, an overlong C0 or C1 lead, or F5 to FF
    }
    if (text.size() - at < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(i) < low || byte(i) > high) return {};
        low = 0x80;
        high = 0xBF;
        code = code << 6 | (byte(i) & 0x3F);
    }
    return {length, code};
}

bool acts_on_terminal(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string printable_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Character c = character_at(text, i);
        if (c.length == 0) {
            append_hex(out, static_cast<unsigned char>(text[i++]));  // the next byte may start a valid one
        } else if (acts_on_terminal(c.code)) {
            for (const std::size_t end = i + c.length; i < end; ++i)
                append_hex(out, static_cast<unsigned char>(text[i]));
        } else {
            out.append(text, i, c.length);
            i += c.length;
        }
    }
    return out;
}

void print_cannot(std::string_view action, std::string_view path, int error) {
    print_cannot(action, path, system_message(error));
}

void print_cannot(std::string_view action, std::string_view path, std::string_view reason) {
    std::cerr << "[ERR] cannot " << action << " '" << printable_name(path) << "': " << printable_name(reason) << "\n";
}
