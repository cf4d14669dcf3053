// The built delay program, run as a child process.
#include "child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string delayProgram = DELAY_PROGRAM;

void expectSilentSuccess(const ChildResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.ending;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(DelayProcess, ReturnsSilentlyWithoutWaiting) {
    // A negative count must not wrap into a wait of almost 50 days.
    const std::vector<std::vector<std::string>> argumentLists = {{}, {"0"}, {"abc"}, {"-1"}};
    for (const auto& args : argumentLists) {
        SCOPED_TRACE(args.empty() ? std::string("no argument") : "argument \"" + args[0] + "\"");
        expectSilentSuccess(runChild(delayProgram, args));
    }
}

TEST(DelayProcess, WaitsAtLeastOneSecond) {
    const ChildResult result = runChild(delayProgram, {"1"});
    expectSilentSuccess(result);
    EXPECT_GE(result.seconds, 1.0);
}

} // namespace
