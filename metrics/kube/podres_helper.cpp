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

void field(std::string& out, const std::string& text) {
    out += '\t';
    out += encodeHelperField(text);
}

void devices(std::string& out, const v1::ContainerDevices& d, const char* kind) {
    for (const std::string& id : d.device_ids()) {
        out += kind;
        field(out, d.resource_name());
        field(out, id);
        out += '\n';
    }
}

class Asker {
  public:
    Asker(const std::string& socket, std::chrono::milliseconds deadline)
        : stub_(v1::PodResourcesLister::NewStub(channelTo(socket))), deadline_(deadline) {}

    // One answer in the helper's lines.
    std::string answer() {
        const auto by = std::chrono::system_clock::now() + deadline_;
        grpc::ClientContext context;
        context.set_deadline(by);
        v1::ListPodResourcesResponse list;
        const grpc::Status listed = stub_->List(&context, v1::ListPodResourcesRequest(), &list);
        if (!listed.ok()) {
            return "error\t" + std::to_string(static_cast<int>(listed.error_code())) + "\t" +
                   encodeHelperField(listed.error_message()) + "\n";
        }
        std::string out;
        for (const v1::PodResources& pod : list.pod_resources()) {
            for (const v1::ContainerResources& container : pod.containers()) {
                for (const v1::ContainerDevices& d : container.devices()) {
                    std::string owner;
                    field(owner, pod.namespace_());
                    field(owner, pod.name());
                    field(owner, container.name());
                    devices(out, d, ("held" + owner).c_str());
                }
            }
        }
        if (allocatableServed_) {
            grpc::ClientContext again;
            again.set_deadline(by);
            v1::AllocatableResourcesResponse allocatable;
            const grpc::Status got = stub_->GetAllocatableResources(
                &again, v1::AllocatableResourcesRequest(), &allocatable);
            // An older kubelet, or the call's gate off: List alone.
            allocatableServed_ = got.error_code() != grpc::StatusCode::UNIMPLEMENTED;
            for (const v1::ContainerDevices& d : allocatable.devices()) {
                devices(out, d, "allocatable");
            }
        }
        return out + "ok\n";
    }

  private:
    std::unique_ptr<v1::PodResourcesLister::Stub> stub_;
    std::chrono::milliseconds deadline_;
    bool allocatableServed_ = true; // until the kubelet says it is not
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fputs("usage: korvane-metrics-podres SOCKET DEADLINE_MS\n", stderr);
        return 2;
    }
    // Gone with the exporter, whatever it is doing.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    Asker asker(argv[1], std::chrono::milliseconds{std::stol(argv[2])});
    std::string request;
    while (std::getline(std::cin, request)) {
        const std::string out = asker.answer();
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
            std::fflush(stdout) != 0) {
            return 1;
        }
    }
    return 0;
}
