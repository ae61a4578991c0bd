#!/usr/bin/env python3
"""The UI process's memory beside the bare window's, split by where it goes.

Starts the program and the bare GTK + WebKitGTK window (bench_minimal_window) one after the other
on the display it is given, each with a home folder of its own; 10 s after the web process of the
window has appeared, reads the UI process's /proc/<pid>/smaps and sorts every mapping into:
  heap        the main allocator arena ([heap])
  arenas      the allocator's thread arenas (an anonymous read-write mapping at the start of a
              64 MiB reservation)
  stacks      thread stacks (an anonymous read-write mapping right after a guard page, 8 MiB
              with the guard)
  other anon  every other anonymous mapping (the allocator's large blocks, JIT code, GPU buffers)
  libraries   shared objects (.so), the program's own binary
  other files fonts, caches, the GStreamer registry and every other mapped file
and prints RSS and PSS of each, the threads by name, and one measure line of the UI process's PSS:
  measure ui_process_pss_mb <vantrel> <bare window> <ratio>

  bench/ui_memory.py <vantrel> <bench_minimal_window> [server url]
Run it on a display of its own (xvfb-run) inside a D-Bus session (dbus-run-session).
"""
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SETTLE_S = 10.0
START_TIMEOUT_S = 120.0


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                line = f.read()
        except OSError:
            continue
        rest = line[line.rfind(")") + 2 :].split()
        if int(rest[1]) == pid:
            out.append(int(entry))
    return out


def tree(pid):
    out = [pid]
    for p in out:
        out.extend(children(p))
    return out


def comm(pid, tid=None):
    path = f"/proc/{pid}/comm" if tid is None else f"/proc/{pid}/task/{tid}/comm"
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def mappings(pid):
    """(start, end, perms, path, rss_kb, pss_kb) of every mapping."""
    out = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                if current:
                    out.append(current)
                start, end = (int(x, 16) for x in head[0].split("-"))
                path = head[5] if len(head) > 5 else ""
                current = [start, end, head[1], path, 0, 0]
            elif head[0] == "Rss:":
                current[4] = int(head[1])
            elif head[0] == "Pss:":
                current[5] = int(head[1])
    if current:
        out.append(current)
    return out


def by_file(pid):
    """RSS in kB of every mapped file (steadier than PSS, which moves with other processes that map the same file)."""
    out = collections.Counter()
    for start, end, perms, path, rss, pss in mappings(pid):
        if path.startswith("/"):
            out[path] += rss
    return out


def split(pid):
    maps = mappings(pid)
    kinds = collections.OrderedDict(
        (k, [0, 0]) for k in ("heap", "arenas", "stacks", "other anon", "libraries", "other files"))
    mib = 1024 * 1024
    for i, (start, end, perms, path, rss, pss) in enumerate(maps):
        size = end - start
        prev = maps[i - 1] if i > 0 else None
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        if path == "[heap]":
            kind = "heap"
        elif path in ("", "[stack]") or path.startswith("[anon"):
            kind = "other anon"
            if path == "[stack]":
                kind = "stacks"
            elif "rw" in perms and start % (64 * mib) == 0 and nxt and nxt[3] == "" and nxt[2].startswith("---") \
                    and nxt[0] == end and nxt[1] - start == 64 * mib:
                kind = "arenas"
            elif "rw" in perms and start % (64 * mib) == 0 and size == 64 * mib:
                kind = "arenas"
            elif "rw" in perms and prev and prev[3] == "" and prev[2].startswith("---") and prev[1] == start \
                    and prev[1] - prev[0] <= 64 * 1024 and size >= 128 * 1024:
                kind = "stacks"
        elif path.startswith("["):
            kind = "other anon"
        elif ".so" in os.path.basename(path) or os.access(path, os.X_OK):
            kind = "libraries"
        else:
            kind = "other files"
        kinds[kind][0] += rss
        kinds[kind][1] += pss
    return kinds


def threads(pid):
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        names[comm(pid, tid)] += 1
    return names


def measure(argv, label, home_root, server):
    home = tempfile.mkdtemp(prefix="home-", dir=home_root)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "VANTREL_DEV_SERVER_URL": server,
    })
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not any(comm(p).startswith("WebKitWebProces") for p in tree(proc.pid)):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{label}: no web process (exit {proc.poll()})")
            time.sleep(0.05)
        time.sleep(SETTLE_S)
        kinds = split(proc.pid)
        kinds["files"] = by_file(proc.pid)
        names = threads(proc.pid)
        with open(f"/proc/{proc.pid}/smaps_rollup") as f:
            rollup = {l.split()[0]: int(l.split()[1]) for l in f if l.split() and l.split()[0] in ("Rss:", "Pss:")}
        return kinds, names, rollup
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)
        except Exception:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    vantrel, minimal = sys.argv[1], sys.argv[2]
    server = sys.argv[3] if len(sys.argv) > 3 else "http://127.0.0.1:9"
    root = tempfile.mkdtemp(prefix="vantrel-ui-memory-")
    try:
        results = {}
        for label, argv in (("vantrel", [vantrel]), ("bare window", [minimal])):
            results[label] = measure(argv, label, root, server)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for label, (kinds, names, rollup) in results.items():
        print(f"ui process of {label}: RSS {rollup['Rss:'] / 1024:.1f} MB, PSS {rollup['Pss:'] / 1024:.1f} MB; "
              f"{sum(names.values())} threads")
        for kind, value in kinds.items():
            if kind == "files":
                continue
            rss, pss = value
            print(f"  {kind:<12} RSS {rss / 1024:7.1f} MB  PSS {pss / 1024:7.1f} MB")
        print("  threads: " + ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(names.items())))
    ours_files = results["vantrel"][0]["files"]
    base_files = results["bare window"][0]["files"]
    extra = sorted(((pss - base_files.get(path, 0), path) for path, pss in ours_files.items()), reverse=True)
    print("files the program maps beyond the bare window's, by RSS: " + ", ".join(
        f"{os.path.basename(path)} {kb / 1024:.1f} MB" for kb, path in extra[:12] if kb >= 256))
    ours = results["vantrel"][2]["Pss:"] / 1024
    base = results["bare window"][2]["Pss:"] / 1024
    print(f"measure ui_process_pss_mb {ours:.1f} {base:.1f} {ours / base:.2f}")
    ours = results["vantrel"][2]["Rss:"] / 1024
    base = results["bare window"][2]["Rss:"] / 1024
    print(f"measure ui_process_rss_mb {ours:.1f} {base:.1f} {ours / base:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
