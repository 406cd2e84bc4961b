#!/usr/bin/python3
"""Checks of the deployment files that need no container engine, cluster or systemd.

    /usr/bin/python3 tests/deploy/test_manifests.py [-v]

The Kubernetes manifests must probe /health, stop gracefully, run as non-root on a read-only root
file system with resources set, and mount the configuration and the credentials where the
configuration expects them. The Dockerfile may only use files that exist in the repository and
must build the way the tests do. The systemd unit must carry its key settings. The example
configurations must name exactly the keys the service reads.
"""

import fnmatch
import json
import os
import re
import shlex
import shutil
import subprocess
import unittest

import yaml

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KUBERNETES = os.path.join(REPO, "deploy", "kubernetes")
WORKLOAD_IDENTITY = os.path.join(REPO, "deploy", "kubernetes-workload-identity")
DOCKERFILE = os.path.join(REPO, "deploy", "docker", "Dockerfile")
UNIT = os.path.join(REPO, "deploy", "systemd", "dicomweb-relay.service")
EXAMPLE_CONFIG = os.path.join(REPO, "config", "config.example.yaml")
VIEWER_CONFIG = os.path.join(REPO, "deploy", "viewer", "app-config.js")
SHUTDOWN_SECONDS = 10  # the service's graceful-shutdown deadline when the configuration has none


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def service_keys():
    """The configuration keys the service decodes, and its section names."""
    source = read(os.path.join(REPO, "src", "config", "config.cpp"))
    keys = set(re.findall(r'd\.(?:Int|Text|TextList|TextListMap|Bool)\("([a-z0-9_.]+)"', source))
    sections = set(re.findall(r'd\.Section\("([a-z0-9_]+)"\)', source))
    assert keys and sections, "no keys found in src/config/config.cpp"
    return keys, sections


def mapping_keys():
    """The keys whose value is itself a mapping of names the configuration chooses."""
    source = read(os.path.join(REPO, "src", "config", "config.cpp"))
    return set(re.findall(r'd\.TextListMap\("([a-z0-9_.]+)"', source))


def flatten(document, prefix=""):
    """Dotted keys of a configuration document, lower case (keys match without regard to case).
    A key holding a mapping of chosen names (auth.required_claims) is one key."""
    out = set()
    for key, value in (document or {}).items():
        name = prefix + str(key).lower()
        if isinstance(value, dict) and name not in mapping_keys():
            out |= flatten(value, name + ".")
        else:
            out.add(name)
    return out


def lookup(document, dotted):
    node = document
    for part in dotted.split("."):
        node = {str(k).lower(): v for k, v in node.items()}[part]
    return node


def env_name(key):
    return key.upper().replace(".", "_")


_UNITS = {"": 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
          "Ki": 2 ** 10, "Mi": 2 ** 20, "Gi": 2 ** 30, "Ti": 2 ** 40}


def quantity(text):
    match = re.fullmatch(r"([0-9.]+)([a-zA-Z]*)", str(text))
    if not match or match.group(2) not in _UNITS:
        raise ValueError("not a quantity: %r" % text)
    return float(match.group(1)) * _UNITS[match.group(2)]


