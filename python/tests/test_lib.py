"""The ctypes bindings against include/ternlink.h and the library's own tables.

Record layouts are compared with what a C compiler makes of the header, so a field of
the wrong width or place in either fails here.
"""

import ctypes
import re
import shutil
import subprocess
import sys

import pytest
from conftest import BUILD, HEADER, LIBRARY, REPO, python_env

from ternlink import lib
from ternlink.constants import DATA_BITRATES, MODELS, NOMINAL_BITRATES, DataType, Ref
from ternlink.errors import LibraryError
from ternlink.references import GET, SET

HEADER_TEXT = HEADER.read_text()


def field_paths(cls, prefix=""):
    """(C member designator, offset, size) of every field, nested records included."""
    for name, ctype, *_ in cls._fields_:
        descriptor = getattr(cls, name)
        path = prefix + name
        yield path, descriptor.offset, descriptor.size
        if issubclass(ctype, (ctypes.Structure, ctypes.Union)):
            for sub, offset, size in field_paths(ctype, path + "."):
                yield sub, descriptor.offset + offset, size


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    """{record: (size, {member: (offset, size)})} as the C compiler lays the header out."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "a C compiler is needed to check the records against the header"
    lines = ["#include <stdio.h>", "#include <stddef.h>", '#include "ternlink.h"', "int main(void) {"]
    for name, cls in lib.RECORDS.items():
        lines.append(f'printf("%s %zu\\n", "{name}", sizeof({name}));')
        for path, _, _ in field_paths(cls):
            lines.append(
                f'printf("%s %s %zu %zu\\n", "{name}", "{path}", offsetof({name}, {path}), '
                f"sizeof((({name}*)0)->{path}));"
            )
    lines += ["return 0;", "}"]
    folder = tmp_path_factory.mktemp("layout")
    source, program = folder / "layout.c", folder / "layout"
    source.write_text("\n".join(lines))
    # The header includes the version header the build generates.
    includes = ["-I", str(HEADER.parent), "-I", str(BUILD / "include")]
    subprocess.run([compiler, "-std=c99", *includes, str(source), "-o", str(program)], check=True)
    layout = {}
    for line in subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 2:
            layout.setdefault(parts[0], [0, {}])[0] = int(parts[1])
        else:
            layout.setdefault(parts[0], [0, {}])[1][parts[1]] = (int(parts[2]), int(parts[3]))
    return layout


def test_every_header_record_has_a_binding():
    declared = set(re.findall(r"typedef (?:struct|union) (tag\w+) \{", HEADER_TEXT))
    assert declared == set(lib.RECORDS)


@pytest.mark.parametrize("name", sorted(lib.RECORDS))
def test_record_layout_matches_the_header(c_layout, name):
    cls = lib.RECORDS[name]
    size, members = c_layout[name]
    assert ctypes.sizeof(cls) == size
    assert {path: (offset, width) for path, offset, width in field_paths(cls)} == members


C_TYPES = {
    "uint8_t": ctypes.c_uint8,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "YCANDeviceHandle": lib.YCANDeviceHandle,
    "YCANChannelHandle": lib.YCANChannelHandle,
}


def c_type(text):
    text = text.replace("const ", "").strip()
    if text.endswith("*"):
        target = text[:-1].strip()
        if target == "void":
            return ctypes.c_void_p
        return ctypes.POINTER(lib.RECORDS.get(target) or C_TYPES[target])
    return C_TYPES[text]


def test_exports_match_the_header_declarations():
    declared = re.findall(r"^(\w+) (\w+)\(([^;]*)\);", HEADER_TEXT, re.M)
    assert [name for _, name, _ in declared] == list(lib.EXPORTS)
    for result, name, arguments in declared:
        types = [c_type(re.sub(r"\w+$", "", a.strip())) for a in arguments.replace("\n", " ").split(",")]
        assert lib.EXPORTS[name] == (c_type(result), types), name


def test_the_library_exports_all_32_functions():
    library = lib.load(LIBRARY)
    assert all(callable(getattr(library, name)) for name in lib.EXPORTS)
    assert len(lib.EXPORTS) == 32


def test_constants_carry_the_header_names():
    refs = {m[0]: int(m[1]) for m in re.findall(r"#define YCAN_REF_(\w+)[ \\\n]+(\d+)", HEADER_TEXT)}
    assert refs == {r.name: r.value for r in Ref}
    types = {m[0]: int(m[1]) for m in re.findall(r"YCAN_DATA_(\w+) = (\d+)", HEADER_TEXT)}
    assert types == {t.name: t.value for t in DataType}


def header_value_kinds():
    """{(direction, code): kind} from the comments of the header's reference codes."""
    kinds = {}
    for name, comment in re.findall(r"#define YCAN_REF_(\w+)[ \\\n]+\d+ +/\* (.*?) \*/", HEADER_TEXT):
        comment = re.sub(r"\s*\([^)]*\)", "", comment)  # details in brackets may hold commas
        for part in comment.split(";"):
            match = re.match(r"\s*([SG](?:, [SG])?): ([^,]+)", part)
            if match:
                for direction in match.group(1).split(", "):
                    kinds[(direction, Ref[name])] = match.group(2).strip()
    return kinds


