// node kubernetes-check.mjs OUT RULES NAME=FILE...: validates every document
// of each FILE (a rendered kustomization, or a file of manifests) against
// Kubernetes' own schemas (kubernetes-models) and the Prometheus operator's
// (@kubernetes-models/prometheus-operator), then what a rendering must hold
// to run on a cluster: one Namespace holding every object, a ServiceMonitor
// that finds the Service and a Service that finds the pods, a
// PrometheusRule whose groups are those of the rules file RULES, the account the
// pods name, every node path mounted read-only where --path.rootfs or the
// pod-resources flag reads it, the pod-resources folder rather than its
// socket, no capability, the probes, one image for every rendering, and
// what each overlay is for (the checks of `variants`). For each DaemonSet it
// writes into OUT what the image test runs: NAME.args (the container's
// arguments, one a line), NAME.mounts ("HOSTPATH MOUNTPATH" a line, every
// one read-only) and NAME.user ("UID:GID"); and OUT/web-config.yml, the
// example Secret's web configuration. Exits 1 with the reasons when anything
// fails.
import fs from "node:fs";
import path from "node:path";
import { parseAllDocuments } from "yaml";

// JSON with every object's keys in order: kustomize sorts them.
const canonical = (value) =>
    JSON.stringify(value, (key, v) =>
        v && typeof v === "object" && !Array.isArray(v)
            ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : 1)))
            : v,
    );

const [out, rulesFile, ...inputs] = process.argv.slice(2);
const rules = canonical(parseAllDocuments(fs.readFileSync(rulesFile, "utf8"))[0].toJS().groups);
const failures = [];
const images = new Set();
let webConfig = null;

async function model(apiVersion, kind) {
    const base = apiVersion.startsWith("monitoring.coreos.com/")
        ? "@kubernetes-models/prometheus-operator"
        : "kubernetes-models";
    const module = await import(`${base}/${apiVersion}/${kind}`);
    return module[kind];
}

const matches = (selector, labels) =>
    Object.entries(selector ?? {}).every(([key, value]) => labels?.[key] === value);

// The value of a --NAME=VALUE or --NAME VALUE argument.
function argument(args, name) {
    for (let i = 0; i < args.length; ++i) {
        if (args[i].startsWith(`${name}=`)) return args[i].slice(name.length + 1);
        if (args[i] === name) return args[i + 1];
    }
    return undefined;
}

const criticalClasses = ["system-node-critical", "system-cluster-critical"];

// What each overlay is for, beyond what every rendering holds.
const variants = {
    base(r, fail) {
        if (r.namespace !== "korvane") fail(`the namespace is ${r.namespace}, not korvane`);
        if (!matches({ "nvidia.com/gpu.present": "true" }, r.pod.nodeSelector)) {
            fail("no node selector for GPU feature discovery's label");
        }
        if (r.podResources !== undefined) fail("passes --kubernetes.pod-resources");
        if (r.pod.securityContext?.runAsNonRoot !== true) fail("not runAsNonRoot");
    },
    namespace(r, fail) {
        if (r.namespace === "korvane") fail("still in the base's namespace");
    },
    gke(r, fail) {
        if (r.pod.nodeSelector !== undefined) fail("keeps a node selector");
        const terms =
            r.pod.affinity?.nodeAffinity?.requiredDuringSchedulingIgnoredDuringExecution
                ?.nodeSelectorTerms ?? [];
        const exists = terms.some((t) =>
            (t.matchExpressions ?? []).some(
                (e) => e.key === "cloud.google.com/gke-accelerator" && e.operator === "Exists",
            ),
        );
        if (!exists) fail("no node affinity Exists on cloud.google.com/gke-accelerator");
        // GKE admits a critical priority class outside kube-system only in
        // a namespace with a quota scoped to it.
        if (criticalClasses.includes(r.pod.priorityClassName)) {
            const scoped = r.objects.some(
                (o) =>
                    o.kind === "ResourceQuota" &&
                    (o.spec?.scopeSelector?.matchExpressions ?? []).some(
                        (e) =>
                            e.scopeName === "PriorityClass" &&
                            e.operator === "In" &&
                            e.values?.includes(r.pod.priorityClassName),
                    ),
            );
            if (!scoped) fail(`${r.pod.priorityClassName} without a ResourceQuota scoped to it`);
        }
    },
    "pod-resources"(r, fail) {
        if (r.podResources === undefined) fail("no --kubernetes.pod-resources");
        if (r.pod.securityContext?.runAsUser !== 0) fail("not root, which the socket needs");
    },
};

