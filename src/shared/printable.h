#pragma once
// Names as they may be put on a terminal.

#include <string>
#include <string_view>

// `text` with every byte a terminal acts on written as \xhh: the C0 controls
// (newline, ESC, CR and the rest below 0x20), DEL, and the C1 controls in
// UTF-8 (C2 80 to C2 9F, both bytes). A C2 that ends the text is written so
// too: whatever is printed next could complete it. Every other byte stays,
// backslashes and the rest of UTF-8 included, so a name without such bytes
// prints exactly as it is, and one with them can't make up lines of its own.
std::string printable_name(std::string_view text);
