#!/bin/sh
# `pip install ./python`, the plain command, without any network: in a fresh virtual
# environment, with pip's own isolated build, in a network namespace of its own where the
# system allows one (else the package index is only switched off, PIP_NO_INDEX). The module
# installed must import and document itself, uninstall without a trace, and `pip wheel` must
# give a sound wheel whose RECORD holds every file with its sha256 and size.
#   pip.sh SOURCE_DIR PYTHON
set -eu
source_dir=$1
python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ztdesfire-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# A copy, so that the build's files stay out of the source tree.
cp -R "$source_dir/python" "$work/python"
rm -rf "$work/python/tests"
"$python" -m venv "$work/venv"
venv_python=$work/venv/bin/python
# No wheel directory or configuration of this machine may hand pip a build backend.
unset PIP_FIND_LINKS PIP_EXTRA_INDEX_URL PIP_INDEX_URL
export PIP_NO_INDEX=1 PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1
offline=""
if unshare -n true 2>/dev/null; then
    offline="unshare -n"
elif unshare -rn true 2>/dev/null; then
    offline="unshare -rn"
fi
cd "$work"
$offline "$venv_python" -m pip install --quiet ./python
PYTHONDONTWRITEBYTECODE=1 "$venv_python" -c '
import pydoc, ztdesfire
assert "list_devices" in pydoc.render_doc(ztdesfire.Card)
print("pip: installed", ztdesfire.__file__)
'
$offline "$venv_python" -m pip uninstall --quiet --yes ztdesfire
left=$(find "$work/venv/lib" -name 'ztdesfire*' -print)
[ -z "$left" ] || { echo "pip: left after uninstall: $left" >&2; exit 1; }

$offline "$venv_python" -m pip wheel --quiet --wheel-dir "$work/wheels" ./python
"$venv_python" -m zipfile -t "$work"/wheels/ztdesfire-*-py3-none-any.whl >/dev/null
"$venv_python" - "$work"/wheels/ztdesfire-*-py3-none-any.whl <<'EOF'
import base64, csv, hashlib, io, sys, zipfile

wheel = zipfile.ZipFile(sys.argv[1])
records = [name for name in wheel.namelist() if name.endswith(".dist-info/RECORD")]
assert len(records) == 1, records
rows = list(csv.reader(io.StringIO(wheel.read(records[0]).decode("utf-8"))))
assert sorted(row[0] for row in rows) == sorted(wheel.namelist()), rows
for path, digest, size in rows:
    if path == records[0]:
        assert digest == size == "", path
        continue
    data = wheel.read(path)
    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert digest == "sha256=" + expected and int(size) == len(data), path
assert "ztdesfire.py" in wheel.namelist()
print("pip: wheel", sys.argv[1].rsplit("/", 1)[-1], "with", len(rows), "files recorded")
EOF
# Installed from the wheel, pip takes its RECORD and uninstalls by it.
$offline "$venv_python" -m pip install --quiet "$work"/wheels/ztdesfire-*-py3-none-any.whl
"$venv_python" -m pip uninstall --quiet --yes ztdesfire
left=$(find "$work/venv/lib" -name 'ztdesfire*' -print)
[ -z "$left" ] || { echo "pip: left after uninstall: $left" >&2; exit 1; }
