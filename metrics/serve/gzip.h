// gzip of a whole answer, in one call.
#pragma once

#include <memory>
#include <string>

// The gzip stream of text; null when zlib fails.
std::shared_ptr<const std::string> gzipped(const std::string& text);
