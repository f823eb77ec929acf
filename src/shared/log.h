#pragma once
// The engine's timestamped, coloured log line.

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>

#include "shared/printable.h"

namespace zr {

enum LogLevel : int { Info = 0, Ok = 1, Warn = 2, Error = 3 };

// Local time of day as HH:MM:SS; a failed conversion reads 00:00:00.
inline std::string now_str() {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A message may name files, and no name may act on the terminal: the whole
// message is made printable. No message text holds a control byte of its own
// (a line each, its colours added here), so only what names bring in changes.
inline void log(LogLevel level, const std::string& message) {
    static constexpr const char* kReset = "\033[0m";
    const char* colour = kReset;
    const char* tag = "";
    switch (level) {
        case Info:  colour = "\033[36m"; tag = "[INFO] "; break;
        case Ok:    colour = "\033[32m"; tag = "[OK]   "; break;
        case Warn:  colour = "\033[33m"; tag = "[WARN] "; break;
        case Error: colour = "\033[31m"; tag = "[ERRO] "; break;
    }
    std::cout << "[" << now_str() << "] " << colour << tag << printable_name(message) << kReset << "\n" << std::flush;
}

}  // namespace zr
