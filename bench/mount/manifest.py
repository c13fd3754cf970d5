#!/usr/bin/env python3
"""Manifests of a directory tree, to compare copies of it.

  manifest.py summary DIR          what the tree holds
  manifest.py list DIR             one line per entry: kind path hash-or-target mode
  manifest.py compare REF OUT      the entries that differ (missing, extra, other kind, content
                                   or link target; modes apart), then their count on the last line
  manifest.py evict PATH...        drops the files' pages from the page cache (after writing
                                   them out), so that the next read comes from the disk
"""
import hashlib
import os
import stat
import sys


def walk(root):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(d, name)
            yield os.path.relpath(p, root), os.lstat(p), p


def digest(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def entry(p, st):
    m = st.st_mode
    if stat.S_ISDIR(m):
        return "d", "-"
    if stat.S_ISLNK(m):
        return "l", os.readlink(p).encode("utf-8", "surrogateescape").hex()
    if stat.S_ISREG(m):
        try:
            return "f", digest(p)
        except OSError as e:
            return "f", "unreadable:" + e.strerror.replace(" ", "_")
    return "o", "-"


def summary(root):
    n = {"d": 0, "f": 0, "l": 0, "o": 0}
    size = 0
    for _, st, _ in walk(root):
        k = "d" if stat.S_ISDIR(st.st_mode) else "l" if stat.S_ISLNK(st.st_mode) else \
            "f" if stat.S_ISREG(st.st_mode) else "o"
        n[k] += 1
        if k == "f":
            size += st.st_size
    total = sum(n.values())
    print("tree: %d entries (%d files, %d directories, %d links), %.1f MB of file content"
          % (total, n["f"], n["d"], n["l"], size / 1e6))


def listing(root):
    out = sys.stdout.buffer
    for rel, st, p in walk(root):
        k, v = entry(p, st)
        name = rel.encode("utf-8", "surrogateescape").hex()
        out.write(("%s %s %s %o\n" % (k, name, v, stat.S_IMODE(st.st_mode))).encode())


def load(path):
    m = {}
    with open(path) as f:
        for line in f:
            k, name, v, mode = line.split()
            m[name] = (k, v, mode)
    return m


def compare(ref, out):
    a, b = load(ref), load(out)
    bad = 0
    modes = 0
    show = lambda n: bytes.fromhex(n).decode("utf-8", "replace")
    for name in sorted(set(a) | set(b)):
        if name not in b:
            why = "missing"
        elif name not in a:
            why = "extra"
        elif a[name][0] != b[name][0]:
            why = "kind %s, expected %s" % (b[name][0], a[name][0])
        elif a[name][1] != b[name][1]:
            why = "content differs" if a[name][0] == "f" else "target differs"
        else:
            modes += a[name][2] != b[name][2]
            continue
        bad += 1
        if bad <= 20:
            print("  differs: %s (%s)" % (show(name), why))
    if modes:
        print("  (%d entries with other permission bits, not counted)" % modes)
    print(bad)


def evict(paths):
    for root in paths:
        files = [root] if os.path.isfile(root) else \
            [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]
        for p in files:
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            fd = os.open(p, os.O_RDONLY)
            try:
                os.fdatasync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "summary":
        summary(sys.argv[2])
    elif cmd == "list":
        listing(sys.argv[2])
    elif cmd == "compare":
        compare(sys.argv[2], sys.argv[3])
    elif cmd == "evict":
        evict(sys.argv[2:])
    else:
        sys.exit(__doc__)
