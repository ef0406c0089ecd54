#!/usr/bin/python3
"""Fails when an #include or a library link under src/ points up a layer.

The allowed order is tools/layers.txt. Run from anywhere; prints every
offending line and exits 1, or prints a one-line summary and exits 0.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LIBRARY = re.compile(r"tolvex_add_library\(\s*(\w+)(.*?)\)", re.S)


def read_layers():
    rank = {}
    lines = (ROOT / "tools" / "layers.txt").read_text().splitlines()
    for level, line in enumerate(l for l in lines if l.strip() and not l.startswith("#")):
        for module in line.split():
            rank[module] = level
    return rank


def module_of(relative, rank):
    """The module a path under src/ belongs to ("ops/exec", "rpc", ...)."""
    parts = pathlib.PurePosixPath(relative).parts
    if len(parts) >= 3 and "/".join(parts[:2]) in rank:
        return "/".join(parts[:2])
    return parts[0]


def allowed(user, used, rank):
    return user == used or rank[used] < rank[user]


def check_includes(rank, errors):
    count = 0
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cc", ".in"):
            continue
        user = module_of(path.relative_to(SRC), rank)
        if user not in rank:
            errors.append(f"{path.relative_to(ROOT)}: module '{user}' is not in tools/layers.txt")
            continue
        for match in INCLUDE.finditer(path.read_text()):
            target = match.group(1)
            if not (SRC / target).exists():
                continue  # generated headers and system headers
            count += 1
            used = module_of(target, rank)
            if not allowed(user, used, rank):
                errors.append(f"{path.relative_to(ROOT)}: includes \"{target}\" ({used} is not below {user})")
    return count


def check_links(rank, errors):
    owner, deps = {}, {}
    for path in sorted(SRC.rglob("*")):
        if path.name != "CMakeLists.txt" and path.suffix != ".cmake":
            continue
        module = module_of(path.relative_to(SRC), rank)
        for match in LIBRARY.finditer(path.read_text()):
            name, body = match.group(1), match.group(2)
            owner[name] = module
            tail = body.split("DEPS", 1)[1] if "DEPS" in body else ""
            deps[name] = (path, re.findall(r"\btolvex_\w+", tail))
    for name, (path, used_libs) in deps.items():
        for lib in used_libs:
            if lib in owner and not allowed(owner[name], owner[lib], rank):
                errors.append(f"{path.relative_to(ROOT)}: {name} links {lib} ({owner[lib]} is not below {owner[name]})")
    return len(deps)


def main():
    rank = read_layers()
    errors = []
    includes = check_includes(rank, errors)
    libraries = check_links(rank, errors)
    for line in errors:
        print(line)
    if errors:
        print(f"layering: {len(errors)} violation(s)")
        return 1
    print(f"layering: {includes} includes and {libraries} libraries point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
