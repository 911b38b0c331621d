"""The OpenWrt package as opkg and a router see it, the init script and the
systemd unit."""

import os
import re
import shutil
import stat
import subprocess
import tarfile

import pytest

from openwrt_root import OpenWrtRoot, instance_params, namespaces_unavailable

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(ROOT, "packaging")
# A CPU without an FPU, as the routers' (qemu's default has one).
EMULATOR = ["qemu-mipsel", "-cpu", os.environ.get("QEMU_CPU", "24KEc")]

# What the package installs: path -> (kind, mode), kind "file", "dir" or
# "link:<target>".
LAYOUT = {
    "./etc": ("dir", 0o755),
    "./etc/config": ("dir", 0o755),
    "./etc/config/velmor": ("file", 0o600),
    "./etc/init.d": ("dir", 0o755),
    "./etc/init.d/velmor": ("file", 0o755),
    "./etc/velmor": ("dir", 0o755),
    "./etc/velmor/config.ini": ("file", 0o600),
    "./lib": ("dir", 0o755),
    "./lib/upgrade": ("dir", 0o755),
    "./lib/upgrade/keep.d": ("dir", 0o755),
    "./lib/upgrade/keep.d/velmor": ("file", 0o644),
    "./usr": ("dir", 0o755),
    "./usr/lib": ("dir", 0o755),
    "./usr/lib/velmor": ("dir", 0o755),
    "./usr/lib/velmor/config.ini": ("link:../../../etc/velmor/config.ini", None),
    "./usr/lib/velmor/velmor": ("file", 0o755),
}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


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
    _, d, control, data = unpacked
    fields = control_fields((control / "control").read_text())
    for name in ["Package", "Version", "Architecture", "Maintainer", "Description", "Section"]:
        assert fields.get(name), name
    assert fields["Package"] == "velmor"
    assert fields["Architecture"] == "mipsel_24kc"
    assert os.path.basename(ipk) == f"velmor_{fields['Version']}_mipsel_24kc.ipk"
    assert fields["Version"].startswith("2.3.4-")
    # The host's roots come from OpenWrt's ca-bundle.
    assert fields["Depends"] == "ca-bundle"
    # What opkg checks against the overlay's free space: the unpacked files.
    files = sum(os.path.getsize(os.path.join(top, f)) for top, _, names in os.walk(data) for f in names
                if not os.path.islink(os.path.join(top, f)))
    assert files <= int(fields["Installed-Size"]) < files + 64 * 1024
    assert (control / "conffiles").read_text() == "/etc/config/velmor\n/etc/velmor/config.ini\n"
    # sysupgrade keeps the settings.
    assert (data / "lib" / "upgrade" / "keep.d" / "velmor").read_text() == "/etc/config/velmor\n/etc/velmor/\n"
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


def test_the_program_reads_the_config_ini_beside_the_name_it_is_started_by(unpacked, tmp_path):
    # As the systemd unit starts it: the program where it is installed, its
    # name in the credentials' directory, which holds config.ini alone.
    _, _, _, data = unpacked
    creds = tmp_path / "credentials"
    creds.mkdir()
    (creds / "config.ini").write_text("[default]\nhttp_proxy = socks5://proxy.lan:1080\n")
    program = str(data / "usr" / "lib" / "velmor" / "velmor")
    r = run([*EMULATOR, "-0", str(creds / "velmor"), program], stdin=subprocess.DEVNULL)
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
    for needed in ["USE_PROCD=1", "START=", "PROG=/usr/lib/velmor/velmor"]:
        assert needed in text, needed


@pytest.fixture
def router(unpacked, tmp_path):
    """An OpenWrt-shaped root holding the package's files."""
    why = namespaces_unavailable()
    if why:
        pytest.skip(why)
    _, _, _, data = unpacked
    return OpenWrtRoot(tmp_path / "root", data)


def set_uci(router, **options):
    """Adds options to the shipped /etc/config/velmor, as uci set would."""
    text = router.read("/etc/config/velmor")
    for k, v in options.items():
        text += f"\toption {k} '{v}'\n"
    router.write("/etc/config/velmor", text)


PROCD_INSTANCE = {
    # Started through the link in /var/etc/velmor, so config.ini is read there.
    "command": ["/var/etc/velmor/velmor", "-log=stdout", "-log-level=INFO"],
    "respawn": ["3600", "10", "5"],
    "stdout": ["1"],
    "stderr": ["1"],
    "file": ["/var/etc/velmor/config.ini"],
}


