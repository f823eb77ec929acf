#pragma once
// File handling and figures the probes share.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace probe {

inline bool read_whole(const std::string& path, std::vector<std::uint8_t>& out) {
    // Size first, then one read: the probe is the floor, so its file handling
    // must cost as little as a program's can.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

inline bool write_parts(const std::string& path, std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& [data, size] : parts) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

inline void print_figures(double seconds, std::size_t in_bytes, std::size_t out_bytes) {
    std::cout << std::fixed << std::setprecision(6) << "codec_seconds=" << seconds
              << " in_bytes=" << in_bytes << " out_bytes=" << out_bytes << '\n';
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace probe
