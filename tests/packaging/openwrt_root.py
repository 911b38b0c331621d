"""A root laid out like an OpenWrt router's, for running the package's init
script and program as a router would: the package's files, busybox for the
shell and its applets, stand-ins for rc.common and the UCI functions that
record what procd would be told, no /usr/lib/ssl and no SSL_CERT_*
variables. Commands run chrooted into it inside a mount namespace of their
own (with /proc and /dev mounted there), so they see nothing of this
machine's /etc."""

import os
import re
import shutil
import subprocess

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openwrt_stubs")
BUSYBOX = "/usr/bin/busybox"


def namespaces_unavailable():
    """Why the root cannot be used here, or None when it can."""
    if os.geteuid() != 0:
        return "chroot and mount namespaces need root"
    for tool in ("unshare", "chroot", "mount"):
        if not shutil.which(tool):
            return f"no {tool}"
    if not os.path.exists(BUSYBOX):
        return f"no {BUSYBOX} (Debian's busybox package)"
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if r.returncode != 0:
        return "mount namespaces are not available: " + r.stderr.decode(errors="replace").strip()
    return None


def _shared_libs(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return re.findall(r"(/\S+)", out)


class OpenWrtRoot:
    def __init__(self, path, package_data, emulator=None):
        self.path = str(path)
        shutil.copytree(package_data, self.path, symlinks=True, dirs_exist_ok=True)
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "tmp", "proc", "dev", "etc/ssl/certs",
                  "overlay"):
            os.makedirs(self.at(d), exist_ok=True)
        os.symlink("tmp", self.at("var"))  # as on OpenWrt: /var is in RAM
        self.copy_in(BUSYBOX, "/bin/busybox")
        for lib in _shared_libs(BUSYBOX):
            self.copy_in(lib, lib)
        for applet in ("sh", "ash"):
            os.symlink("busybox", self.at("bin", applet))
        self.copy_in(os.path.join(STUBS, "rc.common"), "/etc/rc.common")
        self.copy_in(os.path.join(STUBS, "functions.sh"), "/lib/functions.sh")
        self.write("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n")
        self.write("/etc/passwd", "root:x:0:0:root:/root:/bin/ash\n")
        # Every other applet as a link, made by busybox itself.
        r = self.run(["/bin/busybox", "--install", "-s"])
        assert r.returncode == 0, r.stderr
        if emulator:
            host = shutil.which(emulator)
            assert host, f"no {emulator}"
            self.emulator = "/usr/bin/" + os.path.basename(host)
            self.copy_in(host, self.emulator)
        assert not os.path.exists(self.at("usr/lib/ssl"))

    def at(self, *parts):
        return os.path.join(self.path, *(p.lstrip("/") for p in parts))

    def copy_in(self, host_path, root_path):
        os.makedirs(os.path.dirname(self.at(root_path)), exist_ok=True)
        shutil.copy2(host_path, self.at(root_path))

    def write(self, root_path, text, mode=None):
        os.makedirs(os.path.dirname(self.at(root_path)), exist_ok=True)
        with open(self.at(root_path), "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(self.at(root_path), mode)

    def read(self, root_path):
        with open(self.at(root_path)) as f:
            return f.read()

    def command(self, args):
        """args run inside the root: a new mount namespace, /proc and /dev
        mounted, chrooted. The chroot execs args, so the returned command's
        process is the program itself once it runs."""
        setup = ('mount -t proc proc "$0/proc" && mount --bind /dev "$0/dev" && '
                 'cd "$0" && exec chroot "$0" "$@"')
        return ["unshare", "--mount", "--propagation", "private", "--",
                "/bin/sh", "-c", setup, self.path, *args]

    def env(self, extra=None):
        """What procd gives a service: a plain PATH and nothing of this
        machine's environment (no SSL_CERT_*); QEMU_* settings of the run
        pass through, for the emulator."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        env.update({k: v for k, v in os.environ.items() if k.startswith("QEMU_")})
        env.update(extra or {})
        return env

    def run(self, args, timeout=60, **kw):
        return subprocess.run(self.command(args), capture_output=True, env=self.env(), timeout=timeout, **kw)

    def init_script(self, action):
        """/etc/init.d/velmor ACTION under busybox ash against the stand-ins;
        returns (completed process, procd calls as [(name, [args])])."""
        r = self.run(["/etc/init.d/velmor", action])
        calls = []
        lines = self.read("/tmp/procd.log").split("\n") if os.path.exists(self.at("tmp/procd.log")) else []
        i = 0
        while i < len(lines) and lines[i]:
            name, count = lines[i].split(" ")
            args = lines[i + 1:i + 1 + int(count)]
            calls.append((name, args))
            i += 1 + int(count)
        return r, calls

    def logged(self):
        path = self.at("tmp/logger.log")
        return open(path).read() if os.path.exists(path) else ""


def instance_params(calls):
    """The params of the one instance the calls open: {name: [args]}."""
    opened = [i for i, (name, _) in enumerate(calls) if name == "procd_open_instance"]
    assert len(opened) == 1, calls
    params = {}
    for name, args in calls[opened[0] + 1:]:
        if name == "procd_close_instance":
            return params
        if name == "procd_set_param":
            params[args[0]] = args[1:]
    raise AssertionError(f"the instance is never closed: {calls}")
