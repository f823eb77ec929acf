#pragma once
// The wizard's two console routines (a text prompt and a numbered menu) and
// conf.dat, where it remembers the answers of its last run.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Key to value, both exactly as read or answered. Ordered, so conf.dat is
// written in the same order every time and doesn't churn between runs.
using Settings = std::map<std::string, std::string>;

// Drops trailing TAB, LF, CR and blanks, then leading TAB and blanks.
std::string trim_copy(const std::string& text);

// Shows "label [default]: " (no brackets for an empty default), reads one line
// from standard input and returns it trimmed; an empty answer, and every
// answer once input has ended, gives `def` untouched.
std::string prompt_line_def_tab(const std::string& label, const std::string& def);

// Whether a prompt found standard input ended: every answer from then on was
// a default that nobody gave. A last line without a newline was still typed.
bool input_has_ended();

// The decimal number at the start of a menu answer, read the way the C
// library reads one: leading white space, an optional sign, then digits;
// whatever follows is ignored. Nothing when there is no digit or the value
// does not fit in a signed 32-bit integer.
std::optional<int> read_menu_number(const std::string& answer);

// Shows a numbered menu and asks until an entry from 1 to options.size() is
// chosen; `def` (1 to options.size()) is what an empty answer picks.
int prompt_choice_def(const std::string& title, const std::vector<std::string>& options, int def);

// The settings file is the user's own or none: one that belongs to another
// user, or is reached through another user's link, would let them choose
// the defaults (an output over one of the user's files, say) and read every
// answer saved in it. It is reached through links of the user's own or
// root's only, and such a file is neither read nor replaced.

// What the settings file gave: its table, and why it was not used.
struct LoadedSettings {
    Settings table;
    std::string refused;  // empty unless the file is not the user's to use
};

// The settings file `name` in the open folder `folder`. A missing or
// unreadable file, or one that is no regular file, is an empty table.
// Comments, blank lines and lines without a key are skipped; the last line
// for a key wins.
LoadedSettings conf_load_at(int folder, const std::string& name);

// Rewrites the whole file under a staged name beside it, then renames it
// into place through `folder`: a link at the name is replaced, never written
// through. The header line comes first, then key=value lines sorted by key.
// A file refused for reading is left as it is. Problems are silent: the
// settings only preselect defaults.
void conf_save_at(int folder, const std::string& name, const Settings& table);

// The same by path, the folder reached through links of the user's own or
// root's only; a refusal reads as an empty table.
Settings conf_load(const std::filesystem::path& path);
void conf_save(const std::filesystem::path& path, const Settings& table);
