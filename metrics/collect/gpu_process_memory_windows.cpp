// The "GPU Process Memory" performance counters through PDH (one query of
// two wildcard counters, collected once a poll) and the display adapters'
// LUIDs and PCI locations through gdi32's D3DKMT calls. Both libraries are
// loaded at run time from System32, so that a program never imports them
// (and an old Windows without the calls still runs); their calls and records
// are declared here.
#include "gpu_process_memory.h"

#include "gpu_counter_dlls.h"
#include "log.h"
#include "process_memory_counters.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// PDH: handles, the formatted value of a 64-bit counter, the statuses used.
using PdhStatus = LONG;
using PdhQuery = HANDLE;
using PdhCounter = HANDLE;
// The 4-byte status is followed by 4 bytes of padding, because the 64-bit member is aligned to 8;
// the record takes 16 bytes.
struct PdhValue {
    DWORD status = 0;
    LONGLONG large = 0; // the union's 64-bit member, at offset 8
};
struct PdhValueItem {
    LPWSTR name = nullptr;
    PdhValue value;
};
// 8 bytes up to the value and 16 for the value itself. read steps through PDH's array by this
// size, so another layout would misread every item after the first.
static_assert(sizeof(PdhValueItem) == 24);
constexpr DWORD kPdhFormatLarge = 0x00000400;
// Statuses are signed here, so the unsigned literal is cast to compare equal to what the calls
// return.
constexpr PdhStatus kPdhMoreData = static_cast<PdhStatus>(0x800007D2);
constexpr PdhStatus kPdhNoData = static_cast<PdhStatus>(0x800007D5);
constexpr DWORD kPdhValidData = 0;
constexpr DWORD kPdhNewData = 1;

using PdhOpenQueryW = PdhStatus(WINAPI*)(LPCWSTR source, DWORD_PTR user, PdhQuery* query);
using PdhAddEnglishCounterW = PdhStatus(WINAPI*)(PdhQuery query, LPCWSTR path, DWORD_PTR user,
                                                 PdhCounter* counter);
using PdhCollectQueryData = PdhStatus(WINAPI*)(PdhQuery query);
using PdhGetFormattedCounterArrayW = PdhStatus(WINAPI*)(PdhCounter counter, DWORD format,
                                                        DWORD* bytes, DWORD* count,
                                                        PdhValueItem* items);
using PdhCloseQuery = PdhStatus(WINAPI*)(PdhQuery query);

// D3DKMT: the adapters' enumeration, the adapter address query and the
// closing of the handles the enumeration opened.
struct KmtAdapterInfo {
    UINT adapter = 0;
    LUID luid{};
    ULONG sources = 0;
    BOOL precisePresentRegions = FALSE;
};
// 4 + 8 + 4 + 4 bytes: LUID consists of two 32-bit halves and needs no padding. gdi32 fills an
// array of these records, so the size must match its own.
static_assert(sizeof(KmtAdapterInfo) == 20);
struct KmtEnumAdapters2 {
    ULONG count = 0;
    KmtAdapterInfo* adapters = nullptr;
};
struct KmtQueryAdapterInfo {
    UINT adapter = 0;
    int type = 0;
    void* data = nullptr;
    UINT dataSize = 0;
};
struct KmtAdapterAddress {
    UINT bus = 0;
    UINT device = 0;
    UINT function = 0;
};
struct KmtCloseAdapter {
    UINT adapter = 0;
};
constexpr int kKmtAdapterAddress = 6; // KMTQAITYPE_ADAPTERADDRESS
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);

using KmtEnumAdapters2Call = LONG(APIENTRY*)(KmtEnumAdapters2* enumerate);
using KmtQueryAdapterInfoCall = LONG(APIENTRY*)(const KmtQueryAdapterInfo* query);
using KmtCloseAdapterCall = LONG(APIENTRY*)(const KmtCloseAdapter* close);

// Gives null when the library does not export the name; open checks every pointer before the first
// call through it.
template <typename Call> Call lookUp(HMODULE library, const char* name) {
    // Through void(*)(): a cast between unrelated function types warns.
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// Goes through unsigned long so that a negative status prints as its eight hex digits, such as
// 0x800007D5; with the prefix and the terminator that is 11 characters of the 16.
std::string hexStatus(long status) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

HMODULE loadDll(const std::wstring& name, bool system) {
    return LoadLibraryExW(name.c_str(), nullptr, system ? LOAD_LIBRARY_SEARCH_SYSTEM32 : 0);
}

} // namespace

