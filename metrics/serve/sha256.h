// SHA-256 (FIPS 180-4), for the digests that basic authentication keeps of
// the passwords it remembers: without it the listener would need libcrypto
// in every run, TLS or not.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

std::array<std::uint8_t, 32> sha256(std::string_view data);
