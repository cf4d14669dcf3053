/*
 * Compresses text with zlib, either whole as a gzip stream or as raw deflate pieces that
 * gzipStream joins without compressing again. Both ways go through deflated and differ only in
 * framing and flush mode. Each piece carries its CRC-32 and length, so the trailer is worked out
 * from those and the text is not read a second time.
 */
#include "gzip.h"

#include <zlib.h>

namespace {

// Deflates text with zlib's framing bits (15 + 16: gzip, -15: raw) and
// flush, whole, into a string; null when zlib fails.
std::shared_ptr<std::string> deflated(const std::string& text, int windowBits, int flush) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return nullptr;
    }
    auto out = std::make_shared<std::string>();
    // deflate is called once, so the buffer must hold the whole output; the 64 bytes leave room
    // for what a sync flush appends.
    out->resize(deflateBound(&z, static_cast<uLong>(text.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int result = deflate(&z, flush);
    // A sync flush has no end result of its own: it is whole only if all input was taken and
    // output space remains, since a full buffer may mean bytes still pending.
    const bool whole = flush == Z_FINISH ? result == Z_STREAM_END
                                         : result == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    out->resize(z.total_out);
    deflateEnd(&z);
    return whole ? out : nullptr;
}

void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

} // namespace

std::shared_ptr<const std::string> gzipped(const std::string& text) {
    return deflated(text, 15 + 16, Z_FINISH);
}

std::shared_ptr<const GzipPiece> gzipPiece(const std::string& text) {
    auto bytes = deflated(text, -15, Z_SYNC_FLUSH);
    if (bytes == nullptr) {
        return nullptr;
    }
    auto piece = std::make_shared<GzipPiece>();
    piece->deflated = std::move(bytes);
    piece->crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    piece->length = text.size();
    return piece;
}

std::vector<std::shared_ptr<const std::string>>
gzipStream(std::span<const std::shared_ptr<const GzipPiece>> pieces) {
    // Deflate, no name, no time, the OS unknown.
    static const auto header =
        std::make_shared<const std::string>("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::vector<std::shared_ptr<const std::string>> parts{header};
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t length = 0;
    for (const auto& piece : pieces) {
        if (piece == nullptr) {
            return {};
        }
        parts.push_back(piece->deflated);
        // crc covers the pieces before this one, so they must be combined in the order they are
        // sent.
        crc = crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->length));
        length += piece->length;
    }
    // An empty final block of fixed codes, then CRC-32 and the length
    // modulo 2^32, little-endian.
    auto end = std::make_shared<std::string>("\x03\x00", 2);
    appendLittleEndian(*end, static_cast<std::uint32_t>(crc));
    appendLittleEndian(*end, static_cast<std::uint32_t>(length));
    parts.push_back(std::move(end));
    return parts;
}
