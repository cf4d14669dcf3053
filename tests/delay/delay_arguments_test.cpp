// The wait delay derives from its arguments, checked without waiting.
#include "delay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of the table: the arguments, and what is expected at both stages, text to seconds and
// seconds to milliseconds.
struct ArgumentCase {
    const char* name;                          // test name suffix
    std::vector<const char*> args;             // after the program name
    // Empty when there is no argument to parse; the test then skips the two single-step checks.
    std::optional<std::int32_t> seconds;       // parseSeconds of the first argument
    std::optional<std::uint32_t> milliseconds; // nothing: no wait at all
};

// Prints the command line with white space escaped, so every case reads apart.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    // The order must match "tnvfr" below, since a position found here picks the letter there: '\v'
    // is at 2 and prints as \v. A plain blank is not listed and shows as itself between the
    // quotes.
    const std::string whiteSpace = "\t\n\v\f\r";
    *os << "delay";
    for (const char* arg : c.args) {
        *os << " \"";
        for (const char* p = arg; *p != '\0'; ++p) {
            const auto at = whiteSpace.find(*p);
            if (at == std::string::npos) {
                *os << *p;
            } else {
                *os << '\\' << "tnvfr"[at];
            }
        }
        *os << '"';
    }
}

constexpr std::int32_t int32Max = 2147483647;
// Written as a subtraction because 2147483648 does not fit an int, so the literal would have a
// wider type before the minus applies.
constexpr std::int32_t int32Min = -2147483647 - 1;
// 4294967 seconds, the most whole seconds whose milliseconds fit 32 bits. One more would be
// 4294968000, which wraps to 704.
constexpr std::uint32_t longestWait = 4294967000U;

// Text without a leading number counts as 0 seconds, which is a wait of 0 and not the absence of
// one. Limits apply in two steps: "4294967296" first stops at int32Max as seconds, then at
// longestWait as milliseconds. Negative seconds survive parsing and become 0 only in the second
// step.
const ArgumentCase argumentCases[] = {
    {"NoArgument", {}, std::nullopt, std::nullopt},
    {"Zero", {"0"}, 0, 0U},
    {"MinusZero", {"-0"}, 0, 0U},
    {"PlusZero", {"+0"}, 0, 0U},
    {"Empty", {""}, 0, 0U},
    {"Letters", {"abc"}, 0, 0U},
    {"SignOnlyPlus", {"+"}, 0, 0U},
    {"SignOnlyMinus", {"-"}, 0, 0U},
    {"SpaceAfterSign", {"- 5"}, 0, 0U},
    {"TwoSigns", {"+-5"}, 0, 0U},
    {"HexPrefix", {"0x10"}, 0, 0U},
    {"Five", {"5"}, 5, 5000U},
    {"PlusFive", {"+5"}, 5, 5000U},
    {"LeadingBlanks", {"  5"}, 5, 5000U},
    {"LeadingTab", {"\t5"}, 5, 5000U},
    {"LeadingOtherWhiteSpace", {"\n\v\f\r5"}, 5, 5000U},
    {"TrailingLetter", {"5s"}, 5, 5000U},
    {"Fraction", {"5.9"}, 5, 5000U},
    {"Exponent", {"1e3"}, 1, 1000U},
    {"LeadingZeros", {"005"}, 5, 5000U},
    {"LeadingZeroNotOctal", {"010"}, 10, 10000U},
    {"SpaceInsideArgument", {"3 7"}, 3, 3000U},
    {"SecondArgumentIgnored", {"3", "7"}, 3, 3000U},
    {"EmptyFirstArgument", {"", "7"}, 0, 0U},
    {"SmallestPastSignedMilliseconds", {"2147484"}, 2147484, 2147484000U},
    {"LargestExact", {"4294967"}, 4294967, longestWait},
    {"SmallestClamped", {"4294968"}, 4294968, longestWait},
    {"ClampedNotWrapped", {"4294967296"}, int32Max, longestWait},
    {"Int32Max", {"2147483647"}, int32Max, longestWait},
    {"PastInt32Max", {"2147483648"}, int32Max, longestWait},
    {"FarPastInt32Max", {"99999999999999999999"}, int32Max, longestWait},
    {"MinusOne", {"-1"}, -1, 0U},
    {"MinusFive", {" -5"}, -5, 0U},
    {"Int32Min", {"-2147483648"}, int32Min, 0U},
    {"PastInt32Min", {"-2147483649"}, int32Min, 0U},
    {"FarPastInt32Min", {"-99999999999999999999"}, int32Min, 0U},
};

class DelayArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(DelayArguments, SecondsAndMilliseconds) {
    const ArgumentCase& c = GetParam();
    std::vector<const char*> argv{"delay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Taken before the null is appended, so that the null is not counted as an argument.
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr); // argv[argc] is null, as main receives it

    // Without an argument argv[1] is the closing null, which must not reach parseSeconds here.
    if (c.seconds) {
        EXPECT_EQ(parseSeconds(argv[1]), *c.seconds);
        EXPECT_EQ(waitMilliseconds(*c.seconds), c.milliseconds);
    }
    // Runs for every row, and is the only check that NoArgument gets.
    EXPECT_EQ(requestedMilliseconds(argc, argv.data()), c.milliseconds);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayArguments, ::testing::ValuesIn(argumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique in the table and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace
