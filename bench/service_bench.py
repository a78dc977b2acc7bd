#!/usr/bin/env python3
"""Connection and stream benchmarks against the built service with the stand-in OpenVPN.

Usage: service_bench.py <build dir>. The timing-sensitive parts run in bench/bench_client; this
script sets up a scratch install directory, starts the service and runs them.
"""
import json, os, socket, subprocess, sys, tempfile, time, urllib.request

build = sys.argv[1]
client = f"{build}/bench/bench_client"
root = tempfile.mkdtemp(prefix="zolvek-bench-svc-")
os.makedirs(f"{root}/bin"); os.makedirs(f"{root}/configs")
os.symlink(f"{build}/zolvek-service", f"{root}/bin/zolvek-service")
os.symlink(f"{build}/fakes/fake_openvpn", f"{root}/bin/zolvek-openvpn")
LINES = 200000
LINE = "Wed Dec 15 10:00:00 2026 UDP link remote: [AF_INET]203.0.113.10:1194 data"
configs = {
    "fast": f"stamp {root}/stamp\nout Initialization Sequence Completed\nhang\n",
    "lines": f"outrepeat {LINES} {LINE}\nout Initialization Sequence Completed\nhang\n",
}
state = {"configs": {}, "configs_dir": f"{root}/configs", "openvpn_path": f"{root}/bin/zolvek-openvpn"}
for cid, text in configs.items():
    open(f"{root}/configs/{cid}.ovpn", "w").write(text)
    state["configs"][cid] = {"id": cid, "name": cid, "created": "0001-01-01T00:00:00Z", "modified": "0001-01-01T00:00:00Z"}
json.dump(state, open(f"{root}/configs/service_state.json", "w"))

s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = dict(os.environ, ZOLVEK_LISTEN_ADDRESS=f"127.0.0.1:{port}", ZOLVEK_PF_ANCHORS_DIR=f"{root}/pf",
           ZOLVEK_PF_CONF=f"{root}/pf.conf", TMPDIR=root)
proc = subprocess.Popen([f"{root}/bin/zolvek-service"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
base = f"http://127.0.0.1:{port}/api/v1"

def call(method, path, body=None):
    req = urllib.request.Request(base + path, method=method, data=body.encode() if body else None)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read().decode()
    except urllib.error.HTTPError as e:
        return e.read().decode()

def wait_status(want):
    while json.loads(call("GET", "/status"))["status"]["status"] != want:
        time.sleep(0.001)

def bench(*args):
    sys.stdout.flush()
    subprocess.run([client, args[0], str(port), *map(str, args[1:])], check=True)

try:
    for _ in range(500):
        try:
            call("GET", "/version"); break
        except Exception:
            time.sleep(0.01)
    print()
    bench("isc", "fast", f"{root}/stamp", 200)

    # Output lines: the service's time from the connect request to "connected" while the
    # stand-in prints LINES lines first, against cat of the same lines.
    a = time.perf_counter()
    call("POST", "/connect", '{"config_id":"lines"}')
    wait_status("connected")
    svc_s = time.perf_counter() - a
    call("POST", "/disconnect"); wait_status("disconnected")
    lines_file = f"{root}/lines.txt"
    with open(lines_file, "w") as f:
        f.write((LINE + "\n") * LINES)
    a = time.perf_counter()
    subprocess.run(["cat", lines_file], stdout=subprocess.DEVNULL, check=True)
    cat_s = time.perf_counter() - a
    print(f"OpenVPN output lines through the readers: {LINES / svc_s:,.0f} lines/s "
          f"(cat to /dev/null: {LINES / cat_s:,.0f} lines/s, ratio {cat_s / svc_s:.3f})")

    for n, cycles in ((1, 100), (100, 50), (1000, 25)):
        bench("fanout", "fast", n, cycles, proc.pid)
    bench("logs", "lines", 10, LINES)
finally:
    proc.kill(); proc.wait()
    subprocess.run(["pkill", "-KILL", "-f", f"{root}/configs/"], check=False)
    subprocess.run(["rm", "-rf", root], check=False)
