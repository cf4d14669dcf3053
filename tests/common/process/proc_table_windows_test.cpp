// The process table against the real NtQuerySystemInformation: this test's
// own process is found with its image name, session and creation time,
// refresh after refresh.
#include "process_table.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(WindowsProcessTable, FindsItselfWithImageNameAndSession) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0U);
    std::wstring image(path, length);
    image.erase(0, image.find_last_of(L"\\/") + 1);
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    const auto self = static_cast<std::int32_t>(GetCurrentProcessId());
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    const std::uint64_t createTime =
        std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
    ASSERT_NE(createTime, 0U);

    for (int refresh = 1; refresh <= 2; ++refresh) {
        SCOPED_TRACE(refresh);
        processTable[0] = ProcessEntry{}; // stale entries must not survive a refresh
        refreshProcessTable();
        const auto found = processTable.find(self);
        ASSERT_NE(found, processTable.end());
        EXPECT_EQ(found->second.sessionId, session);
        EXPECT_TRUE(found->second.imageName == image);
        EXPECT_EQ(found->second.createTime, createTime);
        EXPECT_EQ(processTable.count(0), 0U); // the idle process
        EXPECT_EQ(processTable.count(4), 0U); // the system process
    }
}

} // namespace
