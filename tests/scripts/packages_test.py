#!/usr/bin/python3
"""Every header and library a build tree used comes from a Debian package that scripts/deps
installs, directly or as a dependency of one it lists, or from the base system.

A package installed by hand on a developer's machine makes the build pass there and fail on
a fresh one; this finds it from what the compiler and the linker actually read (ninja's
dependency records and the link lines), names the package, and fails.

    packages_test.py BUILD_DIR SOURCE_DIR
"""
import os
import shlex
import subprocess
import sys

SKIP = 77


def run(args, check=True):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        sys.exit(f"packages_test: {' '.join(args)} failed: {r.stderr.strip()}")
    return r


def inside(path, roots):
    return any(path == r or path.startswith(r + os.sep) for r in roots)


def used_files(build, own):
    """Absolute paths of the headers compiled, the libraries linked and the CMake packages
    the configuration read, outside our trees."""
    files = set()
    # What the configuration read (find_package's config files, pkg-config's .pc files are
    # not listed, but their libraries are on the link lines): the inputs of build.ninja.
    for line in run(["ninja", "-C", build, "-t", "query", "build.ninja"]).stdout.splitlines():
        path = line.strip().lstrip("|").strip()
        if os.path.isabs(path) and not inside(path, own):
            files.add(os.path.normpath(path))
    for line in run(["ninja", "-C", build, "-t", "deps"]).stdout.splitlines():
        if line.startswith("    "):
            path = os.path.normpath(line.strip())
            if os.path.isabs(path) and not inside(path, own):
                files.add(path)
    compiler = None
    commands = run(["ninja", "-C", build, "-t", "commands"]).stdout.splitlines()
    # CMake wraps a link in ": && ... && :"; every part is a command of its own.
    for cmd in (part.strip() for line in commands for part in line.split("&&")):
        try:
            words = shlex.split(cmd)
        except ValueError:
            continue
        if not words or " -c " in f" {cmd} " or "-o" not in words:
            continue
        if not os.path.basename(words[0]).startswith(("c++", "g++", "clang++", "gcc", "cc", "clang")):
            continue
        compiler = compiler or words[0]
        search = [w[2:] for w in words if w.startswith("-L")]
        for w in words:
            if w.startswith("-l") and len(w) > 2:
                files.add(find_library(words[0], search, w[2:]))
            elif os.path.isabs(w) and (w.endswith(".a") or ".so" in os.path.basename(w)):
                path = os.path.normpath(w)
                if not inside(path, own):
                    files.add(path)
    return files


def find_library(compiler, search, name):
    for d in search:
        for suffix in (".so", ".a"):
            p = os.path.join(d, f"lib{name}{suffix}")
            if os.path.exists(p):
                return os.path.normpath(p)
    for suffix in (".so", ".a"):
        p = run([compiler, f"-print-file-name=lib{name}{suffix}"]).stdout.strip()
        if os.path.isabs(p):
            return os.path.normpath(p)
    return f"-l{name} (not found by {compiler})"


def variants(path):
    """The names dpkg may know a file by: as given, resolved, and across the /usr merge."""
    out = [path]
    real = os.path.realpath(path)
    for p in (path, real):
        for a, b in (("/usr/lib/", "/lib/"), ("/lib/", "/usr/lib/"), ("/usr/bin/", "/bin/")):
            if p.startswith(a):
                out.append(b + p[len(a):])
        out.append(p)
    seen = []
    for p in out:
        if p not in seen:
            seen.append(p)
    return seen


def owners(files):
    names = sorted({v for f in files for v in variants(f) if os.path.isabs(v)})
    owned = {}
    # dpkg -S exits non-zero when some path has no owner; the others are still printed.
    for i in range(0, len(names), 2000):
        out = run(["dpkg-query", "-S", *names[i:i + 2000]], check=False).stdout
        for line in out.splitlines():
            if line.startswith("diversion ") or ": " not in line:
                continue
            pkgs, path = line.split(": ", 1)
            owned[path] = [p.strip().split(":")[0] for p in pkgs.split(",")]
    result = {}
    for f in files:
        for v in variants(f):
            if v in owned:
                result[f] = owned[v]
                break
    return result


def installed():
    """name -> (first alternatives of Depends and Pre-Depends, provides), base system roots."""
    fmt = "${Package}\t${Status}\t${Priority}\t${Essential}\t${Depends}\t${Pre-Depends}\t${Provides}\n"
    pkgs, provides, base = {}, {}, set()
    for line in run(["dpkg-query", "-W", "-f", fmt]).stdout.splitlines():
        name, status, prio, essential, dep, pre, prov = (line.split("\t") + [""] * 7)[:7]
        if not status.endswith(" installed"):
            continue
        clauses = []
        for field in (dep, pre):
            for clause in field.split(","):
                alts = [a.strip().split(" ")[0].split(":")[0] for a in clause.split("|") if a.strip()]
                if alts:
                    clauses.append(alts)
        pkgs[name] = clauses
        for p in prov.split(","):
            p = p.strip().split(" ")[0]
            if p:
                provides.setdefault(p, []).append(name)
        # What every Debian root has: mmdebstrap's minbase is Essential and Priority required.
        if essential == "yes" or prio == "required":
            base.add(name)
    return pkgs, provides, base


def closure(roots, pkgs, provides):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for alts in pkgs.get(name, []):
            # A fresh install takes the first alternative apt can satisfy; count the first
            # one installed here, or what provides it.
            for a in alts:
                if a in pkgs:
                    todo.append(a)
                    break
                if a in provides:
                    todo.extend(provides[a])
                    break
    return seen


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, source = (os.path.realpath(a) for a in sys.argv[1:])
    if not os.path.exists(os.path.join(build, "build.ninja")):
        print(f"packages_test: {build} is not a Ninja tree; skipped")
        return SKIP
    listed = run([os.path.join(source, "scripts", "deps"), "--list", "build", "run", "test", "bench"]).stdout.split()
    pkgs, provides, base = installed()
    unknown = [p for p in listed if p not in pkgs]
    allowed = closure(set(listed) | base, pkgs, provides)

    own = [build, source]
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                own.append(os.path.realpath(line.split("=", 1)[1].strip()))
    files = used_files(build, own)
    who = owners(files)
    problems = {}
    for f in sorted(files):
        if f not in who:
            problems.setdefault("", []).append(f)
        elif not any(p in allowed for p in who[f]):
            problems.setdefault(", ".join(who[f]), []).append(f)

    print(f"packages_test: {len(files)} headers and libraries from "
          f"{len({p for ps in who.values() for p in ps})} packages; scripts/deps lists {len(listed)}")
    if unknown:
        print(f"packages_test: listed but not installed here (their dependencies not counted): {' '.join(unknown)}")
    for pkg, paths in sorted(problems.items()):
        more = f" and {len(paths) - 3} more" if len(paths) > 3 else ""
        if pkg:
            print(f"packages_test: FAIL: package {pkg} is used by the build but scripts/deps does not "
                  f"install it: {', '.join(paths[:3])}{more}")
        else:
            print(f"packages_test: FAIL: used by the build but from no Debian package (installed by "
                  f"hand?): {', '.join(paths[:3])}{more}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