// What is kept between polls. The call pointers lead into the two loaded libraries, so they are
// good only until the destructor frees these.
struct GpuProcessMemory::State {
    bool tried = false;
    bool usable = false;
    bool readFailureLogged = false;
    HMODULE pdh = nullptr;
    HMODULE gdi = nullptr;
    PdhCollectQueryData collect = nullptr;
    PdhGetFormattedCounterArrayW values = nullptr;
    PdhCloseQuery closeQuery = nullptr;
    KmtEnumAdapters2Call enumerate = nullptr;
    KmtQueryAdapterInfoCall queryAdapter = nullptr;
    KmtCloseAdapterCall closeAdapter = nullptr;
    PdhQuery query = nullptr;
    PdhCounter dedicated = nullptr;
    PdhCounter shared = nullptr;
    // The adapters, enumerated again when the GPUs' PCI bus IDs change or
    // a GPU with a process NVML gives no memory for has none.
    std::vector<DisplayAdapter> adapters;
    // The bus IDs, in the order of the GPUs, that adapters was last enumerated for.
    std::vector<std::string> adaptersFor;
    // Buffers kept from read to read.
    std::vector<unsigned char> buffer;
    // Names from both counters in one list, the dedicated ones first; emptied at each poll.
    std::vector<std::string> names;

    // The query is closed before pdh is freed, because closeQuery is code inside that library. A
    // non-null query implies a non-null closeQuery: open checks the pointers before it opens the
    // query. This also cleans up after an open that stopped halfway.
    ~State() {
        if (query != nullptr) {
            closeQuery(query);
        }
        for (HMODULE library : {pdh, gdi}) {
            if (library != nullptr) {
                FreeLibrary(library);
            }
        }
    }

    // The libraries, their calls and the query; the reason when not.
    std::string open() {
        const GpuCounterDlls dlls = gpuCounterDlls();
        pdh = loadDll(dlls.pdh, dlls.system);
        gdi = loadDll(dlls.gdi, dlls.system);
        if (pdh == nullptr || gdi == nullptr) {
            return pdh == nullptr ? "pdh.dll not loaded" : "gdi32.dll not loaded";
        }
        const auto openQuery = lookUp<PdhOpenQueryW>(pdh, "PdhOpenQueryW");
        const auto addCounter = lookUp<PdhAddEnglishCounterW>(pdh, "PdhAddEnglishCounterW");
        collect = lookUp<PdhCollectQueryData>(pdh, "PdhCollectQueryData");
        values = lookUp<PdhGetFormattedCounterArrayW>(pdh, "PdhGetFormattedCounterArrayW");
        closeQuery = lookUp<PdhCloseQuery>(pdh, "PdhCloseQuery");
        enumerate = lookUp<KmtEnumAdapters2Call>(gdi, "D3DKMTEnumAdapters2");
        queryAdapter = lookUp<KmtQueryAdapterInfoCall>(gdi, "D3DKMTQueryAdapterInfo");
        closeAdapter = lookUp<KmtCloseAdapterCall>(gdi, "D3DKMTCloseAdapter");
        if (openQuery == nullptr || addCounter == nullptr || collect == nullptr ||
            values == nullptr || closeQuery == nullptr) {
            return "pdh.dll lacks a call";
        }
        if (enumerate == nullptr || queryAdapter == nullptr || closeAdapter == nullptr) {
            return "gdi32.dll lacks a D3DKMT call";
        }
        if (const PdhStatus s = openQuery(nullptr, 0, &query); s != ERROR_SUCCESS) {
            // Keeps the destructor from closing a query that was not opened.
            query = nullptr;
            return "PdhOpenQueryW " + hexStatus(s);
        }
        // English paths: the counters' names on every language of Windows.
        for (const auto& [path, counter] :
             {std::pair(L"\\GPU Process Memory(*)\\Dedicated Usage", &dedicated),
              std::pair(L"\\GPU Process Memory(*)\\Shared Usage", &shared)}) {
            // The wildcard makes one counter stand for every instance, so processes that come and
            // go need no change to the query.
            if (const PdhStatus s = addCounter(query, path, 0, counter); s != ERROR_SUCCESS) {
                return "PdhAddEnglishCounterW " + hexStatus(s);
            }
        }
        // An empty reason means success; fill tests for exactly that.
        return {};
    }

