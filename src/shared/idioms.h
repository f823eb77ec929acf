#pragma once
// The message catalogue of six languages and the process-wide language choice.

#include <array>
#include <span>
#include <string>
#include <string_view>

// One catalogue key with its text in each language, in the order
// en, pt (Brazilian), es, fr, de, it: the column index is the language number.
struct CatalogueRow {
    std::string_view key;
    std::array<std::string_view, 6> text;
};

// Every row, in catalogue order. The dictionaries are built from this list.
std::span<const CatalogueRow> catalogue_rows();

// The text for `key` in the current language, else in English, else the key itself.
std::string tr(const std::string& key);

// Folds ASCII capitals only: the C locale's tolower, byte by byte.
std::string to_lower(const std::string& text);

// Accepts en, pt, br, pt-br, pt_br, es, fr, de, it in any case; anything else
// leaves the language as it was.
bool set_lang_from_code(const std::string& code);

// Tries ZR_LANG, HTTP_ACCEPT_LANGUAGE, LC_ALL, LC_MESSAGES, LANG, LANGUAGE in
// that order; the first usable one selects the language and is announced.
void auto_detect_language_from_env_or_system();
