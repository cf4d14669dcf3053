// The child-process helper against a child that shows what it was given.
#include "child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kChild = CHILD_ECHO_PROGRAM;

TEST(ChildProcess, ArgumentsArriveUnchanged) {
    // Blanks, quotes and backslashes must survive the command line of
    // Windows; no shell may see the arguments.
    const std::vector<std::vector<std::string>> argumentLists = {
        {},
        {""},
        {"", "x", ""},
        {"two words", "\ttab", "trailing "},
        {"say \"hi\"", "\"", "\"\""},
        {"C:\\dir\\", "a\\\\b", "a\\\"b", "a\\\\\"b", "\\", "\\\\"},
        {"wide", "-1", "%PATH%", "$HOME", "^&|<>*?"},
    };
    for (const auto& args : argumentLists) {
        std::string expected;
        for (const auto& arg : args) {
            expected += "[" + arg + "]\n";
        }
        SCOPED_TRACE(expected);
        const ChildResult result = runChild(kChild, args);
        EXPECT_EQ(result.out, withPlatformLineEnds(expected));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
    }
}

TEST(ChildProcess, PassesEnvironmentAndReportsStatus) {
    const ChildResult result = runChild(kChild, {"a"},
                                        {{"CHILD_ECHO_VAR", "KORVANE_CHILD_VALUE"},
                                         {"KORVANE_CHILD_VALUE", "x=1 y"},
                                         {"CHILD_ECHO_EXIT", "7"}});
    EXPECT_EQ(result.out, withPlatformLineEnds("[a]\n"));
    EXPECT_EQ(result.err, "x=1 y");
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_GT(result.pid, 0);
}

TEST(ChildProcess, ExtraVariableReplacesInheritedOne) {
    const ChildResult result =
        runChild(kChild, {}, {{"CHILD_ECHO_VAR", "PATH"}, {"PATH", "replaced"}});
    EXPECT_EQ(result.err, "replaced");
    EXPECT_EQ(result.exitCode, 0);
}

TEST(ChildProcess, ReadsBothStreamsWhileTheChildFillsThem) {
    // Far more than a pipe holds, to both streams in turns: reading one
    // stream to its end before the other would stall the child.
    const std::size_t size = 1 << 20;
    const ChildResult result = runChild(kChild, {}, {{"CHILD_ECHO_FLOOD", std::to_string(size)}});
    EXPECT_EQ(result.out, std::string(size, 'x'));
    EXPECT_EQ(result.err, std::string(size, 'x'));
    EXPECT_EQ(result.exitCode, 0);
}

TEST(ChildProcess, ProgramThatCannotStart) {
    const ChildResult result = runChild(kChild + ".missing", {});
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.pid, 0);
    EXPECT_EQ(result.out, "");
}

TEST(ChildProcess, LineEnds) {
    const std::string end = platformLineEnd();
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a"}, {"a\nb\n", "a" + end + "b" + end}, {"\n\n", end + end}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(withPlatformLineEnds(text), expected) << text;
    }
}

} // namespace
