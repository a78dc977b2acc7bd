#!/usr/bin/env python3
"""Connection benchmarks against the built service with the stand-in OpenVPN.

Prints: connect-to-connected latency (median, p99) and connect/disconnect cycles per second with a
stand-in that connects at once; and OpenVPN output lines per second through the readers against
`cat` of the same lines to /dev/null.
"""
import json, os, socket, statistics, subprocess, sys, tempfile, time, urllib.request

build = sys.argv[1]
root = tempfile.mkdtemp(prefix="zolvek-bench-svc-")
os.makedirs(f"{root}/bin"); os.makedirs(f"{root}/configs")
os.symlink(f"{build}/zolvek-service", f"{root}/bin/zolvek-service")
os.symlink(f"{build}/fakes/fake_openvpn", f"{root}/bin/zolvek-openvpn")
LINES = 200000
configs = {
    "fast": "out Initialization Sequence Completed\nhang\n",
    "lines": f"outrepeat {LINES} Wed Dec 15 10:00:00 2026 UDP link remote: [AF_INET]203.0.113.10:1194 data\n"
             "out Initialization Sequence Completed\nhang\n",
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
    while True:
        st = json.loads(call("GET", "/status"))["status"]["status"]
        if st == want:
            return
        time.sleep(0.0005)

try:
    for _ in range(500):
        try:
            call("GET", "/version"); break
        except Exception:
            time.sleep(0.01)
    lat = []
    cycles = 100
    t0 = time.perf_counter()
    for _ in range(cycles):
        a = time.perf_counter()
        call("POST", "/connect", '{"config_id":"fast"}')
        wait_status("connected")
        lat.append((time.perf_counter() - a) * 1000)
        call("POST", "/disconnect")
        wait_status("disconnected")
    total = time.perf_counter() - t0
    lat.sort()
    print(f"\nconnect request to \"connected\" (stand-in connects at once, {cycles} cycles): "
          f"median {statistics.median(lat):.2f} ms, p99 {lat[int(len(lat) * 0.99) - 1]:.2f} ms")
    print(f"connect/disconnect cycles per second: {cycles / total:.1f}")

    a = time.perf_counter()
    call("POST", "/connect", '{"config_id":"lines"}')
    wait_status("connected")
    svc_s = time.perf_counter() - a
    call("POST", "/disconnect"); wait_status("disconnected")
    lines_file = f"{root}/lines.txt"
    with open(lines_file, "w") as f:
        f.write(("Wed Dec 15 10:00:00 2026 UDP link remote: [AF_INET]203.0.113.10:1194 data\n") * LINES)
    a = time.perf_counter()
    subprocess.run(["cat", lines_file], stdout=subprocess.DEVNULL, check=True)
    cat_s = time.perf_counter() - a
    print(f"OpenVPN output lines through the readers: {LINES / svc_s:,.0f} lines/s "
          f"(cat to /dev/null: {LINES / cat_s:,.0f} lines/s, ratio {cat_s / svc_s:.3f})")
finally:
    proc.kill(); proc.wait()
    subprocess.run(["pkill", "-KILL", "-f", f"{root}/configs/"], check=False)
    subprocess.run(["rm", "-rf", root], check=False)
