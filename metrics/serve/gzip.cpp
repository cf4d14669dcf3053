#include "gzip.h"

#include <zlib.h>

std::shared_ptr<const std::string> gzipped(const std::string& text) {
    z_stream z{};
    auto out = std::make_shared<std::string>();
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return nullptr;
    }
    out->resize(deflateBound(&z, static_cast<uLong>(text.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    int result = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) {
        return nullptr;
    }
    return out;
}
