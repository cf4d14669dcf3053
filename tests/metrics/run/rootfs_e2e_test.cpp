// --path.rootfs end to end: the user of a process named from the passwd
// file of the root given, not from this system's user database.
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(MetricsRootfs, NamesUsersFromTheRootsPasswd) {
    const fs::path root = freshFolder("rootfs-node");
    fs::create_directories(root / "etc");
    std::ofstream(root / "etc" / "passwd", std::ios::binary)
        << "someone:x:" << getuid() + 1 << ":100::/:/bin/sh\n"
        << "node-user:x:" << getuid() << ":100::/home/node-user:/bin/sh\n";
    const std::string scenario = "device 0 compute-process self na\n";
    const MetricsRun named = runMetrics("rootfs", {"--path.rootfs", root.string() + "/"}, scenario);
    ASSERT_EQ(named.result.exitCode, 0) << named.result.err;
    EXPECT_NE(named.result.out.find(",user=\"node-user\","), std::string::npos) << named.result.out;

    // A root without a passwd file: the user's number.
    const MetricsRun bare =
        runMetrics("rootfs-bare", {"--path.rootfs", (root / "none").string()}, scenario);
    ASSERT_EQ(bare.result.exitCode, 0) << bare.result.err;
    EXPECT_NE(bare.result.out.find(",user=\"" + std::to_string(getuid()) + "\","),
              std::string::npos)
        << bare.result.out;
}

} // namespace