def seconds(text):
    """A systemd time span ("20s", "1min 30s", "20") in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600, "ms": 0.001}
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)\s*([a-z]*)", text):
        total += float(number) * units[unit]
    return total


class KubernetesManifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = {}
        cls.files = sorted(f for f in os.listdir(KUBERNETES) if f.endswith(".yaml"))
        for name in cls.files:
            for doc in yaml.safe_load_all(read(os.path.join(KUBERNETES, name))):
                if doc and "kind" in doc:
                    cls.docs.setdefault(doc["kind"], []).append(doc)
        cls.deployment = cls.one("Deployment")
        cls.pod = cls.deployment["spec"]["template"]["spec"]
        cls.container = cls.pod["containers"][0]
        cls.configmap = cls.one("ConfigMap")
        cls.secret = cls.one("Secret")
        cls.config = yaml.safe_load(cls.configmap["data"]["config.yaml"])

    @classmethod
    def one(cls, kind):
        docs = cls.docs.get(kind, [])
        assert len(docs) == 1, "expected one %s in deploy/kubernetes, found %d" % (kind, len(docs))
        return docs[0]

    def container_port(self, port):
        """The containerPort a probe or Service port refers to (by name or number)."""
        for p in self.container["ports"]:
            if port in (p.get("name"), p["containerPort"]):
                return p["containerPort"]
        self.fail("port %r is not a port of the container" % (port,))

    def volume(self, mount_path):
        mounts = [m for m in self.container["volumeMounts"] if m["mountPath"] == mount_path]
        self.assertEqual(len(mounts), 1, "one volume mounted at %s" % mount_path)
        self.assertTrue(mounts[0].get("readOnly"), "%s is mounted read-only" % mount_path)
        volumes = [v for v in self.pod["volumes"] if v["name"] == mounts[0]["name"]]
        self.assertEqual(len(volumes), 1)
        return volumes[0]

    def test_kustomization_lists_every_manifest_but_the_secret_example(self):
        kustomization = yaml.safe_load(read(os.path.join(KUBERNETES, "kustomization.yaml")))
        listed = kustomization["resources"]
        for name in listed:
            self.assertTrue(os.path.isfile(os.path.join(KUBERNETES, name)), name)
        expected = [f for f in self.files if f not in ("kustomization.yaml", "secret.example.yaml")]
        self.assertEqual(sorted(listed), expected)

    def test_probes_ask_for_health_and_readiness_on_the_service_port(self):
        port = lookup(self.config, "server.port")
        for probe, path in (("livenessProbe", "/health"), ("readinessProbe", "/ready")):
            get = self.container[probe]["httpGet"]
            self.assertEqual(get["path"], path, probe)
            self.assertEqual(self.container_port(get["port"]), port, probe)

    def test_scrape_annotations_name_the_metrics_port_of_the_configuration(self):
        port = lookup(self.config, "server.metrics_port")
        self.assertTrue(port)
        annotations = self.deployment["spec"]["template"]["metadata"]["annotations"]
        self.assertEqual(annotations["prometheus.io/scrape"], "true")
        self.assertEqual(annotations["prometheus.io/path"], "/metrics")
        self.assertEqual(int(annotations["prometheus.io/port"]), port)
        self.assertEqual(self.container_port(port), port)
        self.assertNotEqual(port, lookup(self.config, "server.port"))

    def test_grace_period_outlasts_the_graceful_shutdown(self):
        grace = self.pod["terminationGracePeriodSeconds"]
        pre_stop = self.container.get("lifecycle", {}).get("preStop", {}).get("exec", {})
        command = pre_stop.get("command", [])
        delay = float(command[-1]) if command and command[0].endswith("sleep") else 0
        shutdown = lookup(self.config, "server.shutdown_timeout_seconds") or SHUTDOWN_SECONDS
        self.assertGreater(grace, shutdown + delay)

    def test_runs_as_non_root_on_a_read_only_root(self):
        pod_ctx = self.pod.get("securityContext", {})
        ctx = self.container.get("securityContext", {})
        self.assertTrue(ctx.get("runAsNonRoot", pod_ctx.get("runAsNonRoot")))
        self.assertNotEqual(ctx.get("runAsUser", pod_ctx.get("runAsUser")), 0)
        self.assertIs(ctx.get("readOnlyRootFilesystem"), True)
        self.assertIs(ctx.get("allowPrivilegeEscalation"), False)
        self.assertIn("ALL", ctx.get("capabilities", {}).get("drop", []))

    def test_resources_have_requests_within_limits(self):
        resources = self.container["resources"]
        for name in ("cpu", "memory"):
            request = quantity(resources["requests"][name])
            limit = quantity(resources["limits"][name])
            self.assertLessEqual(request, limit, name)

    def test_configuration_comes_from_the_configmap_in_the_working_directory(self):
        self.assertEqual(self.container["workingDir"], "/app")
        volume = self.volume("/app/config")
        self.assertEqual(volume["configMap"]["name"], self.configmap["metadata"]["name"])
        paths = {i["key"]: i["path"] for i in volume["configMap"].get("items", [])}
        self.assertEqual(paths.get("config.yaml", "config.yaml"), "config.yaml")

    def test_credentials_come_from_the_secret_where_the_configuration_looks(self):
        credentials_path = lookup(self.config, "google.credentials_path")
        mount_dir, file_name = os.path.split(credentials_path)
        volume = self.volume(mount_dir)
        self.assertEqual(volume["secret"]["secretName"], self.secret["metadata"]["name"])
        items = {i["path"]: i["key"] for i in volume["secret"].get("items", [])}
        key = items.get(file_name, file_name)
        stored = dict(self.secret.get("stringData", {}), **self.secret.get("data", {}))
        self.assertIn(key, stored)
        example = json.loads(self.secret["stringData"][key])
        self.assertIn(example["type"], ("service_account", "external_account"))

    def test_environment_overrides_name_keys_present_in_the_configuration(self):
        # An override of a key the file lacks is ignored by the service without a word.
        present = {env_name(k) for k in flatten(self.config)}
        for var in self.container.get("env", []):
            self.assertIn(var["name"], present, "%s overrides nothing" % var["name"])

    def test_service_selects_the_pods_and_reaches_the_container_port(self):
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        service = self.one("Service")
        self.assertLessEqual(service["spec"]["selector"].items(), labels.items())
        for port in service["spec"]["ports"]:
            self.assertEqual(self.container_port(port["targetPort"]),
                             lookup(self.config, "server.port"))
        self.assertIn(service["spec"].get("sessionAffinity", "None"), ("None",))
        self.assertLessEqual(self.deployment["spec"]["selector"]["matchLabels"].items(),
                             labels.items())
        pdb = self.one("PodDisruptionBudget")
        self.assertLessEqual(pdb["spec"]["selector"]["matchLabels"].items(), labels.items())

    def test_autoscaler_scales_the_deployment_on_cpu(self):
        hpa = self.one("HorizontalPodAutoscaler")
        self.assertEqual(hpa["apiVersion"], "autoscaling/v2")
        target = hpa["spec"]["scaleTargetRef"]
        self.assertEqual((target["kind"], target["name"]),
                         ("Deployment", self.deployment["metadata"]["name"]))
        self.assertLessEqual(1, hpa["spec"]["minReplicas"])
        self.assertLessEqual(hpa["spec"]["minReplicas"], hpa["spec"]["maxReplicas"])
        for metric in hpa["spec"]["metrics"]:
            if metric["type"] == "Resource":
                # Utilisation is measured against the request.
                self.assertIn(metric["resource"]["name"], self.container["resources"]["requests"])


class WorkloadIdentityOverlay(unittest.TestCase):
    """deploy/kubernetes-workload-identity: the base without the key Secret, on the metadata
    server's identity."""

    @classmethod
    def setUpClass(cls):
        cls.kustomization = yaml.safe_load(read(os.path.join(WORKLOAD_IDENTITY,
                                                             "kustomization.yaml")))
        cls.base = KubernetesManifests
        cls.base.setUpClass()
        cls.patch = yaml.safe_load(read(os.path.join(WORKLOAD_IDENTITY, "deployment-patch.yaml")))
        cls.account = yaml.safe_load(read(os.path.join(WORKLOAD_IDENTITY, "serviceaccount.yaml")))

    def test_builds_on_the_base_with_the_service_account_and_the_patch(self):
        self.assertEqual(self.kustomization["resources"], ["../kubernetes", "serviceaccount.yaml"])
        self.assertEqual([p["path"] for p in self.kustomization["patches"]],
                         ["deployment-patch.yaml"])

    def test_service_account_names_a_google_service_account(self):
        self.assertEqual(self.account["kind"], "ServiceAccount")
        email = self.account["metadata"]["annotations"]["iam.gke.io/gcp-service-account"]
        self.assertRegex(email, r"^[a-z][a-z0-9-]*@[a-z0-9-]+\.iam\.gserviceaccount\.com$")

    def test_patch_runs_the_base_deployment_as_that_account_from_the_metadata_server(self):
        self.assertEqual(self.patch["metadata"]["name"], self.base.deployment["metadata"]["name"])
        pod = self.patch["spec"]["template"]["spec"]
        self.assertEqual(pod["serviceAccountName"], self.account["metadata"]["name"])
        container = pod["containers"][0]
        self.assertEqual(container["name"], self.base.container["name"])
        env = {v["name"]: v["value"] for v in container["env"]}
        self.assertEqual(env, {"GOOGLE_CREDENTIALS_SOURCE": "metadata"})
        # The variable counts only because the base configuration has the key.
        self.assertIn("google.credentials_source", flatten(self.base.config))
        self.assertEqual(lookup(self.base.config, "google.credentials_source"), "file")

    def test_patch_removes_exactly_the_credentials_volume(self):
        pod = self.patch["spec"]["template"]["spec"]
        secrets_dir = os.path.dirname(lookup(self.base.config, "google.credentials_path"))
        mounts = pod["containers"][0]["volumeMounts"]
        self.assertEqual(mounts, [{"mountPath": secrets_dir, "$patch": "delete"}])
        base_mount = [m for m in self.base.container["volumeMounts"]
                      if m["mountPath"] == secrets_dir][0]
        self.assertEqual(pod["volumes"], [{"name": base_mount["name"], "$patch": "delete"}])

    def test_rendered_overlay_has_no_secret_and_keeps_the_configuration(self):
        kubectl = shutil.which("kubectl")
        if not kubectl:
            self.skipTest("kubectl is not installed")
        rendered = subprocess.run([kubectl, "kustomize", WORKLOAD_IDENTITY], check=True,
                                  capture_output=True, text=True).stdout
        docs = {}
        for doc in yaml.safe_load_all(rendered):
            docs.setdefault(doc["kind"], []).append(doc)
        self.assertNotIn("Secret", docs)
        self.assertEqual(len(docs["ServiceAccount"]), 1)
        pod = docs["Deployment"][0]["spec"]["template"]["spec"]
        self.assertEqual(pod["serviceAccountName"], "dicomweb-relay")
        self.assertEqual([v for v in pod["volumes"] if "secret" in v], [])
        container = pod["containers"][0]
        self.assertEqual([m["mountPath"] for m in container["volumeMounts"]], ["/app/config"])
        env = {v["name"]: v["value"] for v in container["env"]}
        self.assertEqual(env.get("GOOGLE_CREDENTIALS_SOURCE"), "metadata")
        self.assertEqual(env.get("LOG_LEVEL"), "info")


