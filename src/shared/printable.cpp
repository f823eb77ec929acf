#include "shared/printable.h"

namespace {

void append_hex(std::string& out, unsigned char byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

}  // namespace

std::string printable_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool last = i + 1 == text.size();
        const auto next = last ? 0u : static_cast<unsigned char>(text[i + 1]);
        if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && last)) {
            append_hex(out, byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            append_hex(out, byte);
            append_hex(out, static_cast<unsigned char>(next));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
