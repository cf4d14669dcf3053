// gzip of an answer: in one call, or as one stream of pieces deflated apart,
// so that a part made once per poll and one made once a second are sent as
// a single gzip member (curl --compressed and some other clients read the
// first member of a stream alone).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The gzip stream of text; null when zlib fails.
std::shared_ptr<const std::string> gzipped(const std::string& text);

// A text deflated as one piece of a gzip stream: raw deflate ending on a
// byte boundary with no final block (a sync flush), so that pieces made
// apart follow one another, with the text's CRC-32 and length for the
// stream's trailer.
struct GzipPiece {
    std::shared_ptr<const std::string> deflated;
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
};

// The piece of text; null when zlib fails.
std::shared_ptr<const GzipPiece> gzipPiece(const std::string& text);

// One gzip stream of pieces, in order: the header, each piece's bytes
// (shared, not copied), then the final block and the trailer. Empty when a
// piece is null.
std::vector<std::shared_ptr<const std::string>>
gzipStream(std::span<const std::shared_ptr<const GzipPiece>> pieces);
