"""The OpenWrt package as opkg and a router see it, the init script and the
systemd unit."""

import os
import re
import shutil
import stat
import subprocess
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(ROOT, "packaging")
EMULATOR = ["qemu-mipsel"]

# What the package installs: path -> (kind, mode), kind "file", "dir" or
# "link:<target>".
LAYOUT = {
    "./etc": ("dir", 0o755),
    "./etc/init.d": ("dir", 0o755),
    "./etc/init.d/velmor": ("file", 0o755),
    "./etc/velmor": ("dir", 0o755),
    "./etc/velmor/config.ini": ("file", 0o600),
    "./usr": ("dir", 0o755),
    "./usr/lib": ("dir", 0o755),
    "./usr/lib/velmor": ("dir", 0o755),
    "./usr/lib/velmor/config.ini": ("link:../../../etc/velmor/config.ini", None),
    "./usr/lib/velmor/velmor": ("file", 0o755),
}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


@pytest.fixture(scope="module")
def unpacked(ipk, tmp_path_factory):
    """The package taken apart with ar and tar: (members, control dir, data root)."""
    d = tmp_path_factory.mktemp("ipk")
    members = run(["ar", "t", os.path.abspath(ipk)], cwd=d).stdout.decode().split()
    assert run(["ar", "x", os.path.abspath(ipk)], cwd=d).returncode == 0
    for part in ("control", "data"):
        (d / part).mkdir()
        r = run(["tar", "-xzf", str(d / f"{part}.tar.gz"), "-C", str(d / part)])
        assert r.returncode == 0, r.stderr
    return members, d, d / "control", d / "data"


def control_fields(text):
    fields, last = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and last:
            fields[last] += "\n" + line[1:]
        else:
            last, _, value = line.partition(": ")
            fields[last] = value
    return fields


def test_the_package_is_an_ar_archive_of_three_members(ipk, unpacked):
    members, d, _, _ = unpacked
    assert members == ["debian-binary", "control.tar.gz", "data.tar.gz"]
    assert (d / "debian-binary").read_bytes() == b"2.0\n"
    assert re.fullmatch(r"velmor_2\.3\.4-\d+_mipsel_24kc\.ipk", os.path.basename(ipk)), ipk


def test_control_and_conffiles(ipk, unpacked):
    _, _, control, _ = unpacked
    fields = control_fields((control / "control").read_text())
    for name in ["Package", "Version", "Architecture", "Maintainer", "Description", "Section"]:
        assert fields.get(name), name
    assert fields["Package"] == "velmor"
    assert fields["Architecture"] == "mipsel_24kc"
    assert os.path.basename(ipk) == f"velmor_{fields['Version']}_mipsel_24kc.ipk"
    assert fields["Version"].startswith("2.3.4-")
    assert (control / "conffiles").read_text() == "/etc/velmor/config.ini\n"
    for script in ("postinst", "prerm"):
        assert os.stat(control / script).st_mode & 0o111, script


def test_data_layout_owners_and_modes(unpacked):
    _, d, _, _ = unpacked
    with tarfile.open(d / "data.tar.gz") as t:
        got = {}
        for m in t.getmembers():
            assert (m.uid, m.gid) == (0, 0), m.name
            if m.name == ".":
                continue
            if m.issym():
                got[m.name] = (f"link:{m.linkname}", None)
            else:
                got[m.name] = ("dir" if m.isdir() else "file", stat.S_IMODE(m.mode))
    assert got == LAYOUT


def test_the_packaged_program_runs_and_reads_config_ini_through_the_link(unpacked, tmp_path):
    _, _, _, data = unpacked
    root = tmp_path / "root"
    shutil.copytree(data, root, symlinks=True)
    program = str(root / "usr" / "lib" / "velmor" / "velmor")
    # The example config parses: no notice on standard error.
    r = run([*EMULATOR, program, "version"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"2.3.4\n", b"")
    # A value of the linked file ends start-up at once: it was read.
    conf = root / "etc" / "velmor" / "config.ini"
    conf.write_text(conf.read_text() + "http_proxy = socks5://proxy.lan:1080\n")
    r = run([*EMULATOR, program], stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r
    assert r.stdout.decode().splitlines()[-1] == \
        "代理服务器http_proxy只能是http://或者https://开头. 您设置的是 http_proxy=socks5://proxy.lan:1080"


def test_the_example_config_sets_the_log_bounds(unpacked):
    _, _, _, data = unpacked
    text = (data / "etc" / "velmor" / "config.ini").read_text()
    assert re.search(r"^log_max_size = \S+$", text, re.M)
    assert re.search(r"^log_keep = \d+$", text, re.M)


def shell_dialect():
    """busybox where this shellcheck knows it (0.10 and later), else dash, the
    nearest stricter dialect."""
    probe = run(["shellcheck", "--shell=busybox", "-"], input=b"true\n")
    return "busybox" if probe.returncode == 0 else "dash"


def test_the_init_script_passes_shellcheck_and_has_the_procd_shape():
    script = os.path.join(PACKAGING, "openwrt", "files", "velmor.init")
    dialect = shell_dialect()
    r = run(["shellcheck", f"--shell={dialect}", script])
    assert r.returncode == 0, (dialect, r.stdout.decode())
    text = open(script).read()
    assert text.startswith("#!/bin/sh /etc/rc.common\n")
    for needed in ["USE_PROCD=1", "START=", "procd_open_instance", "procd_set_param respawn",
                   "procd_set_param stdout 1", "procd_set_param stderr 1", "procd_close_instance",
                   '"$PROG" -log=stdout -log-level=INFO', "PROG=/usr/lib/velmor/velmor"]:
        assert needed in text, needed


def test_the_systemd_unit_verifies(unpacked, tmp_path):
    # Offline, against a root holding the packaged program and the host's
    # own units (the unit names its targets).
    _, _, _, data = unpacked
    root = tmp_path / "root"
    shutil.copytree(data, root, symlinks=True)
    units = root / "etc" / "systemd" / "system"
    units.mkdir(parents=True)
    shutil.copy(os.path.join(PACKAGING, "systemd", "velmor.service"), units)
    shutil.copytree("/usr/lib/systemd/system", root / "usr" / "lib" / "systemd" / "system", symlinks=True)
    r = run(["systemd-analyze", "--no-pager", "verify", f"--root={root}", "velmor.service"],
            stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout + r.stderr) == (0, b"")
    text = open(units / "velmor.service").read()
    for needed in ["ExecStart=/usr/lib/velmor/velmor -log=stdout", "Restart=always", "RestartSec=",
                   "SuccessExitStatus=1"]:
        assert needed in text, needed
