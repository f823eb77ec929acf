/*
 * Checks how each program starts. enter_program_folder makes the folder of the program path
 * current, and take_language_argument consumes a leading language code or otherwise falls back to
 * the environment. run_guarded turns whatever the body throws into one [ERR] line on standard
 * error and status 1. The working directory, the environment and the chosen language are
 * process-wide, so each case sets them itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>

#include "shared/idioms.h"
#include "shared/startup.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::CurrentDir;
using testing_support::StreamCapture;
using testing_support::TempDir;

TEST(Startup, TheProgramsFolderBecomesCurrent) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    CurrentDir here(dir.path());
    // "bin/Tool" is relative, so it is resolved from the temporary folder made current just above.
    ASSERT_TRUE(enter_program_folder("bin/Tool"));
    EXPECT_EQ(fs::current_path(), dir / "bin");
    // Started by a bare name the folder stays.
    ASSERT_TRUE(enter_program_folder("Tool"));
    EXPECT_EQ(fs::current_path(), dir / "bin");
}

TEST(Startup, AFolderThatCannotBeEnteredIsReported) {
    TempDir dir;
    CurrentDir here(dir.path());
    // Neither an empty program path nor one inside a missing folder can be entered, and in both
    // cases the current folder stays where it was.
    for (const std::string& word : {std::string(), (dir / "gone" / "Tool").string()}) {
        StreamCapture err(std::cerr);
        EXPECT_FALSE(enter_program_folder(word)) << word;
        EXPECT_NE(err.str().find("[ERR] "), std::string::npos) << word;
        EXPECT_EQ(fs::current_path(), dir.path());
    }
}

TEST(Startup, LanguageArgument) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
        std::optional<std::string> taken;
        const char* out;
        const char* select;
    };
    const Case cases[] = {
        {{"PT", "enc"}, {"enc"}, "PT", "", "Selecione"},  // the environment is not asked
        {{"de"}, {}, "de", "", "Auswaehlen"},
        {{"pt", "en", "x"}, {"en", "x"}, "pt", "", "Selecione"},  // only the first word is tried
        {{"dec"}, {"dec"}, std::nullopt, "[SMART] auto-detected language from environment: it\n", "Seleziona"},
        {{}, {}, std::nullopt, "[SMART] auto-detected language from environment: it\n", "Seleziona"},
    };
    // Only LANG is left set, so detection has exactly one source and picks Italian.
    for (const char* name : {"ZR_LANG", "HTTP_ACCEPT_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
        ::unsetenv(name);
    ::setenv("LANG", "it_IT.UTF-8", 1);
    for (const auto& c : cases) {
        // French is chosen before each case, so a result of Italian or Portuguese shows which path
        // actually set the language.
        set_lang_from_code("fr");
        auto args = c.args;
        StreamCapture out;
        // The word is returned as typed, so "PT" comes back in capitals although Portuguese is
        // chosen.
        EXPECT_EQ(take_language_argument(args), c.taken);
        EXPECT_EQ(args, c.left);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(tr("wizard_select"), c.select);
    }
    ::unsetenv("LANG");
    set_lang_from_code("fr");
    std::vector<std::string> args{"x"};
    take_language_argument(args);
    // With no variable set, detection finds nothing; English in place of the French set just
    // before shows the language is reset first.
    EXPECT_EQ(tr("wizard_select"), "Select");  // English again before the environment is asked
}

TEST(Startup, WhateverEscapesTheBodyEndsInOneLineAndStatusOne) {
    struct Case { std::function<int()> body; int status; const char* err; };
    const Case cases[] = {
        {[] { return 0; }, 0, ""},
        {[] { return 1; }, 1, ""},
        {[]() -> int { throw std::bad_alloc(); }, 1, "[ERR] out of memory\n"},
        {[]() -> int { throw fs::filesystem_error("cannot list", std::make_error_code(std::errc::permission_denied)); },
         1, nullptr},
        {[]() -> int { throw 42; }, 1, "[ERR] unexpected failure\n"},
    };
    for (const auto& c : cases) {
        StreamCapture err(std::cerr);
        EXPECT_EQ(run_guarded(c.body), c.status);
        if (c.err != nullptr) {
            EXPECT_EQ(err.str(), c.err);
        } else {
            EXPECT_TRUE(err.str().starts_with("[ERR] ") && err.str().find("cannot list") != std::string::npos &&
                        err.str().ends_with("\n"))
                << err.str();
        }
    }
}
