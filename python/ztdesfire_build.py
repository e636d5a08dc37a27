"""The build backend of `pip install ./python`, written with the standard library alone.

pip builds a package in an isolated environment and first installs the backend it names there;
a backend of our own in this directory (pyproject.toml: ``backend-path = ["."]``,
``requires = []``) needs nothing installed, so that the build works without any package index.

It makes the three things pip asks of a backend (PEP 517, PEP 660):
  * a wheel (``py3-none-any``) holding ``ztdesfire.py`` and its ``.dist-info`` (METADATA,
    WHEEL, RECORD with each file's sha256), in the wheel binary format;
  * a source archive (``.tar.gz``) of this directory with its PKG-INFO;
  * an editable wheel, whose ``.pth`` file puts this directory on ``sys.path``.
The package's facts (name, version, summary...) are read from pyproject.toml's [project] table.
"""

import base64
import csv
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_MODULES = ["ztdesfire.py"]
# The files of the source archive besides PKG-INFO, relative to this directory.
_SDIST_FILES = ["pyproject.toml", "README.md", "ztdesfire.py", "ztdesfire_build.py",
                "tests/test_ztdesfire.py"]
_TAG = "py3-none-any"
_GENERATOR = "ztdesfire_build 1.0"


# --- pyproject.toml -------------------------------------------------------------------------

def _parse_value(text):
    """One TOML value of the forms our [project] table uses: a basic string, an array of
    strings, or an inline table of strings (tomllib reads the file where Python has it)."""
    text = text.strip()
    if text.startswith('"'):
        return _parse_string(text)
    if text.startswith("["):
        return [_parse_string(item.group(0)) for item in re.finditer(r'"(?:[^"\\]|\\.)*"', text)]
    if text.startswith("{"):
        return {key: _parse_string(value) for key, value in
                re.findall(r'([A-Za-z0-9_-]+)\s*=\s*("(?:[^"\\]|\\.)*")', text)}
    raise ValueError("pyproject.toml: cannot read the value %r" % text)


def _parse_string(text):
    match = re.match(r'"((?:[^"\\]|\\.)*)"', text.strip())
    if not match:
        raise ValueError("pyproject.toml: not a string: %r" % text)
    return match.group(1).encode("latin-1", "backslashreplace").decode("unicode_escape")


def _read_project_table(text):
    """Python before 3.11 has no tomllib: read [project]'s one-line keys by hand."""
    project, in_project = {}, False
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if stripped.startswith("["):
            in_project = stripped == "[project]"
            continue
        if in_project:
            key, _, value = stripped.partition("=")
            project[key.strip()] = _parse_value(value)
    return project


def _project():
    with open(os.path.join(_HERE, "pyproject.toml"), "rb") as stream:
        data = stream.read()
    try:
        import tomllib
    except ImportError:
        return _read_project_table(data.decode("utf-8"))
    return tomllib.loads(data.decode("utf-8"))["project"]


def _names(project):
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return name, project["version"], "%s-%s" % (name, project["version"])


def _metadata(project):
    """The core metadata (version 2.1) as METADATA and PKG-INFO carry it."""
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"],
             "Version: " + project["version"]]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    license_ = project.get("license")
    if isinstance(license_, dict) and "text" in license_:
        lines.append("License: " + license_["text"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    for classifier in project.get("classifiers", []):
        lines.append("Classifier: " + classifier)
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        with open(os.path.join(_HERE, readme), encoding="utf-8") as stream:
            body = stream.read()
        kind = "text/markdown" if readme.lower().endswith(".md") else "text/plain"
        lines.append("Description-Content-Type: " + kind)
    text = "\n".join(lines) + "\n"
    if body:
        text += "\n" + body
    return text.encode("utf-8")


# --- archives -------------------------------------------------------------------------------

def _timestamp():
    """SOURCE_DATE_EPOCH when set (reproducible builds), else now; zip holds no date before
    1980."""
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    return max(epoch, 315532800)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return [path, "sha256=" + digest.decode("ascii"), str(len(data))]


def _dist_info_files(project):
    stem = _names(project)[2]
    wheel = ("Wheel-Version: 1.0\nGenerator: %s\nRoot-Is-Purelib: true\nTag: %s\n"
             % (_GENERATOR, _TAG)).encode("ascii")
    return stem + ".dist-info", [("METADATA", _metadata(project)), ("WHEEL", wheel)]


def _write_wheel(wheel_directory, files):
    """files: (path in the wheel, bytes) pairs; the dist-info's RECORD is added last."""
    project = _project()
    stem = _names(project)[2]
    dist_info, info_files = _dist_info_files(project)
    entries = list(files) + [(dist_info + "/" + path, data) for path, data in info_files]
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, data in entries:
        writer.writerow(_record_line(path, data))
    writer.writerow([dist_info + "/RECORD", "", ""])
    entries.append((dist_info + "/RECORD", record.getvalue().encode("utf-8")))

    filename = "%s-%s.whl" % (stem, _TAG)
    date = time.gmtime(_timestamp())[:6]
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        for path, data in entries:
            info = zipfile.ZipInfo(path, date_time=date)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return filename


def _read(path):
    with open(os.path.join(_HERE, path), "rb") as stream:
        return stream.read()


# --- the hooks pip calls --------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info, info_files = _dist_info_files(_project())
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for path, data in info_files:
        with open(os.path.join(metadata_directory, dist_info, path), "wb") as stream:
            stream.write(data)
    return dist_info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(path, _read(path)) for path in _MODULES])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path line in a .pth file: site adds this directory to sys.path at start-up, so the
    # module is imported from the source tree and edits take effect without reinstalling.
    name = _names(_project())[0]
    return _write_wheel(wheel_directory, [("_%s_editable.pth" % name,
                                           (_HERE + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    stem = _names(project)[2]
    filename = stem + ".tar.gz"
    mtime = _timestamp()

    def add(archive, path, data):
        info = tarfile.TarInfo("%s/%s" % (stem, path))
        info.size, info.mtime, info.mode = len(data), mtime, 0o644
        archive.addfile(info, io.BytesIO(data))

    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz",
                      format=tarfile.PAX_FORMAT) as archive:
        for path in _SDIST_FILES:
            if os.path.isfile(os.path.join(_HERE, path)):
                add(archive, path, _read(path))
        add(archive, "PKG-INFO", _metadata(project))
    return filename
