#!/usr/bin/env python3
"""Figures of the whole update run, natively, against korvex-release serve on loopback (HTTPS).

    update_run_bench.py --bin-dir build/native/bin [--mib 100] [--rounds 3]

1. First install of a three-component release (shell, app, runtime; --mib MiB of archives in all)
   through `update --bootstrap`, against the same work done by curl, sha256sum, unzip and mv.
2. The no-op run (everything installed, nothing to apply; the application is started) against one
   bare request of the same API action by curl.
3. The install directory's size after a first install and after five updates of a 20 MiB
   application (--app-mib, --updates): old versions are removed, so about two versions stay.
Rounds alternate between the two sides; the best time of each is compared.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TLS = os.path.join(HERE, "..", "tests", "support", "tls")
sys.path.insert(0, os.path.join(HERE, "..", "tools", "release"))
from standin import Component, StandIn  # noqa: E402


def payload(size):
    """Mostly incompressible (media), a tenth repetitive: the archives come to about the payload's size."""
    head = size * 9 // 10
    return os.urandom(head) + (b"korvex media runtime " * (size // 21 + 1))[:size - head]


def tree_size(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files
               if not os.path.islink(os.path.join(d, f)))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def print_kept_versions(serve, components, bin_dir, env, inst, opts):
    """Installs the release with an application of --app-mib, then updates the application --updates times."""
    os.makedirs(inst)
    shutil.copy2(os.path.join(bin_dir, "update"), os.path.join(inst, "update.exe"))
    media = payload(opts.app_mib << 20)

    def release(version):
        # Each version's media differs a little, as a real release's would; the archives stay full size.
        app = Component("app", "korvex", version, {"korvex.exe": open(os.path.join(bin_dir, "fake_app"), "rb").read(),
                                                   "assets/media.bin": version.encode() + media})
        serve.publish(version, [components[0], app, components[2]])

    release("2.0.0")
    subprocess.run([os.path.join(inst, "update.exe"), "--bootstrap"], env=env, check=True)
    first = tree_size(inst), tree_size(os.path.join(inst, "app"))
    app_dir = os.path.join(inst, "app", "korvex")
    one_version = tree_size(os.path.join(app_dir, "2.0.0"))
    for i in range(1, opts.updates + 1):
        release("2.%d.0" % i)
        subprocess.run([os.path.join(inst, "update.exe")], env=env, check=True)
    after = tree_size(inst), tree_size(os.path.join(inst, "app"))
    print("install directory, %d MiB application (one version %.1f MiB; whole directory / app\\):" % (
        opts.app_mib, one_version / 2**20))
    print("  after the first install            %7.1f / %.1f MiB" % (first[0] / 2**20, first[1] / 2**20))
    print("  after %d application updates        %7.1f / %.1f MiB (versions kept: %s)" % (
        opts.updates, after[0] / 2**20, after[1] / 2**20, " ".join(sorted(os.listdir(app_dir)))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--app-mib", type=int, default=20)
    parser.add_argument("--updates", type=int, default=5)
    opts = parser.parse_args()
    bin_dir = os.path.abspath(opts.bin_dir)
    tool = os.path.join(bin_dir, "korvex-release")
    work = tempfile.mkdtemp(prefix="korvex-bench-")
    serve = None
    try:
        total = opts.mib << 20
        read = lambda p: open(os.path.join(bin_dir, p), "rb").read()
        components = [
            Component("shell", "korvex-shell", "1.0.0", {"launcher.exe": read("launcher"), "update.exe": read("update")}),
            Component("app", "korvex", "1.0.0", {"korvex.exe": read("fake_app"),
                                                 "assets/media.bin": payload(total * 63 // 100)}),
            Component("runtime", "ffmpeg", "6.0", {"bin/ffmpeg.exe": payload(total * 33 // 100)}),
        ]
        serve = StandIn(tool, TLS, work)
        serve.publish("1.0.0", components)
        size = sum(os.path.getsize(os.path.join(serve.files, c.archive)) for c in components)
        port = serve.ports["https"]
        api = serve.api
        workspace = os.path.join(work, "ws")
        os.makedirs(os.path.join(workspace, ".korvex"))
        with open(os.path.join(workspace, ".korvex", "cloud.json"), "w") as f:
            json.dump({"apiBaseUrl": api, "tenantHost": "bench.korvex.test"}, f)
        env = dict(os.environ, KORVEX_WORKSPACE=workspace, CURL_CA_BUNDLE=os.path.join(TLS, "ca.pem"))
        ca = os.path.join(TLS, "ca.pem")
        data = serve.release_data()

        def fresh_install():
            inst = os.path.join(work, "inst")
            shutil.rmtree(inst, ignore_errors=True)
            os.makedirs(inst)
            shutil.copy2(os.path.join(bin_dir, "update"), os.path.join(inst, "update.exe"))
            return inst

        def ours():
            inst = fresh_install()
            subprocess.run([os.path.join(inst, "update.exe"), "--bootstrap"], env=env, check=True)
            return inst

        def by_hand():
            # What a script would do: ask, fetch, verify, unpack into staging, move into place.
            inst = fresh_install()
            script = ["set -e", "cd %s" % inst,
                      "curl -sS --cacert %s -X POST -H 'X-Api-Action: DescribeClientRelease' "
                      "-H 'Content-Type: application/json' -d '{\"Os\":\"windows\",\"Arch\":\"amd64\",\"Current\":\"\"}' "
                      "%s/app >/dev/null" % (ca, api)]
            for c in data["Components"]:
                url = c["Url"].replace("${BASE}", "https://localhost:%d" % port)
                dest = {"shell": "shell/%s/%s", "app": "app/korvex/%s", "runtime": "runtime/%s/%s"}[c["Kind"]]
                dest = dest % ((c["Version"],) if c["Kind"] == "app" else (c["Id"], c["Version"]))
                script += ["curl -sS --cacert %s -o dl.zip %s" % (ca, url),
                           "echo '%s  dl.zip' | sha256sum -c --quiet" % c["Sha256"],
                           "mkdir -p staging && unzip -q -o dl.zip -d staging",
                           "mkdir -p $(dirname %s) && mv staging %s && rm dl.zip" % (dest, dest)]
            subprocess.run(["bash", "-c", "\n".join(script)], check=True)

        def bare_request():
            subprocess.run(["curl", "-sS", "--cacert", ca, "-X", "POST", "-H", "X-Api-Action: DescribeClientRelease",
                            "-H", "Content-Type: application/json", "-d",
                            '{"Os":"windows","Arch":"amd64","Current":"1.0.0"}', api + "/app"],
                           check=True, stdout=subprocess.DEVNULL)

        install_ours, install_hand = [], []
        for _ in range(opts.rounds):
            install_ours.append(timed(ours))
            install_hand.append(timed(by_hand))
        inst = ours()
        noop = lambda: subprocess.run([os.path.join(inst, "update.exe")], env=env, check=True)
        noop()  # the first run swaps in update.exe.new
        noop_ours, noop_curl = [], []
        for _ in range(opts.rounds * 3):
            noop_ours.append(timed(noop))
            noop_curl.append(timed(bare_request))
        a, b = min(install_ours), min(install_hand)
        print("first install, %d components, %.1f MiB of archives (best of %d):" % (len(components), size / 2**20, opts.rounds))
        print("  update --bootstrap                 %7.3f s" % a)
        print("  curl + sha256sum + unzip + mv      %7.3f s" % b)
        print("  ratio                              %7.2fx" % (a / b))
        a, b = min(noop_ours), min(noop_curl)
        print("no-op run (nothing to apply, app started; best of %d):" % (opts.rounds * 3))
        print("  update                             %7.3f s" % a)
        print("  one curl request of the action     %7.3f s" % b)
        print("  ratio                              %7.2fx" % (a / b))
        print_kept_versions(serve, components, bin_dir, env, os.path.join(work, "sizes"), opts)
    finally:
        if serve:
            serve.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
