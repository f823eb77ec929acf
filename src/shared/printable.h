#pragma once
// Names as they may be put on a terminal.

#include <string>
#include <string_view>

// `text` with every byte a terminal may act on written as \xhh:
// - the C0 controls (newline, ESC, CR and the rest below 0x20) and DEL;
// - the C1 controls in UTF-8 (C2 80 to C2 9F, both bytes);
// - the bidirectional controls U+202A to U+202E and U+2066 to U+2069 (all
//   three bytes), which reorder what is shown and so can hide what a name says;
// - every byte that is not part of a valid UTF-8 character: a stray
//   continuation byte (an 8-bit terminal reads 0x9B as CSI), C0, C1 and F5 to
//   FF, an overlong form, a surrogate, a code point above U+10FFFF, and a
//   sequence cut short, at the end of the text too, since whatever is printed
//   next could complete it.
// Every other byte stays, backslashes and the rest of UTF-8 included, so a
// valid UTF-8 name without such characters prints exactly as it is, and one
// with them can't make up lines of its own nor feed a terminal raw bytes.
std::string printable_name(std::string_view text);

// On the error stream, after a step failed on `path`: "[ERR] cannot <action>
// '<path>': <reason>", the reason being the system's words for `error`, the
// errno the failure left (pass it straight away, before another call can
// change it).
void print_cannot(std::string_view action, std::string_view path, int error);
// The same with a reason in the program's own words, for a step it refuses
// itself rather than one the system failed.
void print_cannot(std::string_view action, std::string_view path, std::string_view reason);