class ExampleConfigurations(unittest.TestCase):
    def test_examples_name_exactly_the_keys_the_service_reads(self):
        keys, sections = service_keys()
        configmap = [d for d in yaml.safe_load_all(read(os.path.join(KUBERNETES,
                                                                     "configmap.yaml")))][0]
        examples = {
            "config/config.example.yaml": yaml.safe_load(read(EXAMPLE_CONFIG)),
            "deploy/kubernetes/configmap.yaml": yaml.safe_load(configmap["data"]["config.yaml"]),
        }
        for name, document in examples.items():
            self.assertEqual(flatten(document), keys, name)
            self.assertLessEqual(set(document), sections | keys, name)

    def test_every_key_of_the_example_names_its_variable(self):
        keys, _ = service_keys()
        text = read(EXAMPLE_CONFIG)
        for key in keys:
            self.assertRegex(text, r"#.*\b%s\b" % env_name(key), key)

    def test_viewer_configuration_points_every_root_at_the_service(self):
        # app-config.js is a script; its settings are written one per line as `name: 'value',`.
        roots = re.findall(r"^\s*\w+Root\s*:\s*'([^']*)'", read(VIEWER_CONFIG), re.MULTILINE)
        self.assertTrue(roots)
        for root in roots:
            self.assertRegex(root, r"^https://[^/]+/dicomWeb$")


