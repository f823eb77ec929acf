// The floor under Brambleseal's figures: the LZMA SDK alone, with the settings
// the program uses, on the same bytes. Whatever the program takes beyond this
// probe is its own overhead (key encapsulation, AES-GCM, files, the pack).
//
//   lzma_probe encode <in> <out>      level 9, end marker; writes props + stream
//   lzma_probe decode <in> <out>      one-call decode of what encode wrote
//   lzma_probe pack <folder> <out>    the folder pack the program builds
//
// encode and decode print one line "codec_seconds=S in_bytes=N out_bytes=M":
// the time of the SDK call alone, without reading or writing files.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Alloc.h"
#include "LzmaDec.h"
#include "LzmaEnc.h"

namespace fs = std::filesystem;

#include "probe_io.h"

namespace {

using probe::print_figures;
using probe::read_whole;
using probe::seconds_since;
using probe::write_parts;

constexpr std::size_t kPropsBytes = 5;
constexpr std::size_t kCopyChunk = 1 << 20;

int encode(const std::string& in_path, const std::string& out_path) {
    std::vector<std::uint8_t> input;
    if (!read_whole(in_path, input) || input.empty()) {
        std::cerr << "lzma_probe: cannot read a non-empty input from " << in_path << '\n';
        return 1;
    }
    // The program's buffer: input length x 1.2 + 1024, props kept apart.
    SizeT capacity = input.size() + input.size() / 5 + 1024;
    std::vector<std::uint8_t> stream(kPropsBytes + capacity);

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.writeEndMark = 1;

    SizeT props_size = kPropsBytes;
    const auto start = std::chrono::steady_clock::now();
    const SRes res = LzmaEncode(stream.data() + kPropsBytes, &capacity, input.data(), input.size(), &props,
                                stream.data(), &props_size, 1, nullptr, &g_Alloc, &g_Alloc);
    const double seconds = seconds_since(start);
    if (res != SZ_OK || props_size != kPropsBytes) {
        std::cerr << "lzma_probe: LzmaEncode failed (res=" << res << ")\n";
        return 1;
    }
    stream.resize(kPropsBytes + capacity);
    if (!write_parts(out_path, {{stream.data(), stream.size()}})) {
        std::cerr << "lzma_probe: cannot write " << out_path << '\n';
        return 1;
    }
    print_figures(seconds, input.size(), stream.size());
    return 0;
}

int decode(const std::string& in_path, const std::string& out_path) {
    std::vector<std::uint8_t> stream;
    if (!read_whole(in_path, stream) || stream.size() <= kPropsBytes) {
        std::cerr << "lzma_probe: " << in_path << " holds no LZMA stream\n";
        return 1;
    }
    // The stream carries no size, so the one-call decoder gets the program's
    // capacity (8 x stream + 1024). malloc rather than a vector: pages the
    // decoder never writes are never touched, so only the decoded bytes count.
    SizeT capacity = 8 * stream.size() + 1024;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> output(static_cast<std::uint8_t*>(std::malloc(capacity)),
                                                               &std::free);
    if (!output) {
        std::cerr << "lzma_probe: cannot allocate " << capacity << " bytes\n";
        return 1;
    }
    SizeT src_len = stream.size() - kPropsBytes;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const auto start = std::chrono::steady_clock::now();
    const SRes res = LzmaDecode(output.get(), &capacity, stream.data() + kPropsBytes, &src_len, stream.data(),
                                kPropsBytes, LZMA_FINISH_END, &status, &g_Alloc);
    const double seconds = seconds_since(start);
    if (res != SZ_OK) {
        std::cerr << "lzma_probe: LzmaDecode failed (res=" << res << ")\n";
        return 1;
    }
    if (!write_parts(out_path, {{output.get(), capacity}})) {
        std::cerr << "lzma_probe: cannot write " << out_path << '\n';
        return 1;
    }
    print_figures(seconds, stream.size(), capacity);
    return 0;
}

void put_u32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.write(b, 4);
}

void put_u64(std::ofstream& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

// The same walk and records as Brambleseal's folder pack, so the probe
// compresses the bytes the program compresses for a folder.
int pack(const std::string& folder, const std::string& out_path) {
    std::error_code ec;
    std::vector<fs::path> members;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        members.push_back(it->path());
    }
    if (ec) {
        std::cerr << "lzma_probe: cannot walk " << folder << ": " << ec.message() << '\n';
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "lzma_probe: cannot write " << out_path << '\n';
        return 1;
    }
    out.write("ZRP1", 4);
    put_u32(out, 1);
    put_u32(out, static_cast<std::uint32_t>(members.size()));
    std::vector<char> chunk(kCopyChunk);
    for (const fs::path& member : members) {
        const bool is_folder = fs::is_directory(member, ec);
        const std::string rel = fs::relative(member, folder, ec).generic_string();
        if (ec) {
            std::cerr << "lzma_probe: cannot examine " << member << '\n';
            return 1;
        }
        put_u32(out, is_folder ? 1 : 0);
        put_u32(out, static_cast<std::uint32_t>(rel.size()));
        out.write(rel.data(), static_cast<std::streamsize>(rel.size()));
        if (is_folder) continue;
        const std::uintmax_t size = fs::file_size(member, ec);
        std::ifstream in(member, std::ios::binary);
        if (ec || !in) {
            std::cerr << "lzma_probe: cannot read " << member << '\n';
            return 1;
        }
        put_u64(out, size);
        for (std::uintmax_t left = size; left > 0;) {
            const std::size_t piece = left < kCopyChunk ? static_cast<std::size_t>(left) : kCopyChunk;
            if (!in.read(chunk.data(), static_cast<std::streamsize>(piece))) {
                std::cerr << "lzma_probe: " << member << " shrank while packing\n";
                return 1;
            }
            out.write(chunk.data(), static_cast<std::streamsize>(piece));
            left -= piece;
        }
    }
    out.close();
    if (!out) {
        std::cerr << "lzma_probe: writing " << out_path << " failed\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "encode") return encode(args[1], args[2]);
    if (args.size() == 3 && args[0] == "decode") return decode(args[1], args[2]);
    if (args.size() == 3 && args[0] == "pack") return pack(args[1], args[2]);
    std::cerr << "usage: lzma_probe encode|decode <in> <out>\n"
                 "       lzma_probe pack <folder> <out.pack>\n";
    return 2;
}
