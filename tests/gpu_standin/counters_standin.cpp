// The counters' stand-in (Windows): a DLL exporting the PDH and D3DKMT calls
// korvane-metrics makes for the processes' GPU memory, answering from a
// file instead of the system. The file's path comes from
// KORVANE_TEST_GPU_COUNTERS; without it (or without the file) the counters
// exist and list nothing, and there is no adapter. One instruction a line,
// words separated by blanks, '#' starts a comment:
//
//   missing                          the counters' object does not exist:
//                                    adding a counter fails
//   unread                           collecting the query fails
//   adapter HIGH LOW BUS DEV FN      a display adapter: its LUID's parts in
//                                    hex (0x...), its PCI location in decimal
//   instance NAME DEDICATED SHARED   one instance of both counters, bytes
//
// The file is read again at every collection (which the counters' values
// are of) and at every enumeration of the adapters. The tests in the DLL's
// own process read its call counts (countersStandInCollects,
// countersStandInOpenAdapters).
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Adapter {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    UINT bus = 0;
    UINT device = 0;
    UINT function = 0;
};
struct Instance {
    std::wstring name;
    std::int64_t dedicated = 0;
    std::int64_t shared = 0;
};
struct Counters {
    bool missing = false;
    bool unread = false;
    std::vector<Adapter> adapters;
    std::vector<Instance> instances;
};

Counters readCounters() {
    Counters c;
    char path[1024];
    const DWORD length = GetEnvironmentVariableA("KORVANE_TEST_GPU_COUNTERS", path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return c;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        if (word == "missing") {
            c.missing = true;
        } else if (word == "unread") {
            c.unread = true;
        } else if (word == "adapter") {
            Adapter a;
            words >> std::hex >> a.high >> a.low >> std::dec >> a.bus >> a.device >> a.function;
            c.adapters.push_back(a);
        } else if (word == "instance") {
            std::string name;
            Instance i;
            words >> name >> i.dedicated >> i.shared;
            i.name.assign(name.begin(), name.end());
            c.instances.push_back(i);
        }
    }
    return c;
}

// PDH's records and statuses, as the program declares them.
struct PdhValue {
    DWORD status;
    LONGLONG large;
};
struct PdhValueItem {
    LPWSTR name;
    PdhValue value;
};
constexpr LONG kPdhMoreData = static_cast<LONG>(0x800007D2);
constexpr LONG kPdhNoObject = static_cast<LONG>(0xC0000BB8);
constexpr LONG kPdhNoCounter = static_cast<LONG>(0xC0000BB9);
constexpr LONG kPdhInvalidHandle = static_cast<LONG>(0xC0000BBC);
constexpr LONG kPdhNoData = static_cast<LONG>(0x800007D5);

// D3DKMT's records.
struct KmtAdapterInfo {
    UINT adapter;
    LUID luid;
    ULONG sources;
    BOOL precisePresentRegions;
};
struct KmtEnumAdapters2 {
    ULONG count;
    KmtAdapterInfo* adapters;
};
struct KmtQueryAdapterInfo {
    UINT adapter;
    int type;
    void* data;
    UINT dataSize;
};
struct KmtAdapterAddress {
    UINT bus;
    UINT device;
    UINT function;
};
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);

// Counter handles: 1 dedicated, 2 shared; the one query's handle.
HANDLE const kDedicated = reinterpret_cast<HANDLE>(1);
HANDLE const kShared = reinterpret_cast<HANDLE>(2);
HANDLE const kQuery = reinterpret_cast<HANDLE>(3);

struct State {
    std::mutex lock;
    bool collected = false;
    Counters values; // as of the last collection
    unsigned collects = 0;
    UINT nextAdapter = 100;
    std::vector<std::pair<UINT, Adapter>> open; // the handles enumerations opened
};
State& state() {
    static State s;
    return s;
}

} // namespace