def dockerfile_instructions():
    """(instruction, argument text) per logical line, continuations joined."""
    out, pending = [], ""
    for line in read(DOCKERFILE).splitlines():
        stripped = line.strip()
        if not pending and (not stripped or stripped.startswith("#")):
            continue
        if stripped.startswith("#"):
            continue
        if stripped.endswith("\\"):
            pending += stripped[:-1] + " "
            continue
        text = pending + stripped
        pending = ""
        instruction, _, argument = text.partition(" ")
        out.append((instruction.upper(), argument.strip()))
    return out


def ignored_by_docker(path, patterns):
    parts = path.split("/")
    for pattern in patterns:
        bare = pattern.lstrip("/")
        if pattern.startswith("**/"):
            if any(fnmatch.fnmatch(p, bare[3:]) for p in parts):
                return True
        elif any(fnmatch.fnmatch("/".join(parts[:i]), bare) for i in range(1, len(parts) + 1)):
            return True
    return False


class Dockerfile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.instructions = dockerfile_instructions()
        ignore = DOCKERFILE + ".dockerignore"
        cls.ignore = [line.strip() for line in read(ignore).splitlines()
                      if line.strip() and not line.startswith("#")] if os.path.exists(ignore) else []

    def stages(self):
        """Instructions grouped by stage, each stage starting with its FROM."""
        stages = []
        for instruction, argument in self.instructions:
            if instruction == "FROM":
                stages.append([])
            stages[-1].append((instruction, argument))
        return stages

    def test_every_stage_is_debian_12(self):
        froms = [a.split()[0] for i, a in self.instructions if i == "FROM"]
        self.assertGreaterEqual(len(froms), 2, "a build stage and a run stage")
        for image in froms:
            self.assertEqual(image, "debian:12")

    def test_copies_only_paths_that_exist_and_are_in_the_context(self):
        copied = []
        for instruction, argument in self.instructions:
            if instruction not in ("COPY", "ADD"):
                continue
            words = shlex.split(argument)
            if any(w.startswith("--from") for w in words):
                continue
            sources = [w for w in words if not w.startswith("--")][:-1]
            for source in sources:
                path = os.path.normpath(source)
                copied.append(path)
                self.assertTrue(os.path.exists(os.path.join(REPO, path)), source)
                self.assertFalse(ignored_by_docker(path, self.ignore),
                                 "%s is left out of the build context" % source)
        self.assertTrue(copied)

    def test_runs_only_scripts_of_the_repository_that_were_copied_first(self):
        copied = []
        for instruction, argument in self.instructions:
            if instruction in ("COPY", "ADD") and "--from" not in argument:
                copied += [os.path.normpath(w) for w in shlex.split(argument)[:-1]]
            if instruction != "RUN":
                continue
            for script in re.findall(r"(?<![\w/])((?:scripts|tests|deploy)/[\w./-]+)", argument):
                self.assertTrue(os.path.isfile(os.path.join(REPO, script)), script)
                self.assertTrue(any(script == c or script.startswith(c + "/") for c in copied),
                                "%s is run before it is copied" % script)

    def test_builds_like_the_tests(self):
        runs = " ".join(a for i, a in self.instructions if i == "RUN")
        self.assertIn("bash scripts/install-deps.sh --build-only", runs)
        # The release build of scripts/test.sh.
        self.assertRegex(read(os.path.join(REPO, "scripts", "test.sh")),
                         r"run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo")
        for part in ("cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "cmake --build build/release --target dicomweb-relay",
                     "cmake --install build/release --prefix"):
            self.assertIn(part, runs)

    def test_run_stage_takes_what_the_install_rules_put_under_the_prefix(self):
        runs = " ".join(a for i, a in self.instructions if i == "RUN")
        prefix = re.search(r"cmake --install build/release --prefix (\S+)", runs).group(1)
        cmake = read(os.path.join(REPO, "CMakeLists.txt"))
        installed = {"bin/dicomweb-relay": "install(TARGETS dicomweb-relay",
                     "share/dicomweb-relay": "${CMAKE_INSTALL_DATADIR}/dicomweb-relay"}
        taken = []
        for instruction, argument in self.stages()[-1]:
            if instruction == "COPY" and "--from" in argument:
                source = [w for w in shlex.split(argument) if not w.startswith("--")][0]
                self.assertTrue(source.startswith(prefix + "/"), source)
                relative = source[len(prefix) + 1:]
                self.assertIn(relative, installed)
                self.assertIn(installed[relative], cmake)
                taken.append(relative)
        self.assertIn("bin/dicomweb-relay", taken)

    def test_run_stage_is_non_root_exposes_8080_and_checks_health(self):
        final = dict(self.stages()[-1])
        user = final.get("USER", "root").split(":")[0]
        self.assertNotIn(user, ("", "root", "0"))
        self.assertIn("8080", final.get("EXPOSE", "").split())
        self.assertRegex(final.get("HEALTHCHECK", ""), r"CMD .*127\.0\.0\.1:8080/health")
        self.assertEqual(final.get("WORKDIR"), "/app")


