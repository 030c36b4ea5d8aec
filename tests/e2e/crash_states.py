"""What a power cut may leave of an install directory: the power-loss harness's model, in one place.

The updater built for the crash tests (update_faults, native build) records every operation that
changes the disk (tests/support/fs_recorder.cpp): create or truncate, write, flush (fsync of one
file), syncfs, syncdir (fsync of a directory), rename, remove, removeall and mkdir, each with the
fault point it happened under. From the directory as it was before the run and that record, this
module rebuilds the directories a power cut may leave. The model, after the crash-consistency
studies (ALICE, OSDI 2014; CrashMonkey, OSDI 2018):

  1. The cut falls after any prefix of the recorded operations; nothing after it happened.
  2. File data written but not yet made durable by a flush of that file (or a syncfs) is kept
     whole, lost (the file holds what it held when last made durable, empty for a new file) or
     zero-filled (the unflushed bytes read as zeros), file by file.
  3. A directory change (a file or directory created, a rename, a removal) not yet made durable by
     a syncdir of its directory (for a rename: of both directories) or a syncfs may be missing,
     independently of the changes after it; a change that needs a missing one (a write into a
     directory whose creation was lost, a rename of a file that was never named) is missing too.
  4. A rename is atomic: the entry is found under the old name or the new one, never under
     neither and never under both; once its directories are synced it is under the new one.
  5. Permission bits and everything outside the install directory (and its log folder, which
     nothing reads back) are left out.

The choices multiply, so for each prefix these states are built: everything kept (what a killed
process leaves), everything not durable lost or zero-filled, and each one change or file alone
missing, lost or zero-filled while the rest is kept; a cut inside a stream of writes to one file is
stood for by the cut at its end, with that file lost or zero-filled. Equal directories are checked
once. Every state that varies what the programs read back (anything but downloads, staging and
temporary files) is always chosen; a fixed-seed sample of the others comes with them, up to a bound
(none for all states), so a run is deterministic. To make the model stricter, add
the new freedom here and the states that show it to states().
"""
import os
import random

DIR = "dir"

OPS = ("create", "write", "flush", "syncfs", "syncdir", "rename", "remove", "removeall", "mkdir")
DIR_CHANGES = ("create", "rename", "remove", "removeall", "mkdir")


class Op:
    def __init__(self, kind, point, path, to, mode, data):
        self.kind, self.point, self.path, self.to, self.mode, self.data = kind, point, path, to, mode, data

    def __repr__(self):
        return "%s %s%s (at %r)" % (self.kind, self.path, " -> " + self.to if self.to else "", self.point)


def read_record(path):
    """The operations of a record file, in order."""
    with open(path, "rb") as f:
        raw = f.read()
    ops, at = [], 0
    while at < len(raw):
        end = raw.index(b"\n", at)
        kind, point, p, to, mode, size = raw[at:end].decode("utf-8").split("\t")
        data = raw[end + 1:end + 1 + int(size)]
        at = end + 1 + int(size)
        if kind not in OPS:
            raise ValueError("unknown operation %r in %s" % (kind, path))
        ops.append(Op(kind, point, p, to, int(mode), data))
    return ops


def read_tree(root, skip=("log",)):
    """The directory as {relative path: DIR or (bytes, mode)}."""
    tree = {}
    for here, dirs, files in os.walk(root):
        rel_here = os.path.relpath(here, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel_here, d)) not in skip]
        for d in dirs:
            tree[os.path.normpath(os.path.join(rel_here, d))] = DIR
        for name in files:
            full = os.path.join(here, name)
            with open(full, "rb") as f:
                tree[os.path.normpath(os.path.join(rel_here, name))] = (f.read(), os.stat(full).st_mode & 0o777)
    return tree


def write_tree(tree, root):
    """Makes root hold tree (root exists and is empty)."""
    for rel in sorted(tree):
        full = os.path.join(root, rel)
        if tree[rel] == DIR:
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            data, mode = tree[rel]
            with open(full, "wb") as f:
                f.write(data)
            os.chmod(full, mode)


