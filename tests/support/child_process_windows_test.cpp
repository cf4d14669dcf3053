// The library search path the child-process helper hands to a child on Windows.
#include "child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(WindowsChildProcess, LibraryPathEntryPutsTheDirectoryFirstOnPath) {
    // The build's directories are Unix paths under Wine: the entry must name
    // them as Windows paths, or the loader cannot search them.
    const auto [name, value] = libraryPathEntry(CHILD_ECHO_DIR);
    EXPECT_EQ(name, "PATH");
    const std::string first = value.substr(0, value.find(';'));
    ASSERT_GE(first.size(), 3U);
    EXPECT_EQ(first.substr(1, 2), ":\\") << first;
    EXPECT_EQ(first.find('/'), std::string::npos) << first;
    const DWORD attributes = GetFileAttributesA(first.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << first;
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0U) << first;

    char path[32768];
    const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
    EXPECT_EQ(value, first + ";" + std::string(path, length));
}

} // namespace
