// The process facts against the real snapshot and session API: this test's
// own process is found, once, with its session and image name; the idle and
// system processes and an unknown pid have no entry.
#include "process_facts.h"

#include "text.h"

#include <gtest/gtest.h>

#include <windows.h>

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
    if (session == 0) {
        EXPECT_EQ(found->second.user, ""); // services have no signed-in user
    }
    RecordProperty("session_user", found->second.user);
}

} // namespace
