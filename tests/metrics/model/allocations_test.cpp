/*
 * Checks how device IDs handed out by the kubelet become metric series that say which container
 * holds which GPU. A helper's text is parsed into rows of held and allocatable devices, and a hold
 * keeps the last good answer for a limited time when later ones fail. The rows are then matched
 * with the known GPUs and MIG slices, and the result is written as two metric families. Each step
 * is tested alone on hand-made values, with the time passed in, so no kubelet, helper process or
 * waiting is needed.
 */
#include "allocation_exposition.h"
#include "allocations.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay outside the
// unnamed namespace, beside the type it prints. A missing GPU index prints as a dash.
void PrintTo(const GpuAllocation& a, std::ostream* out) {
    *out << (a.gpu ? std::to_string(*a.gpu) : "-") << " " << a.uuid << " " << a.migUuid << " "
         << a.space << "/" << a.pod << "/" << a.container;
}

namespace {

const std::string kGpu0 = "GPU-aaaaaaaa-0000-4000-8000-000000000000";
const std::string kGpu1 = "GPU-aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSlice = "MIG-11111111-2222-4333-8444-555555555555";

std::vector<GpuMetrics> twoGpus() {
    std::vector<GpuMetrics> gpus(2);
    gpus[0].index = 0;
    gpus[0].uuid = kGpu0;
    gpus[1].index = 1;
    gpus[1].uuid = kGpu1;
    return gpus;
}

// Uses the same namespace, pod and container as owned() below, so that a device from here is
// expected back as an allocation from there. Change the two together.
PodDevice held(std::string id, std::string resource = "nvidia.com/gpu") {
    return {"ns", "pod", "c", std::move(resource), std::move(id)};
}

GpuAllocation owned(std::optional<unsigned int> gpu, std::string uuid, std::string mig = {}) {
    return {gpu, std::move(uuid), std::move(mig), "ns", "pod", "c"};
}

TEST(GpuAllocations, DeviceIdsNameTheirGpuOrSlice) {
    // The slice belongs to the second GPU, so a lookup that fell back to the first one would show.
    const std::vector<MigSlice> slices = {{kSlice, 1, kGpu1}};
    struct Case {
        std::string id;
        GpuAllocation expected;
    };
    // An ID that matches nothing is still reported, with as much as it tells: an unknown MIG ID
    // stays in the slice field, nvidia7 keeps index 7 without a UUID, and other text lands in the
    // UUID field. The replica suffix is cut from known IDs, yet dev::x stays whole.
    const Case cases[] = {
        {kGpu1, owned(1, kGpu1)},
        {kGpu1 + "::3", owned(1, kGpu1)}, // a time-sliced replica
        {kSlice, owned(1, kGpu1, kSlice)},
        {kSlice + "::0", owned(1, kGpu1, kSlice)},
        {"MIG-99999999-2222-4333-8444-555555555555",
         owned(std::nullopt, "", "MIG-99999999-2222-4333-8444-555555555555")},
        // The form before driver R470: the parent in the ID.
        {"MIG-" + kGpu0 + "/1/0", owned(0, kGpu0, "MIG-" + kGpu0 + "/1/0")},
        {"GPU-ffffffff-0000-4000-8000-000000000000",
         owned(std::nullopt, "GPU-ffffffff-0000-4000-8000-000000000000")},
        // GKE's own plugin: by index, slices and shares below it.
        {"nvidia1", owned(1, kGpu1)},
        {"nvidia0/vgpu2", owned(0, kGpu0)},
        {"nvidia1/gi2", owned(1, kGpu1, "nvidia1/gi2")},
        {"nvidia1/gi2/vgpu0", owned(1, kGpu1, "nvidia1/gi2")},
        {"nvidia7", owned(7, "")},
        {"nvidiax", owned(std::nullopt, "nvidiax")},
        {"dev::x", owned(std::nullopt, "dev::x")},
    };
    for (const Case& c : cases) {
        const std::vector<PodDevice> devices = {held(c.id)};
        const auto got = gpuAllocations(devices, twoGpus(), slices, {});
        ASSERT_EQ(got.size(), 1U) << c.id;
        EXPECT_EQ(got[0], c.expected) << c.id;
    }
}

TEST(GpuAllocations, OnlyGpuResourcesEachHolderOnce) {
    const std::vector<std::string> extra = {"example.com/gpu"};
    struct Case {
        std::string resource;
        bool gpu;
    };
    // Names match whole, except that a .shared ending is allowed and mig- needs a profile after
    // it. So gpus is refused though it begins with gpu, and example.com/gpu counts only because it
    // is in the extra list.
    const Case cases[] = {
        {"nvidia.com/gpu", true},
        {"nvidia.com/gpu.shared", true},
        {"nvidia.com/mig-1g.10gb", true},
        {"nvidia.com/mig-2g.20gb.shared", true},
        {"example.com/gpu", true},
        {"nvidia.com/mig-", false},
        {"nvidia.com/gpus", false},
        {"example.com/nic", false},
        {"cpu", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpuResource(c.resource, extra), c.gpu) << c.resource;
    }
    // Replicas of one GPU in one container are one holder; another
    // container on the same GPU is another.
    std::vector<PodDevice> devices = {held(kGpu0 + "::1"), held(kGpu0 + "::2"),
                                      held("nic0", "example.com/nic"), held(kGpu1)};
    devices.push_back({"ns", "other", "c", "nvidia.com/gpu", kGpu0 + "::3"});
    // Five devices give three holders: the two replicas merge and the network card is dropped. The
    // pod named other was added last but is expected first, so the result is in sorted order and
    // not in that of the input.
    const auto got = gpuAllocations(devices, twoGpus(), {}, extra);
    const std::vector<GpuAllocation> expected = {
        {0U, kGpu0, "", "ns", "other", "c"}, owned(0, kGpu0), owned(1, kGpu1)};
    EXPECT_EQ(got, expected);
}

TEST(HelperAnswer, LinesIntoRows) {
    // Tab and line feed separate the helper's fields and lines, and the percent sign starts an
    // escape. All three must survive the round trip, and the first two may not appear in the
    // encoded text.
    const std::string hostile = "a\tb\nc%d";
    const std::string text = "held\tns\tpod\tc\tnvidia.com/gpu\t" + encodeHelperField(hostile) +
                             "\n"
                             "allocatable\tnvidia.com/gpu\t" +
                             kGpu0 + "\nok\n";
    const HelperAnswer a = parseHelperAnswer(text);
    ASSERT_TRUE(a.complete);
    ASSERT_TRUE(a.resources);
    // An allocatable device has no holder, so its namespace, pod and container are empty.
    const PodResources expected{{held(hostile)}, {{"", "", "", "nvidia.com/gpu", kGpu0}}};
    EXPECT_EQ(*a.resources, expected);
    EXPECT_EQ(encodeHelperField(hostile).find_first_of("\t\n"), std::string::npos);

    struct Case {
        std::string text;
        bool complete;
        std::string error;
    };
    // Only a closing line that is itself ended by a line feed completes an answer; "ok" without
    // one may still be growing. A malformed line also completes it, as an error, so that the
    // caller need not wait for more. No case here may yield resources, not even the one with a
    // good row.
    const Case cases[] = {
        {"held\tns\tpod\tc\tr\tid\n", false, ""}, // the last line still to come
        {"ok", false, ""},
        {"error\t14\tconnection%20refused\n", true, "status 14: connection refused"},
        {"held\tns\tpod\n", true, "the helper wrote a line of no known form"},
        {"\n", true, "the helper wrote a line of no known form"},
    };
    for (const Case& c : cases) {
        const HelperAnswer got = parseHelperAnswer(c.text);
        EXPECT_EQ(got.complete, c.complete) << c.text;
        EXPECT_FALSE(got.resources) << c.text;
        EXPECT_EQ(got.error, c.error) << c.text;
    }
}

TEST(PodResourcesHold, LastAnswerKeptForTheHoldThenNone) {
    using Change = PodResourcesHold::Change;
    const auto t0 = PodResourcesHold::Clock::time_point{} + std::chrono::hours(1);
    PodResourcesHold hold;
    EXPECT_EQ(hold.current(t0), nullptr);
    EXPECT_EQ(hold.failed(t0), Change::Lost); // down from the start: said once
    EXPECT_EQ(hold.failed(t0), Change::None);
    const PodResources first{{held(kGpu0)}, {}};
    // The change is reported only when the state turns: the first answer after a failure gives
    // Back, the next one None.
    EXPECT_EQ(hold.answered(t0, first), Change::Back);
    EXPECT_EQ(hold.answered(t0, first), Change::None);

    const auto lostAt = t0 + std::chrono::seconds(5);
    EXPECT_EQ(hold.failed(lostAt), Change::Lost);
    // The hold runs from the last answer at t0, not from the failure five seconds later. At
    // exactly t0 + kHold the answer is still given, and one millisecond later it is gone.
    const auto kept = t0 + PodResourcesHold::kHold;
    EXPECT_EQ(hold.failed(kept), Change::None);
    ASSERT_NE(hold.current(kept), nullptr);
    EXPECT_EQ(*hold.current(kept), first);
    EXPECT_EQ(hold.current(kept + std::chrono::milliseconds(1)), nullptr);

    const PodResources second{{held(kGpu1)}, {}};
    // An answer ends the outage however long it lasted, and the new rows replace the old ones.
    EXPECT_EQ(hold.answered(kept + std::chrono::hours(1), second), Change::Back);
    EXPECT_EQ(*hold.current(kept + std::chrono::hours(2)), second); // answering: no age
}

TEST(AllocationExposition, FamiliesOfHoldersAndAllocatable) {
    std::string out;
    // With no holders and nothing allocatable not even HELP and TYPE are written, so the string is
    // still empty for the next call.
    appendAllocationFamilies(out, MetricsFormat::Text, {}, {});
    EXPECT_EQ(out, "");
    const std::vector<GpuAllocation> holders = {owned(0, kGpu0),
                                                {std::nullopt, "", kSlice, "n\"s", "p", "c"}};
    const std::vector<GpuAllocation> free = {{1U, kGpu1, "", "", "", ""}};
    // An unknown GPU keeps its gpu and uuid labels with empty values, whereas mig_uuid is left out
    // when empty. Allocatable devices get no holder labels at all.
    appendAllocationFamilies(out, MetricsFormat::OpenMetrics, holders, free);
    EXPECT_EQ(out, "# HELP korvane_gpu_allocation_info A GPU or MIG slice that a container "
                   "holds, as the kubelet's pod-resources API says; always 1.\n"
                   "# TYPE korvane_gpu_allocation_info gauge\n"
                   "korvane_gpu_allocation_info{gpu=\"0\",uuid=\"" +
                       kGpu0 +
                       "\",namespace=\"ns\",pod=\"pod\",container=\"c\"} 1\n"
                       "korvane_gpu_allocation_info{gpu=\"\",uuid=\"\",mig_uuid=\"" +
                       kSlice +
                       "\",namespace=\"n\\\"s\",pod=\"p\",container=\"c\"} 1\n"
                       "# HELP korvane_gpu_allocatable_info A GPU or MIG slice that the "
                       "kubelet can allocate to containers; always 1.\n"
                       "# TYPE korvane_gpu_allocatable_info gauge\n"
                       "korvane_gpu_allocatable_info{gpu=\"1\",uuid=\"" +
                       kGpu1 + "\"} 1\n");
}

} // namespace
