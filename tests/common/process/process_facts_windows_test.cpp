// The process facts against the real snapshot and account API: this test's
// own process is found, once, with its session, image name, creation time and
// account; the idle and system processes and an unknown pid have no entry.
// The SID texts written agree with the OS's own.
#include "process_facts.h"
#include "process_facts_parse.h"

#include "text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#define SECURITY_WIN32
#include <security.h>

#include <map>
#include <vector>

namespace {

TEST(WindowsProcessFacts, FindsItselfWithSessionAndImageName) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0U);
    std::wstring_view image(path, length);
    image.remove_prefix(image.find_last_of(L"\\/") + 1);
    std::string imageUtf8;
    appendUtf8(imageUtf8, image);
    const DWORD self = GetCurrentProcessId();
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(self, &session));
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    // "DOMAIN\user", as the OS names the account this process runs as.
    wchar_t account[512];
    ULONG accountLength = 512;
    ASSERT_TRUE(GetUserNameExW(NameSamCompatible, account, &accountLength));
    std::string accountUtf8;
    appendUtf8(accountUtf8, std::wstring_view(account, accountLength));

    const std::vector<std::uint32_t> pids = {self, 0, 4, self, 0xFFFFFFF0U};
    std::map<std::uint32_t, ProcessFacts> facts;
    lookUpProcesses(pids, [&facts](std::uint32_t pid, const ProcessFacts& f) {
        EXPECT_TRUE(facts.emplace(pid, f).second) << pid << " handed over twice";
    });

    ASSERT_EQ(facts.size(), 1U);
    const auto found = facts.find(self);
    ASSERT_NE(found, facts.end());
    EXPECT_EQ(found->second.sessionId, session);
    EXPECT_EQ(found->second.imageName, imageUtf8);
    EXPECT_FALSE(found->second.imageName.empty());
    EXPECT_EQ(found->second.startTime,
              std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime);
    EXPECT_EQ(found->second.user, accountUtf8);
    RecordProperty("user", found->second.user);
}

// Authorities from 2^31 on are left out: Wine 8 writes them as signed
// numbers ("S-1--1-7"), where Windows writes 4294967295 or hex.
TEST(WindowsProcessFacts, SidTextsAreTheOsOwn) {
    for (const wchar_t* text :
         {L"S-1-5-18", L"S-1-1-0", L"S-1-0-0", L"S-1-16-12288",
          L"S-1-5-21-1004336348-1177238915-682003330-1001", L"S-1-5-4294967295-1"}) {
        std::string textUtf8;
        appendUtf8(textUtf8, text);
        SCOPED_TRACE(textUtf8);
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid));
        const std::string bytes(static_cast<const char*>(sid), GetLengthSid(sid));
        LPWSTR osText = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &osText));
        std::string expected;
        appendUtf8(expected, osText);
        LocalFree(osText);
        LocalFree(sid);
        EXPECT_EQ(sidText(bytes), expected);
    }
}

} // namespace
