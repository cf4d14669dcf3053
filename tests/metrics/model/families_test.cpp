// The family table itself: what a new row must keep to (names, units, types,
// labels), and the docs' metric table held to it.
#include "families.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

TEST(Families, EachRowKeepsToThePrometheusConventions) {
    std::set<std::string_view> names;
    for (const FamilyInfo& f : kFamilies) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(names.insert(f.name).second) << "declared twice";
        EXPECT_TRUE(f.name.starts_with("korvane_"));
        // Comparing the two booleans checks both directions: a counter without the suffix fails,
        // and so does any other type that has it.
        EXPECT_EQ(f.type == MetricType::counter, f.name.ends_with("_total"));
        std::string_view base = f.name;
        // The suffix goes first, so that the unit is looked for only in the rest of the name; 6 is
        // the length of "_total".
        if (base.ends_with("_total")) {
            base.remove_suffix(6);
        }
        // Rows without a unit and ratios are exempt. The search accepts the unit anywhere after an
        // underscore, not just at the end.
        if (!f.unit.empty() && f.unit != "ratio") {
            EXPECT_NE(base.find("_" + std::string(f.unit)), std::string_view::npos)
                << "the unit is not in the name";
        }
        EXPECT_FALSE(f.help.empty());
        EXPECT_TRUE(f.help.ends_with("."));
        if (f.name.starts_with("korvane_gpu_") && f.name != "korvane_gpu_info") {
            EXPECT_TRUE(f.labels.starts_with("gpu uuid")) << "device families start with gpu, uuid";
        }
    }
}

TEST(Collectors, NamesDefaultsAndSwitches) {
    for (const CollectorInfo& info : kCollectorInfo) {
        const std::optional<Collector> c = collectorNamed(info.name);
        // Fatal, because the next lines dereference the optional.
        ASSERT_TRUE(c) << info.name;
        EXPECT_EQ(collectorName(*c), info.name);
        EXPECT_EQ(Collectors().on(*c), info.onByDefault) << info.name;
    }
    // The loop only compares the defaults with the table; this pins one of them to a fixed value.
    EXPECT_FALSE(Collectors().on(Collector::pcie_throughput));
    EXPECT_FALSE(collectorNamed("gpu"));
    EXPECT_FALSE(collectorNamed(""));
    Collectors on;
    on.set(Collector::health, false);
    on.set(Collector::always, false); // always stays on
    EXPECT_FALSE(on.on(Collector::health));
    EXPECT_TRUE(on.on(Collector::errors));
    EXPECT_TRUE(on.on(Collector::always));
}

#ifdef KORVANE_DOCS_METRICS
// A row of the docs' table as the family table would write it.
std::string docsRow(Family family) {
    const FamilyInfo& f = familyInfo(family);
    std::string labels;
    for (const std::string& l : familyLabels(family)) {
        // Runs before the label is appended, so the first label gets no comma.
        labels += labels.empty() ? "" : ", ";
        // A trailing '?' becomes square brackets: "a?" gives [`a`], "a" gives `a`.
        labels += l.ends_with('?') ? "[`" + l.substr(0, l.size() - 1) + "`]" : "`" + l + "`";
    }
    const std::string collector = f.collector == Collector::always
                                      ? "(always)"
                                      : "`" + std::string(collectorName(f.collector)) + "`";
    // With no labels the extra space is dropped, so the empty cell reads "| |" with one space.
    return "| `" + std::string(f.name) + "` | " + std::string(typeName(f.type)) + " | " + labels +
           (labels.empty() ? "" : " ") + "| " + collector + " |";
}

TEST(Families, TheDocsTableListsEveryFamilyInOrder) {
    std::ifstream page(KORVANE_DOCS_METRICS);
    ASSERT_TRUE(page) << KORVANE_DOCS_METRICS;
    std::vector<std::string> rows;
    for (std::string line; std::getline(page, line);) {
        // The type cell tells family rows from other table rows that also start with a korvane_
        // name.
        const bool family = line.find("` | gauge |") != std::string::npos ||
                            line.find("` | counter |") != std::string::npos;
        if (line.starts_with("| `korvane_") && family) {
            rows.push_back(line);
        }
    }
    // Fatal, since the loop below indexes rows up to kFamilyCount.
    ASSERT_EQ(rows.size(), kFamilyCount);
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        const std::string want = docsRow(static_cast<Family>(i));
        // Only the start of the row is compared, so text after the collector cell can change
        // freely.
        EXPECT_EQ(rows[i].substr(0, want.size()), want);
    }
}
#endif

} // namespace
