// A gzip stream decoded as a client that reads one member does (curl
// --compressed): nothing on a damaged stream or where bytes follow the
// member. Header-only: the tests that use it link zlib.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>

inline std::optional<std::string> gunzip(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    const bool whole = result == Z_STREAM_END && z.total_in == data.size();
    inflateEnd(&z);
    return whole ? std::optional<std::string>(out) : std::nullopt;
}
