// User names read from the text of a passwd file.
#include "passwd_file.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kPasswd = "# the node's users\n"
                                "root:x:0:0:root:/root:/bin/bash\n"
                                "+nisuser::1000:1000:::\n"
                                "broken:x:1001\n"
                                "toolong:x:1002:1002:a:b:c:d\n"
                                "notanumber:x:10o3:1003::/:/bin/sh\n"
                                "alice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n"
                                "alice2:x:1000:1000::/home/alice2:/bin/bash\n"
                                ":x:1004:1004::/:/bin/sh\n"
                                "bob:x:4294967295:1005::/home/bob:/bin/sh\r\n"
                                "carol:x:1006:1006::/home/carol:";

TEST(PasswdFile, NamesTheFirstValidLineOfAUid) {
    const std::pair<std::uint32_t, std::optional<std::string_view>> cases[] = {
        {0, "root"},          {1000, "alice"}, // not the NIS line, nor the second alice
        {1001, std::nullopt},                  // too few fields
        {1002, std::nullopt},                  // too many
        {1003, std::nullopt},                  // not a number
        {1004, std::nullopt},                  // an empty name
        {4294967295, "bob"},                   // CRLF line end
        {1006, "carol"},                       // the last line without a line end, an empty shell
        {42, std::nullopt},
    };
    for (const auto& [uid, name] : cases) {
        EXPECT_EQ(passwdUserName(kPasswd, uid), name) << uid;
    }
    EXPECT_EQ(passwdUserName("", 0), std::nullopt);
}

} // namespace