// What every rendering holds; r: the rendering's objects and findings.
function checkRendering(name, r, fail) {
    const namespaces = r.objects.filter((o) => o.kind === "Namespace");
    if (namespaces.length !== 1) {
        fail(`${namespaces.length} Namespace objects`);
        return;
    }
    r.namespace = namespaces[0].metadata.name;
    for (const o of r.objects) {
        if (o.kind !== "Namespace" && o.metadata?.namespace !== r.namespace) {
            fail(`${o.kind} ${o.metadata?.name} in ${o.metadata?.namespace}, not ${r.namespace}`);
        }
    }
    const one = (kind) => {
        const found = r.objects.filter((o) => o.kind === kind);
        if (found.length !== 1) fail(`${found.length} ${kind} objects`);
        return found[0];
    };
    const daemonSet = one("DaemonSet");
    const service = one("Service");
    const monitor = one("ServiceMonitor");
    const rule = one("PrometheusRule");
    if (rule && canonical(rule.spec.groups) !== rules) {
        fail(`the PrometheusRule's groups are not those of ${rulesFile}`);
    }
    if (!daemonSet || !service || !monitor) return;
    r.pod = daemonSet.spec.template.spec;
    const podLabels = daemonSet.spec.template.metadata?.labels;
    if (!matches(daemonSet.spec.selector.matchLabels, podLabels)) {
        fail("the DaemonSet's selector does not match its pods");
    }
    if (!matches(service.spec.selector, podLabels)) fail("the Service selects none of the pods");
    // A pod without NVML is not ready, and must still be scraped.
    if (service.spec.publishNotReadyAddresses !== true) {
        fail("the Service leaves out the pods that are not ready");
    }
    if (!matches(monitor.spec.selector?.matchLabels, service.metadata.labels)) {
        fail("the ServiceMonitor does not select the Service");
    }
    const watched = monitor.spec.namespaceSelector;
    if (watched && !(watched.matchNames?.length === 1 && watched.matchNames[0] === r.namespace)) {
        fail(`the ServiceMonitor looks in ${JSON.stringify(watched)}, not ${r.namespace}`);
    }
    const account = r.pod.serviceAccountName;
    if (!r.objects.some((o) => o.kind === "ServiceAccount" && o.metadata.name === account)) {
        fail(`the pods' account ${account} is not among the objects`);
    }
    if (r.pod.automountServiceAccountToken !== false) fail("the account's token is mounted");

    const container = r.pod.containers[0];
    images.add(container.image);
    const args = container.args ?? [];
    const security = container.securityContext ?? {};
    if (!(security.capabilities?.drop ?? []).includes("ALL")) fail("capabilities not all dropped");
    if (security.readOnlyRootFilesystem !== true) fail("the root file system is writable");
    if (security.allowPrivilegeEscalation !== false) fail("privilege escalation allowed");
    if (security.privileged) fail("privileged");
    if (container.readinessProbe?.httpGet?.path !== "/-/ready") fail("readiness is not /-/ready");
    if (container.livenessProbe?.httpGet?.path !== "/-/healthy") fail("liveness is not /-/healthy");

    // Every node path read-only, where the program reads it: under
    // --path.rootfs at its node path, or at its own path for the socket.
    const rootfs = argument(args, "--path.rootfs") ?? "";
    r.podResources = argument(args, "--kubernetes.pod-resources");
    const volumes = new Map((r.pod.volumes ?? []).map((v) => [v.name, v]));
    const mounts = [];
    for (const mount of container.volumeMounts ?? []) {
        const host = volumes.get(mount.name)?.hostPath;
        if (!host) continue;
        if (mount.readOnly !== true) fail(`${host.path} mounted writable`);
        if (host.path === "/") fail("the node's whole root mounted");
        const socketFolder =
            host.type === "Directory" &&
            mount.mountPath === host.path &&
            r.podResources === `${host.path}/${path.basename(r.podResources ?? "")}`;
        if (socketFolder) {
            r.socketFolder = host.path;
        } else if (mount.mountPath !== `${rootfs}${host.path}`) {
            fail(`${host.path} at ${mount.mountPath}, not under --path.rootfs ${rootfs}`);
        }
        mounts.push(`${host.path} ${mount.mountPath}`);
    }
    if (r.podResources !== undefined && r.socketFolder === undefined) {
        fail(`--kubernetes.pod-resources ${r.podResources} is not in a mounted node folder`);
    }
    const check = variants[name];
    if (check) check(r, fail);

    const context = r.pod.securityContext ?? {};
    fs.writeFileSync(path.join(out, `${name}.args`), args.join("\n") + "\n");
    fs.writeFileSync(path.join(out, `${name}.mounts`), mounts.join("\n") + "\n");
    fs.writeFileSync(
        path.join(out, `${name}.user`),
        `${context.runAsUser ?? 0}:${context.runAsGroup ?? context.runAsUser ?? 0}\n`,
    );
}

for (const input of inputs) {
    const [name, file] = input.split("=");
    const objects = [];
    let valid = true;
    for (const doc of parseAllDocuments(fs.readFileSync(file, "utf8"))) {
        if (doc.errors.length > 0) {
            failures.push(`${name}: ${doc.errors.map((e) => e.message).join("; ")}`);
            valid = false;
            continue;
        }
        const object = doc.toJS();
        if (object === null) continue;
        const label = `${name}: ${object.kind} ${object.metadata?.name}`;
        try {
            const Model = await model(object.apiVersion, object.kind);
            new Model(object).validate();
        } catch (error) {
            failures.push(`${label}: ${error.message}`);
            valid = false;
            continue;
        }
        if (object.kind === "Secret" && object.stringData?.["web-config.yml"]) {
            webConfig = object.stringData["web-config.yml"];
        }
        objects.push(object);
    }
    if (objects.some((o) => o.kind === "DaemonSet")) {
        const before = failures.length;
        checkRendering(name, { objects }, (reason) => failures.push(`${name}: ${reason}`));
        valid = valid && failures.length === before;
    } else if (name in variants) {
        failures.push(`${name}: no DaemonSet`);
        valid = false;
    }
    if (valid) console.log(`== kubernetes: ${name}: ${objects.length} objects valid`);
}
if (images.size !== 1) failures.push(`the renderings name ${images.size} images: ${[...images]}`);
if (webConfig !== null) {
    fs.writeFileSync(path.join(out, "web-config.yml"), webConfig);
}
if (failures.length > 0) {
    console.error(failures.join("\n"));
    process.exit(1);
}
