// The Windows snapshot walk on a buffer laid out as the OS's records: the
// input is the buffer. The OS writes absolute addresses into ImageName.Buffer;
// here those fields, along the chain, are read as offsets from the buffer's
// start and turned into addresses before the walk, so that names inside the
// buffer (and, by wrapping, before and after it) can be reached.
//
// Beyond what ASan and UBSan catch, the walk must agree with a reading of the
// same bytes done in offsets rather than addresses.
#include "fuzz_check.h"
#include "snapshot_walk.h"
#include "text.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

static_assert(sizeof(wchar_t) == 4, "the fuzz targets run where wchar_t holds UTF-32");

constexpr std::size_t kHead = 104; // the part of a record the walk reads
constexpr std::size_t kNext = 0;
constexpr std::size_t kCreateTime = 32;
constexpr std::size_t kNameLength = 56;
constexpr std::size_t kNameBuffer = 64;
constexpr std::size_t kPid = 80;
constexpr std::size_t kSession = 100;

template <typename T> T get(const std::vector<std::byte>& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Turns the name offsets of the chain into addresses, in the order the
// chain is walked.
void rebaseNames(std::vector<std::byte>& b) {
    const auto base = reinterpret_cast<std::uintptr_t>(b.data());
    std::size_t at = 0;
    while (b.size() - at >= kHead) {
        const auto offset = get<std::uint64_t>(b, at + kNameBuffer);
        if (offset != 0) {
            const std::uint64_t address = offset + base; // wraps like the OS's pointer would
            std::memcpy(b.data() + at + kNameBuffer, &address, sizeof address);
        }
        const auto next = get<std::uint32_t>(b, at + kNext);
        if (next == 0 || next > b.size() - at) {
            return;
        }
        at += next;
    }
}

// The walk's rules, checked in offsets from the buffer's start: a record
// must fit whole, a name must lie within the buffer, an offset must not
// leave it.
bool referenceWalk(const std::vector<std::byte>& b, ProcessTable& table) {
    const auto base = reinterpret_cast<std::uintptr_t>(b.data());
    const std::size_t size = b.size();
    std::size_t at = 0;
    for (;;) {
        if (at + kHead > size) {
            return false;
        }
        const auto pid = get<std::uint64_t>(b, at + kPid);
        if (pid > 4) {
            ProcessEntry& entry = table[static_cast<std::int32_t>(pid)];
            entry.sessionId = get<std::uint32_t>(b, at + kSession);
            entry.createTime = get<std::uint64_t>(b, at + kCreateTime);
            entry.imageName.clear();
            const auto address = get<std::uint64_t>(b, at + kNameBuffer);
            const auto length = get<std::uint16_t>(b, at + kNameLength);
            if (address != 0) {
                if (address < base || length > size || address - base > size - length) {
                    return false;
                }
                appendUtf16(entry.imageName,
                            reinterpret_cast<const unsigned char*>(b.data()) + (address - base),
                            length / 2U);
            }
        }
        const auto next = get<std::uint32_t>(b, at + kNext);
        if (next == 0) {
            return true;
        }
        if (at + next > size) {
            return false;
        }
        at += next;
    }
}

bool sameTables(const ProcessTable& a, const ProcessTable& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.sessionId != j->second.sessionId ||
            i->second.createTime != j->second.createTime ||
            i->second.imageName != j->second.imageName) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's size, so that ASan sees any read past it.
    std::vector<std::byte> buffer(size);
    if (size != 0) {
        std::memcpy(buffer.data(), data, size);
    }
    rebaseNames(buffer);

    ProcessTable table;
    const bool walked = walkProcessSnapshot(buffer.data(), buffer.size(), table);
    ProcessTable expected;
    FUZZ_REQUIRE(walked == referenceWalk(buffer, expected));
    if (walked) {
        FUZZ_REQUIRE(sameTables(table, expected));
        // Names are text: every UTF-16 pair joined, every lone surrogate replaced.
        for (const auto& [pid, entry] : table) {
            for (const wchar_t c : entry.imageName) {
                const auto u = std::bit_cast<std::uint32_t>(c);
                FUZZ_REQUIRE(u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF));
            }
        }
    }
    return 0;
}
