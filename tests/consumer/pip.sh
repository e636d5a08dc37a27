#!/bin/sh
# `pip install ./python` without any network: the package index is never asked (--no-index),
# and the build uses the system's setuptools (--no-build-isolation; Debian's
# python3-setuptools). The module installed must then import and document itself.
#   pip.sh SOURCE_DIR PYTHON
set -eu
source_dir=$1
python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ztdesfire-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# A copy, so that the build's files stay out of the source tree.
cp -R "$source_dir/python" "$work/python"
rm -rf "$work/python/tests"
"$python" -m pip install --quiet --disable-pip-version-check --no-index --no-build-isolation \
    --target "$work/target" "$work/python"
[ -f "$work/target/ztdesfire.py" ] || { echo "pip: no ztdesfire.py installed" >&2; exit 1; }
ls -d "$work/target"/ztdesfire-*.dist-info >/dev/null || { echo "pip: no metadata" >&2; exit 1; }
PYTHONPATH=$work/target PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import pydoc, ztdesfire
assert "list_devices" in pydoc.render_doc(ztdesfire.Card)
print("pip: installed", ztdesfire.__file__)
'
