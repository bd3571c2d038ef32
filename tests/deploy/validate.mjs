// Validates Kubernetes objects against the schemas of the Kubernetes API,
// KEDA and the Prometheus operator, without a cluster.
//
//   kubectl kustomize deploy/kubernetes | node tests/deploy/validate.mjs
//
// Reads a YAML stream on stdin, prints "ok <apiVersion> <kind> <name>" per
// valid object and exits 1 if any object is invalid or of a kind none of
// the schema packages knows (a kind without a schema must not pass).
import { parseAllDocuments } from "yaml";

// Where the model classes of each API group live, by package.
const PACKAGES = [
  "kubernetes-models",
  "@kubernetes-models/keda",
  "@kubernetes-models/prometheus-operator",
];

async function modelClass(apiVersion, kind) {
  // The core group's version ("v1") is its own subpath.
  for (const pkg of PACKAGES) {
    let module;
    try {
      module = await import(`${pkg}/${apiVersion}`);
    } catch (e) {
      if (e.code === "ERR_PACKAGE_PATH_NOT_EXPORTED" || e.code === "ERR_MODULE_NOT_FOUND") {
        continue;
      }
      throw e;
    }
    const model = module[kind];
    if (typeof model === "function" && model.kind === kind && model.apiVersion === apiVersion) {
      return model;
    }
  }
  return null;
}

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const docs = parseAllDocuments(Buffer.concat(chunks).toString("utf8"));
  let failures = 0;
  let objects = 0;
  for (const doc of docs) {
    if (doc.errors.length > 0) {
      console.log(`invalid YAML: ${doc.errors.map((e) => e.message).join("; ")}`);
      failures++;
      continue;
    }
    const object = doc.toJS();
    if (object === null) continue;  // an empty document between separators
    objects++;
    const { apiVersion, kind } = object;
    const name = object.metadata?.name ?? "(no name)";
    const model = await modelClass(apiVersion, kind);
    if (!model) {
      console.log(`unknown kind: ${apiVersion} ${kind} ${name}`);
      failures++;
      continue;
    }
    try {
      new model(object).validate();
      console.log(`ok ${apiVersion} ${kind} ${name}`);
    } catch (e) {
      console.log(`invalid: ${apiVersion} ${kind} ${name}: ${e.message}`);
      failures++;
    }
  }
  if (objects === 0) {
    console.log("no objects");
    failures++;
  }
  process.exitCode = failures > 0 ? 1 : 0;
}

await main();