    // The display adapters with their LUIDs and PCI locations.
    std::vector<DisplayAdapter> enumerateAdapters() const {
        std::vector<KmtAdapterInfo> infos;
        KmtEnumAdapters2 e;
        for (int attempt = 0; attempt < 3; ++attempt) {
            e = KmtEnumAdapters2{};
            // With no array given, the call only reports how many adapters there are.
            if (enumerate(&e) != 0) {
                return {};
            }
            // Four spare records leave room for adapters that appear between the two calls: a
            // count of 2 offers 6 records. If that is still too few, the next attempt asks for the
            // count again.
            infos.assign(e.count + 4, KmtAdapterInfo{});
            e.count = static_cast<ULONG>(infos.size());
            e.adapters = infos.data();
            const LONG s = enumerate(&e);
            if (s == 0) {
                break;
            }
            // After a failure the count must not stand, or the loop below would take blank records
            // for adapters.
            e.count = 0;
            if (s != kStatusBufferTooSmall) {
                break;
            }
        }
        std::vector<DisplayAdapter> found;
        for (ULONG i = 0; i < e.count && i < infos.size(); ++i) {
            KmtAdapterAddress address;
            KmtQueryAdapterInfo q;
            q.adapter = infos[i].adapter;
            q.type = kKmtAdapterAddress;
            q.data = &address;
            q.dataSize = sizeof address;
            // An adapter that gives no address cannot be matched to a GPU and is left out, but its
            // handle is still closed below.
            if (queryAdapter(&q) == 0) {
                DisplayAdapter a;
                a.luid = {static_cast<std::uint32_t>(infos[i].luid.HighPart),
                          static_cast<std::uint32_t>(infos[i].luid.LowPart)};
                a.location = {address.bus, address.device, address.function};
                found.push_back(a);
            }
            // The enumeration opened a handle for each adapter, so one is closed on every pass,
            // whatever the query answered.
            KmtCloseAdapter c;
            c.adapter = infos[i].adapter;
            closeAdapter(&c);
        }
        return found;
    }

    // One counter's values, their names kept in names from first on; false
    // when it cannot be read.
    bool read(PdhCounter counter, std::vector<CounterValue>& out) {
        DWORD bytes = 0;
        DWORD count = 0;
        // Without a buffer the call answers with the bytes it needs. The set of instances can grow
        // before the next call, so the loop resizes and asks again, three times at most.
        PdhStatus s = values(counter, kPdhFormatLarge, &bytes, &count, nullptr);
        for (int attempt = 0; s == kPdhMoreData && bytes > 0 && attempt < 3; ++attempt) {
            buffer.resize(bytes);
            s = values(counter, kPdhFormatLarge, &bytes, &count,
                       reinterpret_cast<PdhValueItem*>(buffer.data()));
        }
        // No instances is a good read with nothing in it, not a failure: out stays empty and
        // nothing is logged.
        if (s == kPdhNoData || ((s == ERROR_SUCCESS || s == kPdhMoreData) && count == 0)) {
            return true;
        }
        // A buffer still too small after the last attempt ends here as well.
        if (s != ERROR_SUCCESS) {
            logReadFailure("PdhGetFormattedCounterArrayW " + hexStatus(s));
            return false;
        }
        // The name pointers lead into buffer too, so the names are copied out before the next read
        // overwrites it.
        const auto* items = reinterpret_cast<const PdhValueItem*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            const PdhValue& v = items[i].value;
            // Negative values are dropped because the cast below would turn -1 into
            // 18446744073709551615 bytes.
            if ((v.status != kPdhValidData && v.status != kPdhNewData) || v.large < 0 ||
                items[i].name == nullptr) {
                continue;
            }
            // Instance names are ASCII; anything else is no instance name.
            std::string name;
            for (const wchar_t* c = items[i].name; *c != L'\0'; ++c) {
                name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
            }
            // A name and its value are added together or not at all; fill pairs them again by
            // position alone.
            names.push_back(std::move(name));
            out.push_back({{}, static_cast<std::uint64_t>(v.large)});
        }
        return true;
    }

    // One flag serves the failures of collecting and of formatting, so only the first of either
    // kind is logged. Later polls still try to read.
    void logReadFailure(const std::string& reason) {
        if (!readFailureLogged) {
            readFailureLogged = true;
            logMessage(LogLevel::Warn,
                       "GPU process memory counters not read; processes' memory from NVML only",
                       {{"reason", reason}});
        }
    }
};

