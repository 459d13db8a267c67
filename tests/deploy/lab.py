"""Hosts for the deploy tests: each one a network and mount namespace of its own on a bridge
in the test's namespace (the readers' side), with private copies of /etc, /usr and /var
(overlays on the real ones) and an empty /run, so that the package's files and the runbook's
scripts go where they go on a real host and nothing of the machine's own is touched. Daemons
are started by their units' commands through tests/deploy/bin/systemctl; `ssh root@ADDRESS`
reaches another host (tests/deploy/bin/ssh).

Run as root inside a network namespace of its own (`unshare --net` with lo up)."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BRIDGE = "br-lab"
NET = "10.77.0"
READERS = f"{NET}.1"  # this namespace, on the bridge


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


class Host:
    def __init__(self, lab, name, addr, hide=()):
        self.lab, self.name, self.addr = lab, name, addr
        self.dir = f"{lab.dir}/{name}"
        mounts = []
        for top in ("etc", "usr", "var"):
            for sub in ("upper", "work"):
                os.makedirs(f"{self.dir}/{top}-{sub}")
            mounts.append(f"mount -t overlay overlay -o lowerdir=/{top},upperdir={self.dir}/{top}-upper,"
                          f"workdir={self.dir}/{top}-work /{top}")
        mounts.append("mount -t tmpfs -o mode=755 tmpfs /run")
        # Directories whose machine-wide content must not show through (a database host's
        # clusters): empty here.
        mounts += [f"mount -t tmpfs -o mode=755 tmpfs {d}" for d in hide]
        # Nothing mounted here may reach the machine's own tree: / is made private. Where / is
        # not a mount point (a chroot, as a freshly made release root runs its tests in) it
        # cannot be, and the mounts stay where the chroot's maker keeps them.
        private = "{ mount --make-rprivate / 2>/dev/null || ! mountpoint -q /; }"
        setup = " && ".join([private] + mounts +
                            ["ip link set lo up", "cd /", "echo ready", "exec sleep infinity"])
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "unchanged", "--", "sh", "-c", setup],
            stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise RuntimeError(f"host {name}: namespace set-up failed")
        pid = self.holder.pid
        veth = f"v-{name}"
        run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(pid)])
        run(["ip", "link", "set", veth, "master", BRIDGE, "up"])
        self.sh(f"ip addr add {addr}/24 dev eth0 && ip link set eth0 up")
        with open(f"{lab.dir}/hosts", "a") as f:
            f.write(f"{addr} {pid}\n")

    def cmd(self, argv, check=True, timeout=120, input=None):
        """argv in this host's namespaces, as root, with the test's systemctl and ssh first on
        PATH: a CompletedProcess (stdout and stderr text)."""
        env = dict(os.environ, PATH=f"{HERE}/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   TRELOVANIK_LAB=self.lab.dir)
        # -r and -w: the holder's root and working directory (its /). Entering a mount
        # namespace starts at the namespace's own root, which in a chroot (a freshly made
        # release root) is not the one the tests run in.
        p = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n", "-m", "-r", "-w", "--"] + argv,
                           capture_output=True, text=True, env=env, timeout=timeout, input=input,
                           cwd="/")
        if check and p.returncode != 0:
            raise RuntimeError(f"{self.name}: {' '.join(argv)} exited with {p.returncode}:\n"
                               f"{p.stdout}{p.stderr}")
        return p

    def sh(self, line, **kw):
        return self.cmd(["bash", "-c", line], **kw)

    def pids(self):
        """Every process in this host's network namespace but its holder."""
        mine = os.readlink(f"/proc/{self.holder.pid}/ns/net")
        out = []
        for p in os.listdir("/proc"):
            if p.isdigit() and int(p) != self.holder.pid:
                try:
                    if os.readlink(f"/proc/{p}/ns/net") == mine:
                        out.append(int(p))
                except OSError:
                    pass
        return out

    def pids_named(self, comm):
        """This host's processes whose name is `comm` (pgrep would see every host's: there is
        no PID namespace)."""
        out = []
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == comm:
                        out.append(pid)
            except OSError:
                pass
        return out

    def main_pid(self, unit):
        """The main process of a unit the test systemctl started."""
        return int(self.sh(f"cat /run/test-systemd/{unit}.pid").stdout)

    def down(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.holder.kill()
        self.holder.wait()


class Lab:
    def __init__(self, build_dir):
        self.dir = tempfile.mkdtemp(prefix="trelovanik-lab-")
        os.chmod(self.dir, 0o755)
        open(f"{self.dir}/hosts", "w").close()
        self.hosts = []
        run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        run(["ip", "addr", "add", f"{READERS}/24", "dev", BRIDGE])
        run(["ip", "link", "set", BRIDGE, "up"])
        # The package's files as dpkg would unpack them, once for every host.
        self.package = f"{self.dir}/package"
        run(["cmake", "--install", build_dir, "--prefix", "/usr"],
            env=dict(os.environ, DESTDIR=self.package))

    def host(self, name, addr, hide=()):
        h = Host(self, name, addr, hide)
        self.hosts.append(h)
        return h

    def install_package(self, host):
        """What `apt install ./trelovanik-web_*.deb` leaves on a host."""
        host.sh(f"cp -a {self.package}/usr/. /usr/ && cp -a {self.package}/etc/. /etc/")

    def down(self):
        for h in reversed(self.hosts):
            h.down()
        if os.environ.get("KEEP_STACK_DIR"):
            print("lab files kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def wait(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return False
