// korvane-metrics-podres SOCKET DEADLINE_MS: asks the kubelet's
// pod-resources API on the unix socket SOCKET, once for every line read on
// standard input, and writes the answer on standard output in the form of
// allocations.h (parseHelperAnswer). korvane-metrics starts it with
// --kubernetes.pod-resources, so that only such a run maps gRPC; it ends at
// the end of its input (the exporter gone, or done with it).
#include "allocations.h"
#include "pod_resources.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// The kubelet restarts in seconds: try again soon, not after gRPC's
// default backoff of up to two minutes.
constexpr int kReconnectMilliseconds = 1000;
// A large node's answer is large; gRPC's 4 MiB is too small a cap.
constexpr int kLargestAnswer = 256 * 1024 * 1024;

std::shared_ptr<grpc::Channel> channelTo(const std::string& socket) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectMilliseconds);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kReconnectMilliseconds);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectMilliseconds);
    args.SetMaxReceiveMessageSize(kLargestAnswer);
    return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
}

void fail(std::string& out, const grpc::Status& status) {
    out += "error\t" + std::to_string(static_cast<int>(status.error_code())) + "\t" +
           encodeHelperField(status.error_message()) + "\n";
}

void field(std::string& out, const std::string& text) {
    out += '\t';
    out += encodeHelperField(text);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: korvane-metrics-podres SOCKET DEADLINE_MS\n", stderr);
        return 2;
    }
    // Gone with the exporter, whatever it is doing.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string socket = argv[1];
    const std::chrono::milliseconds deadline{std::stol(argv[2])};
    const auto stub = v1::PodResourcesLister::NewStub(channelTo(socket));
    bool allocatableServed = true; // until the kubelet says it is not
    std::string request;
    while (std::getline(std::cin, request)) {
        std::string out;
        const auto by = std::chrono::system_clock::now() + deadline;
        grpc::ClientContext context;
        context.set_deadline(by);
        v1::ListPodResourcesResponse list;
        const grpc::Status listed = stub->List(&context, v1::ListPodResourcesRequest(), &list);
        if (!listed.ok()) {
            fail(out, listed);
        } else {
            for (const v1::PodResources& pod : list.pod_resources()) {
                for (const v1::ContainerResources& container : pod.containers()) {
                    for (const v1::ContainerDevices& devices : container.devices()) {
                        for (const std::string& id : devices.device_ids()) {
                            out += "held";
                            field(out, pod.namespace_());
                            field(out, pod.name());
                            field(out, container.name());
                            field(out, devices.resource_name());
                            field(out, id);
                            out += '\n';
                        }
                    }
                }
            }
            if (allocatableServed) {
                grpc::ClientContext again;
                again.set_deadline(by);
                v1::AllocatableResourcesResponse allocatable;
                const grpc::Status got = stub->GetAllocatableResources(
                    &again, v1::AllocatableResourcesRequest(), &allocatable);
                // An older kubelet, or the call's gate off: List alone.
                allocatableServed = got.error_code() != grpc::StatusCode::UNIMPLEMENTED;
                for (const v1::ContainerDevices& devices : allocatable.devices()) {
                    for (const std::string& id : devices.device_ids()) {
                        out += "allocatable";
                        field(out, devices.resource_name());
                        field(out, id);
                        out += '\n';
                    }
                }
            }
            out += "ok\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        if (std::fflush(stdout) != 0) {
            return 1;
        }
    }
    return 0;
}