def unit_settings():
    """{section: {key: [values]}} of the systemd unit."""
    sections, current = {}, None
    for line in read(UNIT).splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        self.unit = unit_settings()
        self.service = {k: v[-1] for k, v in self.unit["Service"].items()}

    def test_key_settings(self):
        s = self.service
        self.assertTrue(s["ExecStart"].endswith("/bin/dicomweb-relay"))
        self.assertEqual(s["WorkingDirectory"], "/etc/dicomweb-relay")
        self.assertTrue(s.get("DynamicUser") == "yes" or s.get("User", "root") not in ("root", "0"))
        for key, value in (("ProtectSystem", "strict"), ("NoNewPrivileges", "yes"),
                           ("PrivateTmp", "yes"), ("Restart", "on-failure"),
                           ("KillSignal", "SIGTERM")):
            self.assertEqual(s.get(key), value, key)
        shutdown = lookup(yaml.safe_load(read(EXAMPLE_CONFIG)), "server.shutdown_timeout_seconds")
        self.assertGreater(seconds(s["TimeoutStopSec"]), shutdown or SHUTDOWN_SECONDS)
        self.assertIn("multi-user.target", self.unit["Install"]["WantedBy"])

    def test_the_loaded_credential_is_the_one_the_service_is_pointed_at(self):
        name, _, source = self.service["LoadCredential"].partition(":")
        self.assertTrue(source.startswith("/"), "the key file's path on the host")
        self.assertIn("GOOGLE_CREDENTIALS_PATH=%%d/%s" % name, self.unit["Service"]["Environment"])
        # The override applies only because the example configuration has the key.
        self.assertIn("google.credentials_path", flatten(yaml.safe_load(read(EXAMPLE_CONFIG))))

    def test_installed_by_cmake(self):
        # Installs the build ctest runs in into a scratch prefix: the unit must name the binary
        # under that prefix, beside the example configuration.
        build = os.environ.get("RELAY_BUILD_DIR")
        if not build:
            self.skipTest("RELAY_BUILD_DIR names no build (ctest sets it)")
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            unit = read(os.path.join(prefix, "lib/systemd/system/dicomweb-relay.service"))
            binary = os.path.join(prefix, "bin", "dicomweb-relay")
            self.assertIn("ExecStart=%s\n" % binary, unit)
            self.assertTrue(os.access(binary, os.X_OK))
            self.assertTrue(os.path.isfile(
                os.path.join(prefix, "share/dicomweb-relay/config.example.yaml")))

if __name__ == "__main__":
    unittest.main()