def normalized(kind):
    kind = re.sub(r"\s*\(.*\)$", "", kind)
    if kind.startswith("char[") or kind == "text":
        return "text"
    return re.sub(r"^(\w+)\[[^\]]*\]$", r"\1 array", kind)  # "T[count ...]" is an array of T


def test_reference_value_types_match_the_header():
    kinds = header_value_kinds()
    assert kinds, "the header's reference-code comments no longer parse"
    for (direction, code), kind in kinds.items():
        table = SET if direction == "S" else GET
        if code == Ref.CODE_27:
            continue  # always fails; no typed form
        assert code in table, (direction, code)
        assert normalized(table[code].kind) == normalized(kind), (direction, code)


def facts(name):
    """The rows of facts/NAME.txt, the tables every copy of a fact is written from."""
    lines = (REPO / "facts" / f"{name}.txt").read_text().splitlines()
    return [[f.strip() for f in line.split("|")] for line in lines if line.strip() and not line.startswith("#")]


def test_models_match_the_facts_table():
    assert {int(t): (int(c), int(l), tr == "TCP", n) for t, _, c, l, tr, n in facts("models")} == {
        m.type: (m.can_channels, m.lin_channels, m.tcp, m.name) for m in MODELS.values()
    }


def test_bit_rates_match_the_facts_table():
    rows = facts("bit_rates")
    assert tuple(int(r[1]) for r in rows if r[0] == "nominal") == NOMINAL_BITRATES
    assert tuple(int(r[1]) for r in rows if r[0] == "data") == DATA_BITRATES


def test_library_search_order(monkeypatch, tmp_path):
    monkeypatch.setenv(lib.ENV_VARIABLE, str(LIBRARY))
    assert lib.load().path == str(LIBRARY)
    monkeypatch.setenv(lib.ENV_VARIABLE, str(tmp_path / "missing.so"))
    with pytest.raises(LibraryError, match=r"missing\.so.*from \$TERNLINK_LIBRARY"):
        lib.load()
    (tmp_path / "empty.so").write_bytes(b"not a library")
    with pytest.raises(LibraryError, match=r"empty\.so"):
        lib.load(tmp_path / "empty.so")


@pytest.mark.parametrize("search_path, printed", [(True, "libTERNLINK.so 3145728"), (False, "system loader")])
def test_the_loader_search_honours_ld_library_path(search_path, printed):
    env = python_env()
    env.pop(lib.ENV_VARIABLE, None)
    env["LD_LIBRARY_PATH"] = str(LIBRARY.parent) if search_path else ""
    script = (
        "import ternlink.lib as l\n"
        "try:\n"
        "    found = l.load()\n"
        "    print(found.path, found.YCAN_OpenDevice(48, 0, 0))\n"
        "except l.LibraryError as exc:\n"
        "    print(exc)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert printed in out.stdout
