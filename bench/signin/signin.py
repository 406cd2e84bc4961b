#!/usr/bin/python3
"""The price of viewer sign-in: the 5 KB search through two relays side by side in one run.

    wrk  ->  relay, auth.mode none                      --HTTPS, HTTP/2-->  store stand-in
    wrk  ->  relay, auth.mode oidc, one cached token    --HTTPS, HTTP/2-->  same stand-in

Both relays have the same I/O threads and cores; cells run them in turn (A B A B) at 1, 16, 64
and 256 connections, medians of the repetitions. The oidc relay's key set (one RSA key made with
openssl) is served by the store stand-in; wrk sends one valid RS256 token on every request to
both, so the oidc relay answers all but the first from its verified-token cache and the none
relay replaces it unread. Writes (or replaces) the
"## Sign-in" section of RESULTS.md. Everything listens on 127.0.0.1; every run is bounded.
"""

import argparse
import base64
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compare"))
import compare as c  # noqa: E402

ISSUER = "https://accounts.bench.example"
AUDIENCE = "bench-viewer"
JWKS_LOCATION = """\
    location = /jwks.json {{
      default_type application/json;
      add_header Cache-Control "max-age=3600";
      alias {file};
    }}
"""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_identity(d):
    """An RSA signing key, its JWK set (written to jwks.json) and a token valid for a day."""
    os.makedirs(d, exist_ok=True)
    key = os.path.join(d, "idp.key")
    c.run([c.OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
           "-out", key])
    modulus = c.run([c.OPENSSL, "rsa", "-in", key, "-noout", "-modulus"]).strip().split("=")[1]
    jwk = {"kty": "RSA", "kid": "bench-1", "alg": "RS256", "use": "sig",
           "n": b64url(bytes.fromhex(modulus)), "e": "AQAB"}
    jwks = os.path.join(d, "jwks.json")
    with open(jwks, "w") as f:
        json.dump({"keys": [jwk]}, f)
    os.chmod(d, 0o755)
    os.chmod(jwks, 0o644)
    now = int(time.time())
    header = b64url(json.dumps({"alg": "RS256", "kid": "bench-1", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"iss": ISSUER, "aud": AUDIENCE, "sub": "1076915035000",
                                "email": "bench@example.org", "iat": now,
                                "exp": now + 86400}).encode())
    signing_input = os.path.join(d, "input")
    with open(signing_input, "w") as f:
        f.write(header + "." + claims)
    sig = os.path.join(d, "sig")
    c.run([c.OPENSSL, "dgst", "-sha256", "-sign", key, "-out", sig, signing_input])
    with open(sig, "rb") as f:
        token = header + "." + claims + "." + b64url(f.read())
    return jwks, token


def verify_costs(binary):
    """The table of signin_verify_bench: CPU time of one verification per algorithm."""
    out = json.loads(c.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                           timeout=300))
    names = {"BM_VerifyRS256": "RS256, uncached", "BM_VerifyPS256": "PS256, uncached",
             "BM_VerifyES256": "ES256, uncached", "BM_VerifyES384": "ES384, uncached",
             "BM_CachedToken": "a cached token (10,000 cached)"}
    lines = ["One token verified (`signin_verify_bench`: parsing, signature and claims; the "
             "key set held), CPU time on one core:", "",
             "| token | µs |", "|---|---:|"]
    for b in out["benchmarks"]:
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b.get("time_unit", "ns")]
        lines.append("| %s | %.1f |" % (names.get(b["name"], b["name"]), b["cpu_time"] * scale))
    return lines + [""]


