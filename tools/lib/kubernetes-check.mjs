// node kubernetes-check.mjs DIR OUT: validates every manifest of DIR (each
// document of each *.yaml but kustomization.yaml) against Kubernetes' own
// schemas (kubernetes-models) and the Prometheus operator's
// (@kubernetes-models/prometheus-operator), checks that kustomization.yaml
// lists files that exist, and writes into OUT what the image test runs:
// daemonset.args (the container's arguments, one a line) and
// web-config.yml (the example Secret's web configuration). Exits 1 with
// the reasons when anything fails.
import fs from "node:fs";
import path from "node:path";
import { parseAllDocuments } from "yaml";

const [dir, out] = process.argv.slice(2);
const failures = [];
let args = null;
let webConfig = null;

async function model(apiVersion, kind) {
    const group = apiVersion.includes("/") ? apiVersion : `${apiVersion}`;
    const base = apiVersion.startsWith("monitoring.coreos.com/")
        ? "@kubernetes-models/prometheus-operator"
        : "kubernetes-models";
    const module = await import(`${base}/${group}/${kind}`);
    return module[kind];
}

for (const name of fs.readdirSync(dir).filter((f) => f.endsWith(".yaml")).sort()) {
    const text = fs.readFileSync(path.join(dir, name), "utf8");
    if (name === "kustomization.yaml") {
        for (const resource of parseAllDocuments(text)[0].toJS().resources) {
            if (!fs.existsSync(path.join(dir, resource))) {
                failures.push(`${name}: ${resource} does not exist`);
            }
        }
        continue;
    }
    for (const doc of parseAllDocuments(text)) {
        if (doc.errors.length > 0) {
            failures.push(`${name}: ${doc.errors.map((e) => e.message).join("; ")}`);
            continue;
        }
        const object = doc.toJS();
        const label = `${name}: ${object.kind} ${object.metadata?.name}`;
        try {
            const Model = await model(object.apiVersion, object.kind);
            new Model(object).validate();
        } catch (error) {
            failures.push(`${label}: ${error.message}`);
            continue;
        }
        if (object.kind === "DaemonSet") {
            args = object.spec.template.spec.containers[0].args;
        }
        if (object.kind === "Secret" && object.stringData?.["web-config.yml"]) {
            webConfig = object.stringData["web-config.yml"];
        }
        console.log(`== kubernetes: ${label}: valid`);
    }
}
if (args === null) {
    failures.push("no DaemonSet");
} else {
    fs.writeFileSync(path.join(out, "daemonset.args"), args.join("\n") + "\n");
}
if (webConfig !== null) {
    fs.writeFileSync(path.join(out, "web-config.yml"), webConfig);
}
if (failures.length > 0) {
    console.error(failures.join("\n"));
    process.exit(1);
}
