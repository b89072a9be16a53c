/*
 * Converts 16, 32 and 64-bit integers to and from little-endian bytes, the 64-bit versions by
 * joining or splitting two 32-bit halves.
 */
#pragma once
#include <cstdint>
#include <string>

// Little-endian reads and writes on raw bytes; the caller checks the bounds.
namespace vantrel::tools {

inline std::uint16_t LoadLe16(const char* p) {
    // Through unsigned char a byte such as 0xFF stays 255 instead of turning into -1. Bytes 34 12
    // give 0x1234.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
inline std::uint32_t LoadLe32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a
    // signed int when shifted by 24.
    return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
           (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
inline std::uint64_t LoadLe64(const char* p) {
    return static_cast<std::uint64_t>(LoadLe32(p)) |
           (static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32);
}
inline void AppendLe16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void AppendLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void AppendLe64(std::string& out, std::uint64_t v) {
    AppendLe32(out, static_cast<std::uint32_t>(v));
    AppendLe32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace vantrel::tools