def _scratch(rel):
    """Downloads, staging and temporary files: what no program reads back as installed."""
    return ".partial" in rel or rel.endswith(".tmp") or rel == ".korvex-update.zip"


def _parent(rel):
    return os.path.dirname(rel)


def _under(rel, top):
    return rel == top or rel.startswith(top + "/")


class _Inode:
    """A file's data as the chunks written to it: what was written, and what of it is durable."""

    def __init__(self, key, chunks, mode):
        self.key = key  # stable across replays: the starting path or the creating operation
        self.current = list(chunks)
        self.durable = list(chunks)
        self.truncations = 0
        self.mode = mode

    def settled(self):
        return self.current == self.durable

    def data(self, fate):
        if fate == "kept" or self.settled():
            return b"".join(self.current)
        durable = b"".join(self.durable)
        if fate == "lost":
            return durable
        current = b"".join(self.current)
        common = len(os.path.commonprefix([current, durable]))
        return current[:common] + bytes(len(current) - common)


class Recording:
    """A recorded run over root: the starting directory and the operations inside it."""

    def __init__(self, root, start, ops, skip=("log",)):
        self.start = start
        self.ops = []
        prefix = root.rstrip("/") + "/"

        def rel(p):
            if p == root.rstrip("/"):
                return ""
            if not p.startswith(prefix):
                return None
            r = os.path.normpath(p[len(prefix):])
            return None if any(_under(r, s) for s in skip) else r

        for op in ops:
            if op.kind == "syncfs":
                self.ops.append(Op("syncfs", op.point, "", "", 0, b""))
                continue
            p = rel(op.path)
            to = rel(op.to) if op.kind == "rename" else ""
            if p is None or (op.kind == "rename" and to is None):
                continue
            last = self.ops[-1] if self.ops else None
            if op.kind == "write" and last and last.kind == "write" and last.path == p:
                last.data.append(op.data)  # one stream of writes: a cut inside it is stood for by its end
                continue
            self.ops.append(Op(op.kind, op.point, p, to, op.mode, [op.data] if op.kind == "write" else op.data))
        for op in self.ops:
            if op.kind == "write":
                op.data = b"".join(op.data)

    def _durable_changes(self, k):
        """Indices (below k) of the directory changes a sync before the cut made durable."""
        durable, synced_all, synced_dirs = set(), False, set()
        for i in range(k - 1, -1, -1):
            op = self.ops[i]
            if op.kind == "syncfs":
                synced_all = True
            elif op.kind == "syncdir":
                synced_dirs.add(op.path)
            elif op.kind in DIR_CHANGES:
                parents = {_parent(op.path)} | ({_parent(op.to)} if op.kind == "rename" else set())
                if synced_all or parents <= synced_dirs:
                    durable.add(i)
        return durable

    def _replay(self, k, missing):
        """Names (path -> inode or DIR) and inodes after ops[:k] with the changes in missing left out."""
        names = {}
        for rel, entry in self.start.items():
            names[rel] = DIR if entry == DIR else _Inode(rel, [entry[0]], entry[1])
        opened = {}  # the inode a path's last create opened, named or not
        for i in range(k):
            op = self.ops[i]
            if op.kind == "create":
                node = names.get(op.path)
                if isinstance(node, _Inode):
                    if op.to == "truncate":
                        node.current = []
                        node.truncations += 1
                    opened[op.path] = node
                    continue
                node = _Inode(i, [], op.mode)
                opened[op.path] = node
                if i not in missing and names.get(_parent(op.path), DIR if not _parent(op.path) else None) == DIR \
                        and op.path not in names:
                    names[op.path] = node
            elif op.kind == "write":
                node = opened.get(op.path)
                if node is None:
                    node = names.get(op.path)
                    if not isinstance(node, _Inode):
                        continue
                    opened[op.path] = node
                node.current.append(op.data)
            elif op.kind == "flush":
                node = opened.get(op.path) or names.get(op.path)
                if isinstance(node, _Inode):
                    node.durable = list(node.current)
            elif op.kind == "syncfs":
                for node in list(opened.values()) + [n for n in names.values() if n != DIR]:
                    node.durable = list(node.current)
            elif op.kind == "syncdir" or i in missing:
                continue
            elif op.kind == "mkdir":
                parent = _parent(op.path)
                if op.path not in names and (not parent or names.get(parent) == DIR):
                    names[op.path] = DIR
            elif op.kind in ("remove", "removeall"):
                for rel in [r for r in names if _under(r, op.path)]:
                    del names[rel]
            elif op.kind == "rename":
                if op.path not in names or (_parent(op.to) and names.get(_parent(op.to)) != DIR):
                    continue
                moved = {r: n for r, n in names.items() if _under(r, op.path)}
                for rel in [r for r in names if _under(r, op.to) or _under(r, op.path)]:
                    del names[rel]
                for rel, node in moved.items():
                    names[op.to + rel[len(op.path):]] = node
        return names

    @staticmethod
    def _tree(names, fate):
        """The directory as {path: DIR or (inode, how)}, how in ("kept", "lost", "zeroed") for its data not
        yet durable; cheap to compare, made into bytes only for the states checked."""
        return {rel: node if node == DIR else (node, "kept" if node.settled() else fate(node))
                for rel, node in names.items()}

    @staticmethod
    def _key(tree):
        return tuple(sorted((rel, e) if e == DIR else
                            (rel, e[0].key, e[0].truncations, len(e[0].current), len(e[0].durable), e[1])
                            for rel, e in tree.items()))

    @staticmethod
    def _bytes(tree):
        return {rel: e if e == DIR else (e[0].data(e[1]), e[0].mode) for rel, e in tree.items()}

    def states(self, sample, since=0, seed=25):
        """The distinct crash states as (label, tree), in a fixed order, with the number of distinct states: every
        one that varies what the programs read back, and up to sample others (None: all of them); only cuts
        after at least since operations."""
        found = {}

        def add(label, tree, *varied):
            # States that vary what the programs read (not only downloads, staging and temporary files) first.
            found.setdefault(self._key(tree), (not any(p and not _scratch(p) for p in varied), label, tree))

        for k in range(since, len(self.ops) + 1):
            at = "after %d/%d (%s)" % (k, len(self.ops), self.ops[k - 1] if k else "start")
            durable = self._durable_changes(k)
            loose = [i for i in range(k) if self.ops[i].kind in DIR_CHANGES and i not in durable]
            names = self._replay(k, set())
            unflushed = [rel for rel, n in names.items() if n != DIR and not n.settled()]
            cut = self.ops[k - 1] if k else None
            add(at, self._tree(names, lambda n: "kept"), cut and cut.path, cut and cut.to)
            if not loose and not unflushed:
                continue
            for how in ("lost", "zeroed"):
                add("%s, all not durable %s" % (at, how), self._tree(self._replay(k, set(loose)), lambda n: how),
                    *[self.ops[i].path for i in loose], *unflushed)
            for i in loose:
                add("%s, without %r" % (at, self.ops[i]), self._tree(self._replay(k, {i}), lambda n: "kept"),
                    self.ops[i].path, self.ops[i].to)
            for rel in unflushed:
                for how in ("lost", "zeroed"):
                    target = names[rel]
                    add("%s, %s %s" % (at, rel, how),
                        self._tree(names, lambda n, t=target, h=how: h if n is t else "kept"), rel)
        chosen = [(label, tree) for s, label, tree in found.values() if not s]
        scratch = [(label, tree) for s, label, tree in found.values() if s]
        if sample is not None and len(scratch) > sample:
            scratch = random.Random(seed).sample(scratch, sample)
        chosen += scratch
        return [(label, self._bytes(tree)) for label, tree in chosen], len(found)
