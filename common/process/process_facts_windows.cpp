// The OS facts of listed processes from one snapshot of all processes
// (NtQuerySystemInformation); the account of each process's token
// (LookupAccountSidW), and, where the token cannot be read, the user signed
// in to the process's session from the Remote Desktop Services API.
//
// wtsapi32.dll is not a KnownDLL: imported at load time, a copy planted
// beside the program would be loaded instead of the system's. It is loaded
// at run time from System32 only, and only when a session needs a user.
#include "process_facts.h"

#include "process_facts_parse.h"
#include "snapshot_walk.h"
#include "text.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace {

// The binary SID of the user of pid's token; nothing when the process or its
// token cannot be opened.
std::optional<std::string> tokenUser(std::uint32_t pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return std::nullopt;
    }
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (opened == 0) {
        return std::nullopt;
    }
    // TOKEN_USER and the SID it points to; a SID has at most 68 bytes.
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length);
    CloseHandle(token);
    if (got == 0) {
        return std::nullopt;
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
    if (sid == nullptr || IsValidSid(sid) == 0) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

// The account a binary SID names; nothing when it cannot be looked up (an
// account since removed, a domain that cannot be reached).
std::optional<AccountName> accountOf(std::string_view sidBytes) {
    std::string copy(sidBytes); // LookupAccountSidW takes a non-const PSID
    const PSID sid = copy.data();
    std::vector<wchar_t> name(256);
    std::vector<wchar_t> domain(256);
    SID_NAME_USE use;
    for (int tries = 0; tries < 2; ++tries) {
        auto nameLength = static_cast<DWORD>(name.size());
        auto domainLength = static_cast<DWORD>(domain.size());
        if (LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength,
                              &use) != 0) {
            AccountName account;
            appendUtf8(account.domain, std::wstring_view(domain.data(), domainLength));
            appendUtf8(account.name, std::wstring_view(name.data(), nameLength));
            return account;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return std::nullopt;
        }
        // The lengths asked for, terminators included.
        name.resize(std::max<std::size_t>(nameLength, name.size()) + 1);
        domain.resize(std::max<std::size_t>(domainLength, domain.size()) + 1);
    }
    return std::nullopt;
}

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
        if (query_(nullptr, session, kWtsUserName, &name, &bytes) != 0 && name != nullptr) {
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

std::vector<std::uint32_t> lookUpProcesses(std::span<const std::uint32_t> pids,
                                           const ProcessFactsSink& found) {
    ProcessTable table;
    if (pids.empty()) {
        return {};
    }
    if (const SnapshotQuery query = systemSnapshotQuery()) {
        refreshFromSnapshotQuery(query, table);
    }
    SessionUsers users;
    WindowsOwners owners;
    owners.tokenUser = tokenUser;
    owners.account = accountOf;
    owners.sessionUser = [&users](std::uint32_t session) { return users(session); };
    return factsFromSnapshot(pids, table, owners, found);
}
