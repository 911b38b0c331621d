import subprocess


def test_version_prints_client_version(velmor_bin):
    out = subprocess.run([velmor_bin, "version"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout == "2.3.4\n"