def replace_section(path, section):
    text = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
    start = text.find("\n## Sign-in\n")
    if start >= 0:
        end = text.find("\n## ", start + 1)
        text = text[:start] + (text[end:] if end >= 0 else "\n")
    text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", required=True)
    ap.add_argument("--verify-bench", default="",
                    help="signin_verify_bench to run as well (the cost of one verification)")
    args = ap.parse_args(argv[1:])
    binary = os.path.abspath(args.binary)
    reps = 1 if args.quick else 3
    seconds = 3 if args.quick else 10

    n = os.cpu_count() or 1
    split = c.cpu_split(n)
    load_cores, up_cores, sut_cores = split if split else ([], [], [])
    threads = len(sut_cores) if split else n
    load_threads = max(1, len(load_cores) if split else n)
    up_workers = max(1, len(up_cores) if split else n)
    fixture = [f for f in c.FIXTURES if f[0] == "qido-5KB"][0]

    tmp = tempfile.mkdtemp(prefix="relay-signin-bench-")
    daemons = []
    try:
        ca, cert, key = c.make_ca(os.path.join(tmp, "ca"))
        fixtures_dir = os.path.join(tmp, "fixtures")
        sizes = c.make_fixtures(fixtures_dir)
        jwks, token = make_identity(os.path.join(tmp, "idp"))
        up_port = c.free_port()
        credentials = c.make_service_account(os.path.join(tmp, "account"),
                                             "https://127.0.0.1:%d/token" % up_port)
        up_dir = os.path.join(tmp, "store")
        os.makedirs(up_dir, exist_ok=True)
        locations = c.FIXTURE_LOCATION.format(
            path=c.BASE + fixture[1].split("?")[0], ctype=fixture[3],
            file=os.path.join(fixtures_dir, fixture[2])) + JWKS_LOCATION.format(file=jwks)
        soft, hard = c.resource.getrlimit(c.resource.RLIMIT_NOFILE)
        upstream = c.start_nginx("store", up_dir, c.UPSTREAM_CONF.format(
            workers=up_workers, nofile=hard, dir=up_dir, user=c.nginx_user(up_dir),
            common=c.COMMON_HTTP.format(dir=up_dir), token=c.TOKEN, port=up_port, cert=cert,
            key=key, locations=locations), up_cores, up_port)
        daemons.append(upstream)
        store_log = os.path.join(up_dir, "store.log")

        none = c.start_relay(binary, os.path.join(tmp, "relay-none"), threads, up_port, ca,
                             credentials, sut_cores)
        daemons.append(none)
        oidc = c.start_relay(binary, os.path.join(tmp, "relay-oidc"), threads, up_port, ca,
                             credentials, sut_cores, extra_lines=[
                                 "auth:", "  mode: oidc", "  issuer: %s" % ISSUER,
                                 "  audience: %s" % AUDIENCE,
                                 "  jwks_url: https://127.0.0.1:%d/jwks.json" % up_port])
        daemons.append(oidc)
        # Both get the same request, token included: the none relay replaces it with the
        # service's, as it does a viewer's that signs in without the relay checking.
        bearer = ("Authorization: Bearer " + token,)
        targets = [(c.Target("none", none, none.port, none.access_log), bearer),
                   (c.Target("oidc", oidc, oidc.port, oidc.access_log), bearer)]
        c.check_reply(none.port, fixture, sizes[fixture[2]])
        for t, headers in targets:
            r = c.wrk("http://127.0.0.1:%d/dicomWeb%s" % (t.port, fixture[1]), 16, 1,
                      load_threads, fixture[4], load_cores, headers)
            if r["non2xx"] or not r["requests"]:
                raise c.BenchError("%s: warm-up failed (%d non-2xx)" % (t.name, r["non2xx"]))

        raw = {}
        for rep in range(reps):
            for conns in c.CONNECTIONS:
                for t, headers in targets:
                    r = c.measure(t, fixture, conns, seconds, load_threads, load_cores,
                                  store_log, False, headers)
                    raw.setdefault((conns, t.name), []).append(r)
                    c.log("rep %d c=%-3d %-4s %9.0f req/s p50 %6.2f p99 %6.2f ms cpu/1k %.3f s"
                          " non-2xx %d" % (rep + 1, conns, t.name, r["rps"], r["p50"], r["p99"],
                                          r["cpu_per_1k"], r["non2xx"]))
        m = c.machine()
        lines = ["## Sign-in", "",
                 "Made by `bash bench/signin/run.sh%s`: %s, the 5 KB search through a relay "
                 "with `auth.mode: none` and one with `auth.mode: oidc`, every request to both "
                 "carrying the same valid RS256 token (oidc verifies it once and then serves it "
                 "from the verified-token cache), side by side in one run, %d repetition(s) of %d s per "
                 "cell, medians. Machine: %d cores (%s); commit %s; %d I/O threads each." % (
                     " --quick" if args.quick else "",
                     time.strftime("%Y-%m-%d %H:%M %Z"), reps, seconds, m["nproc"], m["cpu"],
                     c.git_commit(args.repo), threads),
                 "",
                 "| conns | none req/s | oidc req/s | ratio | none p99 ms | oidc p99 ms "
                 "| none CPU s/1k | oidc CPU s/1k | oidc non-2xx |",
                 "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        worst = None
        for conns in c.CONNECTIONS:
            med = {}
            for name in ("none", "oidc"):
                runs = raw[(conns, name)]
                med[name] = {k: c.median([r[k] for r in runs])
                             for k in ("rps", "p99", "cpu_per_1k")}
                med[name]["non2xx"] = sum(r["non2xx"] for r in runs)
            ratio = med["oidc"]["rps"] / med["none"]["rps"] if med["none"]["rps"] else 0
            worst = ratio if worst is None else min(worst, ratio)
            lines.append("| %d | %s | %s | %.2f | %s | %s | %s | %s | %d |" % (
                conns, c.fmt(med["none"]["rps"]), c.fmt(med["oidc"]["rps"]), ratio,
                c.fmt(med["none"]["p99"], 2), c.fmt(med["oidc"]["p99"], 2),
                c.fmt(med["none"]["cpu_per_1k"], 3), c.fmt(med["oidc"]["cpu_per_1k"], 3),
                med["oidc"]["non2xx"]))
        lines += ["", "- oidc with a cached token, worst ratio %.2f x none (target >= 0.95) — %s"
                  % (worst, c.verdict(worst >= 0.95)), ""]
        if args.verify_bench:
            lines += verify_costs(args.verify_bench)
        replace_section(args.out, "\n".join(lines))
        c.log("wrote the Sign-in section of %s" % args.out)
    finally:
        for d in reversed(daemons):
            try:
                d.stop()
            except Exception:  # noqa: BLE001 - keep stopping the others
                pass
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