def test_the_init_script_under_ash_with_nothing_in_uci_runs_etc_velmors_config(router):
    r, calls = router.init_script("start")
    assert r.returncode == 0, r.stderr
    assert instance_params(calls) == PROCD_INSTANCE
    # reload_config and LuCI's Save & Apply restart it.
    assert ("procd_add_reload_trigger", ["velmor"]) in calls
    assert os.readlink(router.at("/var/etc/velmor/velmor")) == "/usr/lib/velmor/velmor"
    assert os.readlink(router.at("/var/etc/velmor/config.ini")) == "/etc/velmor/config.ini"
    assert router.logged() == ""


def test_the_init_script_writes_config_ini_from_uci(router):
    set_uci(router, authtoken="5b7d02e4f69b8d2c", http_proxy="http://u:p%40ss@proxy.lan:3128",
            ca_file="ca.pem", loglevel="WARNING", log_keep="1")
    r, calls = router.init_script("start")
    assert r.returncode == 0, r.stderr
    want = dict(PROCD_INSTANCE, command=["/var/etc/velmor/velmor", "-log=stdout", "-log-level=WARNING"])
    assert instance_params(calls) == want
    ini = router.at("/var/etc/velmor/config.ini")
    assert not os.path.islink(ini)
    assert stat.S_IMODE(os.stat(ini).st_mode) == 0o600
    assert router.read("/var/etc/velmor/config.ini") == (
        "[default]\n"
        "authtoken = 5b7d02e4f69b8d2c\n"
        "http_proxy = http://u:p%40ss@proxy.lan:3128\n"
        "log_keep = 1\n"
        "ca_file = /etc/velmor/ca.pem\n")
    # /etc/velmor's file is left as it was.
    assert "authtoken =\n" in router.read("/etc/velmor/config.ini")

    # A reload after a change writes the new settings (procd restarts the
    # instance when the file's content changed); without any, the link again.
    set_uci(router, authtoken="0123456789abcdef")
    r, calls = router.init_script("reload")
    assert r.returncode == 0, r.stderr
    assert "authtoken = 0123456789abcdef\n" in router.read("/var/etc/velmor/config.ini")
    router.write("/etc/config/velmor", "config velmor 'main'\n\toption enabled '1'\n")
    r, calls = router.init_script("reload")
    assert instance_params(calls) == PROCD_INSTANCE
    assert os.readlink(router.at("/var/etc/velmor/config.ini")) == "/etc/velmor/config.ini"


def test_the_init_script_checks_only_enabled(router):
    # No token at all: started anyway, velmor itself says why it stops.
    r, calls = router.init_script("start")
    assert instance_params(calls)["command"][0] == "/var/etc/velmor/velmor"
    set_uci(router, enabled="0")
    r, calls = router.init_script("start")
    assert r.returncode == 0, r.stderr
    assert "procd_open_instance" not in [name for name, _ in calls]
    # Still watched, so enabling it and reload_config start it.
    assert ("procd_add_reload_trigger", ["velmor"]) in calls


@pytest.mark.parametrize("value", ["abc ;def", "a #b", "${HOME}", "%(authtoken)s"])
def test_a_uci_value_config_ini_cannot_carry_is_refused_with_a_reason(router, value):
    set_uci(router, clienttoken=value)
    r, calls = router.init_script("start")
    assert r.returncode == 1
    assert "procd_open_instance" not in [name for name, _ in calls]
    assert "option clienttoken:" in router.logged()
    assert not os.path.lexists(router.at("/var/etc/velmor/config.ini"))


@pytest.mark.parametrize("running", [True, False])
def test_postinst_restarts_a_running_velmor_onto_the_new_program(unpacked, router, running):
    _, _, control, _ = unpacked
    router.copy_in(str(control / "postinst"), "/tmp/postinst")
    if running:
        router.write("/tmp/running", "")
    r = router.run(["/bin/ash", "/tmp/postinst"])
    assert r.returncode == 0, r.stderr
    actions = router.read("/tmp/rc.log").split()
    assert actions == ["default_postinst", "running"] + (["restart"] if running else [])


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
    for needed in ["Restart=always", "RestartSec=", "SuccessExitStatus=1", "DynamicUser=yes",
                   "LogsDirectory=velmor", "StartLimitIntervalSec=", "StartLimitBurst=",
                   # velmor reads config.ini beside the name it is started by:
                   # the credential's directory.
                   "LoadCredential=config.ini:/etc/velmor/config.ini",
                   "ExecStart=@/usr/lib/velmor/velmor %d/velmor -log=stdout"]:
        assert needed in text, needed


def test_the_systemd_unit_is_hardened():
    unit = os.path.join(PACKAGING, "systemd", "velmor.service")
    r = run(["systemd-analyze", "--no-pager", "security", "--offline=true", unit], stdin=subprocess.DEVNULL)
    out = r.stdout.decode()
    m = re.search(r"Overall exposure level for velmor\.service: (\d+\.\d+)", out)
    assert m, out[-2000:]
    assert float(m.group(1)) <= 2.0, out
