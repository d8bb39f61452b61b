#!/usr/bin/env python3
"""connections_bench: the server under idle connections and busy clients.

    connections_bench.py <vellumark> <HOME-dir> [--idle N] [--busy N] [--seconds S] [--search]

Starts the server with HOME set to the given folder (a history made by
gen_history), waits for its first pass, then for S seconds (60) holds N idle
connections open (1,000), opening another whenever the server drops one,
while N busy clients (200) each ask, one request after another, for the
status, the first page of summaries, the whole list and the page (and with
--search a search too: past 16 at once searches are answered 503 busy by
design, so that they never take every request's room). A probe
asks for /api/status every 100 ms meanwhile. Prints the replies by status
(anything but 200, and any connection that ended without a reply, is an
error) for each route, the idle connections opened and dropped, the probe's
latencies and the server's largest resident set.

Run it where the port is free, as the tests run the server:

    sh tests/run_isolated.sh python3 bench/connections_bench.py build/vellumark /tmp/home
"""

import argparse
import collections
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

PORT = 4747
BUSY_TARGETS = ["/api/status", "/api/summaries?first=100", "/api/sessions", "/"]


def request(target, timeout=30.0):
    """The status of one GET, 0 when the connection ended without a reply."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as conn:
            conn.sendall(f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return 0
                head += chunk
            while conn.recv(1 << 20):
                pass
            return int(head.split(b" ", 2)[1])
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vellumark")
    parser.add_argument("home")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--busy", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--search", action="store_true")
    args = parser.parse_args()
    targets = BUSY_TARGETS + (["/api/search?q=fix"] if args.search else [])

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    env = dict(os.environ, HOME=os.path.abspath(args.home))
    server = subprocess.Popen([args.vellumark], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as conn:
                    conn.sendall(b"GET /api/status HTTP/1.0\r\n\r\n")
                    if b'"initial": false' in conn.recv(65536):
                        break
            except OSError:
                pass
            time.sleep(0.2)
        else:
            sys.exit("connections_bench: the first pass did not end")

        stop = threading.Event()
        lock = threading.Lock()
        replies = collections.Counter()
        idle_counts = {"opened": 0, "dropped": 0}

        def hold_idle():
            chooser = selectors.DefaultSelector()

            def open_one():
                try:
                    conn = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                except OSError:
                    return
                conn.setblocking(False)
                chooser.register(conn, selectors.EVENT_READ)
                idle_counts["opened"] += 1

            for _ in range(args.idle):
                open_one()
            while not stop.is_set():
                for key, _ in chooser.select(timeout=0.1):
                    chooser.unregister(key.fileobj)
                    key.fileobj.close()
                    idle_counts["dropped"] += 1
                    open_one()
            for key in list(chooser.get_map().values()):
                key.fileobj.close()

        def busy(k):
            n = k
            while not stop.is_set():
                target = targets[n % len(targets)]
                status = request(target)
                n += 1
                with lock:
                    replies[target, status] += 1

        latencies = []
        probe_errors = 0
        threads = [threading.Thread(target=hold_idle)]
        threads += [threading.Thread(target=busy, args=(k,)) for k in range(args.busy)]
        for thread in threads:
            thread.start()
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            began = time.monotonic()
            status = request("/api/status", timeout=10)
            latencies.append((time.monotonic() - began) * 1000)
            probe_errors += status != 200
            time.sleep(max(0.0, 0.1 - (time.monotonic() - began)))
        stop.set()
        for thread in threads:
            thread.join()

        errors = sum(count for (_, status), count in replies.items() if status != 200)
        latencies.sort()
        print(f"busy replies: {sum(replies.values())}, errors {errors}")
        for (target, status), count in sorted(replies.items()):
            print(f"  {target}: {count} answered {status}")
        print(f"idle connections: {args.idle} held, {idle_counts['opened']} opened, {idle_counts['dropped']} dropped by the server")
        print(f"/api/status probes: {len(latencies)}, errors {probe_errors}, median {latencies[len(latencies) // 2]:.1f} ms, "
              f"p99 {latencies[len(latencies) * 99 // 100]:.1f} ms, max {latencies[-1]:.1f} ms")
    finally:
        server.terminate()
        server.wait()
    # The largest resident set of any child waited for: the server's.
    most = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"server's largest RSS: {most / (1 << 20 if sys.platform == 'darwin' else 1 << 10):.1f} MB")


if __name__ == "__main__":
    main()