GpuProcessMemory::GpuProcessMemory() : state_(std::make_unique<State>()) {}
GpuProcessMemory::~GpuProcessMemory() = default;

void GpuProcessMemory::fill(std::vector<GpuMetrics>& gpus) {
    State& s = *state_;
    bool anyProcess = false;
    for (const GpuMetrics& g : gpus) {
        anyProcess = anyProcess || !g.processes.empty();
    }
    // Without a process there is nothing to fill in, so the libraries are not even loaded until
    // one appears.
    if (!anyProcess) {
        return;
    }
    if (!s.tried) {
        // Set before the attempt, so that a failed open is not repeated at every poll.
        s.tried = true;
        const std::string reason = s.open();
        s.usable = reason.empty();
        if (!s.usable) {
            logMessage(LogLevel::Warn,
                       "GPU process memory counters not available; processes' memory from NVML "
                       "only",
                       {{"reason", reason}});
        }
    }
    if (!s.usable) {
        return;
    }
    // Takes one sample for both counters, which the reads below then format; without it they would
    // have no fresh values. Dedicated and shared figures thus belong to the same moment.
    if (const PdhStatus status = s.collect(s.query); status != ERROR_SUCCESS) {
        s.logReadFailure("PdhCollectQueryData " + hexStatus(status));
        return;
    }
    s.names.clear();
    std::vector<CounterValue> dedicated;
    std::vector<CounterValue> shared;
    // gpus is changed only by the last call of this method, so returning here or after the second
    // read leaves NVML's figures untouched.
    if (!s.read(s.dedicated, dedicated)) {
        return;
    }
    // Where the shared counter's names begin: after 3 dedicated values it is 3, and shared[1]
    // takes names[4].
    const std::size_t sharedFrom = s.names.size();
    if (!s.read(s.shared, shared)) {
        return;
    }
    // Names are attached only after both reads, since names can move its strings as it grows.
    for (std::size_t i = 0; i < dedicated.size(); ++i) {
        dedicated[i].instance = s.names[i];
    }
    for (std::size_t i = 0; i < shared.size(); ++i) {
        shared[i].instance = s.names[sharedFrom + i];
    }
    std::vector<std::string> busIds;
    bool unmatched = false;
    for (const GpuMetrics& g : gpus) {
        busIds.push_back(g.pciBusId);
        const auto location = parsePciBusId(g.pciBusId);
        const auto lacking = [](const DeviceProcess& p) { return !p.hasMemory(); };
        // Dereferences location, so it may run only where location is known to hold a value; the
        // condition below checks that first.
        const auto here = [&location](const DisplayAdapter& a) { return a.location == *location; };
        // A GPU counts only if its bus ID could be parsed, a process on it lacks a figure and no
        // known adapter sits at its location. While that lasts, the adapters are enumerated again
        // at each poll.
        unmatched = unmatched ||
                    (location && std::any_of(g.processes.begin(), g.processes.end(), lacking) &&
                     std::none_of(s.adapters.begin(), s.adapters.end(), here));
    }
    // At the first poll to get this far adaptersFor is empty and there is at least one GPU, so the
    // lists differ and the adapters are enumerated. Afterwards the kept list is reused while the
    // same GPUs come in the same order.
    if (unmatched || busIds != s.adaptersFor) {
        s.adapters = s.enumerateAdapters();
        s.adaptersFor = std::move(busIds);
    }
    applyProcessMemoryCounters(gpus, s.adapters, dedicated, shared);
}
