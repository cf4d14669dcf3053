#!/usr/bin/env python3
"""A kubelet's pod-resources API for the tests: a gRPC server on a unix
socket (Debian's python3-grpcio), answering List and GetAllocatableResources
from a JSON file read at every call, so that a test changes the answer by
rewriting the file:

  {"mode": "ok" | "hang" | "garbage" | "unavailable",
   "pods": [{"namespace": N, "name": P,
             "containers": [{"name": C, "devices": [{"resource": R, "ids": [ID, ...]}]}]}],
   "allocatable": [{"resource": R, "ids": [ID, ...]}],
   "allocatable_served": true}

"hang" holds the call until the client gives up (30 s at most); "garbage"
answers bytes that are no message. Usage: fake_kubelet.py PROTO SOCKET STATE;
it prints "ready" once it listens and serves until SIGTERM.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc

proto, socket_path, state_path = sys.argv[1:4]

# The messages from the exporter's own declaration of them.
generated = tempfile.mkdtemp(prefix="fake-kubelet-")
subprocess.run(["protoc", f"--proto_path={os.path.dirname(proto)}", f"--python_out={generated}",
                os.path.basename(proto)], check=True)
sys.path.insert(0, generated)
import pod_resources_pb2 as pb  # noqa: E402


def state():
    with open(state_path, encoding="utf-8") as f:
        return json.load(f)


def devices_of(entries):
    return [pb.ContainerDevices(resource_name=d["resource"], device_ids=d["ids"]) for d in entries]


def hold(context):
    until = time.monotonic() + 30
    while context.is_active() and time.monotonic() < until:
        time.sleep(0.05)


def answer(context, make):
    s = state()
    mode = s.get("mode", "ok")
    if mode == "hang":
        hold(context)
        context.abort(grpc.StatusCode.DEADLINE_EXCEEDED, "held")
    if mode == "garbage":
        return b"\x0a\xff\xff\xff\xff\x0f\x01"
    if mode == "unavailable":
        context.abort(grpc.StatusCode.UNAVAILABLE, "starting")
    return make(s, context).SerializeToString()


def list_pods(_request, context):
    def make(s, _context):
        reply = pb.ListPodResourcesResponse()
        for p in s.get("pods", []):
            pod = reply.pod_resources.add(name=p["name"], namespace=p["namespace"])
            for c in p.get("containers", []):
                pod.containers.add(name=c["name"], devices=devices_of(c.get("devices", [])))
        return reply
    return answer(context, make)


def allocatable(_request, context):
    def make(s, context):
        if not s.get("allocatable_served", True):
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "unknown method")
        return pb.AllocatableResourcesResponse(devices=devices_of(s.get("allocatable", [])))
    return answer(context, make)


def raw(handler):
    return grpc.unary_unary_rpc_method_handler(handler, request_deserializer=None,
                                               response_serializer=None)


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(
    "v1.PodResourcesLister", {"List": raw(list_pods), "GetAllocatableResources": raw(allocatable)})])
server.add_insecure_port("unix:" + socket_path)
server.start()
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
print("ready", flush=True)
done.wait()
server.stop(0)
