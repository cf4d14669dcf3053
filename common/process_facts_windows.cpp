// The OS facts of listed processes from one snapshot of all processes
// (NtQuerySystemInformation), and the user signed in to each process's
// session from the Remote Desktop Services API.
//
// wtsapi32.dll is not a KnownDLL: imported at load time, a copy planted
// beside the program would be loaded instead of the system's. It is loaded
// at run time from System32 only, and only when a session needs a user.
#include "process_facts.h"

#include "process_facts_parse.h"
#include "text.h"

#include <windows.h>

namespace {

// The two calls used, declared here so that no import of wtsapi32 is made.
// WTS_CURRENT_SERVER_HANDLE is a null handle; WTSUserName is 5 in
// WTS_INFO_CLASS.
using WtsQuerySessionInformationW = BOOL(WINAPI*)(HANDLE server, DWORD sessionId, int infoClass,
                                                  LPWSTR* buffer, DWORD* bytes);
using WtsFreeMemory = void(WINAPI*)(void* memory);
constexpr int kWtsUserName = 5;

class SessionUsers {
  public:
    SessionUsers() = default;
    SessionUsers(const SessionUsers&) = delete;
    SessionUsers& operator=(const SessionUsers&) = delete;
    ~SessionUsers() {
        if (library_ != nullptr) {
            FreeLibrary(library_);
        }
    }

    // The user signed in to session; empty when none is, or when it cannot
    // be asked.
    std::string operator()(std::uint32_t session) {
        if (!load()) {
            return {};
        }
        LPWSTR name = nullptr;
        DWORD bytes = 0;
        std::string user;
        if (query_(nullptr, session, kWtsUserName, &name, &bytes) && name != nullptr) {
            appendUtf8(user, name);
        }
        if (name != nullptr) {
            free_(name);
        }
        return user;
    }

  private:
    bool load() {
        if (!tried_) {
            tried_ = true;
            library_ = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (library_ != nullptr) {
                // Through void(*)(): a cast between unrelated function types warns.
                query_ = reinterpret_cast<WtsQuerySessionInformationW>(reinterpret_cast<void (*)()>(
                    GetProcAddress(library_, "WTSQuerySessionInformationW")));
                free_ = reinterpret_cast<WtsFreeMemory>(
                    reinterpret_cast<void (*)()>(GetProcAddress(library_, "WTSFreeMemory")));
            }
        }
        return query_ != nullptr && free_ != nullptr;
    }

    bool tried_ = false;
    HMODULE library_ = nullptr;
    WtsQuerySessionInformationW query_ = nullptr;
    WtsFreeMemory free_ = nullptr;
};

} // namespace

void lookUpProcesses(std::span<const std::uint32_t> pids, const ProcessFactsSink& found) {
    ProcessTable table;
    if (pids.empty()) {
        return;
    }
    if (const SnapshotQuery query = systemSnapshotQuery()) {
        refreshFromSnapshotQuery(query, table);
    }
    SessionUsers users;
    factsFromSnapshot(
        pids, table, [&users](std::uint32_t session) { return users(session); }, found);
}