extern "C" {

__declspec(dllexport) LONG WINAPI
    PdhOpenQueryW(LPCWSTR /*source*/, DWORD_PTR /*user*/, HANDLE* query) {
    *query = kQuery;
    return ERROR_SUCCESS;
}

__declspec(dllexport) LONG WINAPI
    PdhAddEnglishCounterW(HANDLE query, LPCWSTR path, DWORD_PTR /*user*/, HANDLE* counter) {
    if (query != kQuery) {
        return kPdhInvalidHandle;
    }
    if (readCounters().missing) {
        return kPdhNoObject;
    }
    const std::wstring p = path;
    if (p == L"\\GPU Process Memory(*)\\Dedicated Usage") {
        *counter = kDedicated;
    } else if (p == L"\\GPU Process Memory(*)\\Shared Usage") {
        *counter = kShared;
    } else {
        return kPdhNoCounter;
    }
    return ERROR_SUCCESS;
}

__declspec(dllexport) LONG WINAPI PdhCollectQueryData(HANDLE query) {
    if (query != kQuery) {
        return kPdhInvalidHandle;
    }
    Counters c = readCounters();
    const std::lock_guard<std::mutex> hold(state().lock);
    ++state().collects;
    if (c.unread || c.missing) {
        state().collected = false;
        return kPdhNoData;
    }
    state().collected = true;
    state().values = std::move(c);
    return ERROR_SUCCESS;
}

__declspec(dllexport) LONG WINAPI
    PdhGetFormattedCounterArrayW(HANDLE counter, DWORD /*format*/, DWORD* bytes, DWORD* count,
                                 PdhValueItem* items) {
    if (counter != kDedicated && counter != kShared) {
        return kPdhInvalidHandle;
    }
    const std::lock_guard<std::mutex> hold(state().lock);
    if (!state().collected) {
        return kPdhNoData;
    }
    const std::vector<Instance>& instances = state().values.instances;
    DWORD needed = static_cast<DWORD>(instances.size() * sizeof(PdhValueItem));
    for (const Instance& i : instances) {
        needed += static_cast<DWORD>((i.name.size() + 1) * sizeof(wchar_t));
    }
    *count = static_cast<DWORD>(instances.size());
    if (instances.empty()) {
        *bytes = 0;
        return ERROR_SUCCESS;
    }
    if (items == nullptr || *bytes < needed) {
        *bytes = needed;
        return kPdhMoreData;
    }
    auto* names = reinterpret_cast<wchar_t*>(items + instances.size());
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const Instance& i = instances[k];
        std::memcpy(names, i.name.c_str(), (i.name.size() + 1) * sizeof(wchar_t));
        items[k].name = names;
        items[k].value.status = 0;
        items[k].value.large = counter == kDedicated ? i.dedicated : i.shared;
        names += i.name.size() + 1;
    }
    *bytes = needed;
    return ERROR_SUCCESS;
}

__declspec(dllexport) LONG WINAPI PdhCloseQuery(HANDLE query) {
    return query == kQuery ? ERROR_SUCCESS : kPdhInvalidHandle;
}

__declspec(dllexport) LONG APIENTRY D3DKMTEnumAdapters2(KmtEnumAdapters2* e) {
    const std::vector<Adapter> adapters = readCounters().adapters;
    const auto n = static_cast<ULONG>(adapters.size());
    if (e->adapters == nullptr) {
        e->count = n;
        return 0;
    }
    if (e->count < n) {
        e->count = n;
        return kStatusBufferTooSmall;
    }
    const std::lock_guard<std::mutex> hold(state().lock);
    for (ULONG i = 0; i < n; ++i) {
        KmtAdapterInfo& info = e->adapters[i];
        info = KmtAdapterInfo{};
        info.adapter = state().nextAdapter++;
        info.luid.HighPart = static_cast<LONG>(adapters[i].high);
        info.luid.LowPart = adapters[i].low;
        state().open.emplace_back(info.adapter, adapters[i]);
    }
    e->count = n;
    return 0;
}

__declspec(dllexport) LONG APIENTRY D3DKMTQueryAdapterInfo(const KmtQueryAdapterInfo* q) {
    const std::lock_guard<std::mutex> hold(state().lock);
    for (const auto& [handle, adapter] : state().open) {
        if (handle == q->adapter && q->type == 6 && q->dataSize == sizeof(KmtAdapterAddress)) {
            auto* address = static_cast<KmtAdapterAddress*>(q->data);
            *address = {adapter.bus, adapter.device, adapter.function};
            return 0;
        }
    }
    return kStatusInvalidParameter;
}

__declspec(dllexport) LONG APIENTRY D3DKMTCloseAdapter(const UINT* adapter) {
    const std::lock_guard<std::mutex> hold(state().lock);
    std::vector<std::pair<UINT, Adapter>>& open = state().open;
    for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->first == *adapter) {
            open.erase(it);
            return 0;
        }
    }
    return kStatusInvalidParameter;
}

__declspec(dllexport) unsigned countersStandInCollects() {
    const std::lock_guard<std::mutex> hold(state().lock);
    return state().collects;
}

__declspec(dllexport) unsigned countersStandInOpenAdapters() {
    const std::lock_guard<std::mutex> hold(state().lock);
    return static_cast<unsigned>(state().open.size());
}

} // extern "C"
