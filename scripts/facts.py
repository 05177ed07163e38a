#!/usr/bin/env python3
"""Writes the copies of the interface's facts from the tables in facts/, or checks them.

    scripts/facts.py           rewrites every generated region from facts/*.txt
    scripts/facts.py --check   fails (and shows the difference) where a copy differs

Each table in facts/ is the one place a fact is written: the device models, the
reference codes, the packet types, the bit rates with their timing, the error codes and
types, and what a device's error report becomes. The files that need a fact hold it between two marker lines,

    <comment> generated from facts/models.txt by scripts/facts.py: NAME
    ...
    <comment> end of generated NAME

and this script writes what lies between them. A few copies that are not worth a
region (the library's reference dispatch tables, the README's lists) are checked
instead. The device simulator and the fuzzers' oracles keep their own copies on
purpose: they check the library, so nothing here touches them.
"""

import difflib
import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
FACTS = REPO / "facts"


def table(name):
    """The rows of facts/NAME.txt as lists of stripped fields."""
    rows = []
    for line in (FACTS / f"{name}.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            rows.append([field.strip() for field in line.split("|")])
    return rows


MODELS = [
    {"type": int(t), "define": d, "can": int(c), "lin": int(l), "tcp": tr == "TCP", "name": n}
    for t, d, c, l, tr, n in table("models")
]
def ref_row(code, name, set_value, get_value, note=""):
    dirs = ("S" if set_value != "-" else "") + ("G" if get_value != "-" else "")
    if set_value == get_value:
        parts = [f"S, G: {set_value}"]
    else:
        parts = [f"{d}: {v}" for d, v in (("S", set_value), ("G", get_value)) if v != "-"]
    comment = "; ".join(parts + ([note] if note else []))
    return {"code": int(code), "name": name, "dirs": dirs, "set": set_value, "get": get_value, "comment": comment}


REFS = [ref_row(*row) for row in table("reference_codes")]
PACKETS = [
    {"type": int(t, 16), "name": n, "direction": d, "rule": r, "item": int(i), "frames": f == "yes"}
    for t, n, d, r, i, f in table("packet_types")
]
RATES = [
    {"phase": p, "rate": int(r), "name": n, "tseg1": int(a), "tseg2": int(b), "sjw": int(s), "brp": int(p2)}
    for p, r, n, a, b, s, p2 in table("bit_rates")
]
ERRORS = [{"kind": k, "value": v, "name": n, "comment": c, "words": w} for k, v, n, c, w in table("errors")]
BUS_DETAILS = [
    {"detail": int(d, 16), "code": c, "errdetail": int(e.split("+")[0], 16), "channel": "+channel" in e, "type": t,
     "sub": int(st)}
    for d, c, e, t, st in table("device_errors")
]
DEVICE_CODES = [{"code": int(c, 16), "record": r, "detail": d, "words": w} for c, r, d, w in table("device_error_codes")]


def error_value(kind, name):
    """The value of a YCAN_ERR_CODE_ (kind code) or YCAN_ERR_TYPE_ (kind type) name of facts/errors.txt."""
    return int(next(e["value"] for e in ERRORS if e["kind"] == kind and e["name"] == name), 0)


def rates(phase):
    return [r for r in RATES if r["phase"] == phase]


def rate_list(phase, last_joint):
    values = [str(r["rate"]) for r in rates(phase)]
    return ", ".join(values[:-1]) + last_joint + values[-1]


def aligned_defines(rows):
    """#define lines with their comments aligned one column after the longest."""
    heads = [f"#define {name} {value}" for name, value, _ in rows]
    width = max(len(h) for h in heads) + 1
    return [h.ljust(width) + f"/* {c} */" if c else h for h, (_, _, c) in zip(heads, rows)]


# -- renderers: each returns the lines of one region


def header_models():
    rows = []
    for m in MODELS:
        counts = f"{m['can']} CAN" + (f", {m['lin']} LIN" if m["lin"] else "")
        rows.append((f"YCAN_MODEL_{m['define']}", m["type"], f"{'TCP' if m['tcp'] else 'UDP'}, {counts}"))
    return aligned_defines(rows)


def header_refs():
    return aligned_defines([(f"YCAN_REF_{r['name']}", r["code"], r["comment"]) for r in REFS])


def header_bit_rates(phase):
    prefix = "YCAN_NOMINAL_BAUD_" if phase == "nominal" else "YCAN_DATA_BAUD_"
    return [f"#define {prefix}{r['name']} {r['rate']}" for r in rates(phase)]


def header_errors(kind, prefix):
    rows = [(prefix + e["name"], e["value"] + ("u" if kind == "code" else ""), e["comment"]) for e in ERRORS
            if e["kind"] == kind and e["name"]]
    return aligned_defines(rows)


def library_models():
    rows = [f"    {{YCAN_MODEL_{m['define']}, {m['can']}, {m['lin']}, {int(m['tcp'])}, \"{m['name']}\"}}," for m in MODELS]
    return [f"constexpr std::array<DeviceModel, {len(MODELS)}> kDeviceModels{{{{", *rows, "}};"]


def tool_models():
    return [
        f"    {{YCAN_MODEL_{m['define']}, \"{m['name']}\", {m['can']}, {m['lin']}, {'false' if m['tcp'] else 'true'}}},"
        for m in MODELS
    ]


def timing_rows(phase):
    width = max(len(str(r["rate"])) for r in RATES) + 1
    return [
        f"    {{{(str(r['rate']) + ',').ljust(width)} {r['tseg1']:>2}, {r['tseg2']}, {r['sjw']}, {r['brp']:>2}}},"
        for r in rates(phase)
    ]


def library_timings():
    return [
        "constexpr BitTiming kNominalTimings[] = {",
        *timing_rows("nominal"),
        "};",
        "",
        "constexpr BitTiming kDataTimings[] = {",
        *timing_rows("data"),
        "};",
        "",
        "// What a value outside the tables is told.",
        f'constexpr const char* kNotNominal = "is not a nominal bit rate ({rate_list("nominal", " or ")})";',
        f'constexpr const char* kNotData = "is not a data bit rate ({rate_list("data", " or ")})";',
    ]


def tool_bit_rates():
    out = []
    for phase, prefix, array in (("nominal", "YCAN_NOMINAL_BAUD_", "kNominalBitrates"),
                                 ("data", "YCAN_DATA_BAUD_", "kDataBitrates")):
        out.append(f"constexpr uint32_t {array}[] = {{")
        out += [f"    {prefix}{r['name']}," for r in rates(phase)]
        out.append("};")
        out.append(f'constexpr const char* {array}Text = "{rate_list(phase, ", ")}";')
    return out


RULES = {"non-empty": "kNonEmpty", "multiple": "kItemMultiple", "exact": "kExactItem", "any": "kAnyLength"}
LUA_RULES = {"non-empty": "NON_EMPTY", "multiple": "ITEM_MULTIPLE", "exact": "EXACT_ITEM", "any": "ANY_LENGTH"}


def library_packet_types():
    return [f"inline constexpr uint8_t PACKET_TYPE_{p['name']} = 0x{p['type']:02X};" for p in PACKETS]


def library_head_rules():
    return [
        f"    {{PACKET_TYPE_{p['name']}, HeadRule::{RULES[p['rule']]}, {p['item']}, {str(p['frames']).lower()}}},"
        for p in PACKETS
    ]


def lua_packet_types():
    consts, values = [], []
    for p in PACKETS:
        consts.append(f"T_{p['name']}")
        values.append(f"0x{p['type']:02X}")
    lines = []
    for i in range(0, len(consts), 4):
        lines.append(f"local {', '.join(consts[i:i + 4])} = {', '.join(values[i:i + 4])}")
    lines += ["", "-- The packet types: name, head rule and item size (0: the payload has no items).",
              "local packet_types = {"]
    lines += [f"    [T_{p['name']}] = {{ name = \"{p['name']}\", rule = {LUA_RULES[p['rule']]}, item = {p['item']} }},"
              for p in PACKETS]
    lines.append("}")
    return lines


def lua_error_names():
    def names(kind):
        return ", ".join(f"[{e['value']}] = \"{e['words']}\"" for e in ERRORS if e["kind"] == kind)

    return [f"local error_type_names = {{ {names('type')} }}", f"local node_state_names = {{ {names('node')} }}"]


def library_error_rows():
    rows = ["constexpr ErrInfoRow kBusErrorRows[] = {  // code 0xE1, by detail"]
    rows += [f"    {{0x{d['detail']:02X}, YCAN_ERR_CODE_{d['code']}, 0x{d['errdetail']:02X}, {str(d['channel']).lower()}}},"
             for d in BUS_DETAILS]
    rows += ["};", "constexpr ErrInfoRow kErrorCodeRows[] = {  // by code"]
    rows += [f"    {{0x{c['code']:02X}, YCAN_ERR_CODE_{c['record']}, {c['detail']}, false}}," for c in DEVICE_CODES
             if c["record"] != "-"]
    rows += ["};", "constexpr BusErrorKind kBusErrorKinds[] = {"]
    rows += [f"    {{0x{d['detail']:02X}, YCAN_ERR_TYPE_{d['type']}, {d['sub']}}}," for d in BUS_DETAILS]
    rows.append("};")
    return rows


def lua_device_errors():
    lines = ["-- Code 0xE1 by its bus-error detail: the channel error record and the error classes.",
             "local bus_error_details = {"]
    for d in BUS_DETAILS:
        lines.append(f"    [0x{d['detail']:02X}] = {{ code = 0x{error_value('code', d['code']):02X}, "
                     f"detail = 0x{d['errdetail']:02X}, channel = {str(d['channel']).lower()}, "
                     f"type = {error_value('type', d['type'])}, sub = {d['sub']} }},")
    lines += ["}", "-- The channel error record of the other codes that have one.", "local error_code_records = {"]
    lines += [f"    [0x{c['code']:02X}] = {{ 0x{error_value('code', c['record']):02X}, {c['detail']} }},"
              for c in DEVICE_CODES if c["record"] != "-"]
    lines += ["}", "local error_code_names = {"]
    lines += [f"    [0x{c['code']:02X}] = \"{c['words']}\"," for c in DEVICE_CODES]
    lines.append("}")
    return lines


def python_models():
    return [f"        Model({m['type']}, {m['can']}, {m['lin']}, {m['tcp']}, \"{m['name']}\")," for m in MODELS]


def python_refs():
    return [f"    {r['name']} = {r['code']}" for r in REFS]


def python_bit_rates():
    return [
        f"NOMINAL_BITRATES = ({', '.join(str(r['rate']) for r in rates('nominal'))})",
        f"DATA_BITRATES = ({', '.join(str(r['rate']) for r in rates('data'))})",
    ]


def readme_models():
    tcp = [m for m in MODELS if m["tcp"]]
    lines = ["| model | type | CAN | LIN | model | type | CAN | LIN |", "|---|---|---|---|---|---|---|---|"]
    for t in tcp:
        u = next((m for m in MODELS if m["type"] == t["type"] + 1 and not m["tcp"]), None)
        cell = lambda m: f"`YCAN_MODEL_{m['define']}` | {m['type']} | {m['can']} | {m['lin']}" if m else " | | | "
        lines.append(f"| {cell(t)} | {cell(u)} |")
    return lines


# (file, region, renderer, comment leader); source_of names its table.
REGIONS = [
    ("include/ternlink.h", "models", header_models, "/*"),
    ("include/ternlink.h", "error codes", lambda: header_errors("code", "YCAN_ERR_CODE_"), "/*"),
    ("include/ternlink.h", "error types", lambda: header_errors("type", "YCAN_ERR_TYPE_"), "/*"),
    ("include/ternlink.h", "node states", lambda: header_errors("node", "YCAN_NODE_"), "/*"),
    ("include/ternlink.h", "reference codes", header_refs, "/*"),
    ("include/ternlink.h", "nominal bit rates", lambda: header_bit_rates("nominal"), "/*"),
    ("include/ternlink.h", "data bit rates", lambda: header_bit_rates("data"), "/*"),
    ("src/device/device_models.cpp", "models", library_models, "//"),
    ("src/device/config/dynamic_config.cpp", "bit rates", library_timings, "//"),
    ("src/protocol/packet_types.h", "packet types", library_packet_types, "//"),
    ("src/protocol/packet_framing.cpp", "head rules", library_head_rules, "//"),
    ("src/protocol/packet_errors.cpp", "device errors", library_error_rows, "//"),
    ("tools/cli/session.cpp", "models", tool_models, "//"),
    ("tools/cli/session.cpp", "bit rates", tool_bit_rates, "//"),
    ("python/ternlink/constants.py", "reference codes", python_refs, "#"),
    ("python/ternlink/constants.py", "models", python_models, "#"),
    ("python/ternlink/constants.py", "bit rates", python_bit_rates, "#"),
    ("wireshark/ternlink.lua", "packet types", lua_packet_types, "--"),
    ("wireshark/ternlink.lua", "error names", lua_error_names, "--"),
    ("wireshark/ternlink.lua", "device errors", lua_device_errors, "--"),
    ("README.md", "models", readme_models, "<!--"),
]


def source_of(region):
    """The table of facts/ a region is written from."""
    if region in ("models", "reference codes", "packet types"):
        return region.replace(" ", "_")
    if region == "head rules":
        return "packet_types"
    if region == "device errors":
        return "device_errors.txt and facts/device_error_codes"
    return "bit_rates" if "bit rates" in region else "errors"


def marker(leader, text):
    closing = {"/*": " */", "<!--": " -->"}.get(leader, "")
    return f"{leader} {text}{closing}"


def render(text, path, region, lines, leader):
    begin = marker(leader, f"generated from facts/{source_of(region)}.txt by scripts/facts.py: {region}")
    end = marker(leader, f"end of generated {region}")
    all_lines = text.split("\n")
    try:
        start = all_lines.index(begin)
        stop = all_lines.index(end, start)
    except ValueError:
        raise SystemExit(f"{path}: no region '{region}' (the lines '{begin}' and '{end}')")
    return "\n".join(all_lines[: start + 1] + lines + all_lines[stop:])


def held_copies():
    """Copies checked rather than written; a list of problems."""
    problems = []
    source = (REPO / "src/device/device_reference.cpp").read_text()
    for direction, table_name in (("S", "kSet"), ("G", "kGet")):
        body = re.search(table_name + r"\[\] = \{(.*?)\n\};", source, re.S)
        have = set(re.findall(r"^    \{YCAN_REF_(\w+),", body.group(1), re.M)) if body else set()
        want = {r["name"] for r in REFS if direction in r["dirs"]}
        if have != want:
            problems.append(f"src/device/device_reference.cpp {table_name}: codes {sorted(have ^ want)} differ "
                            f"from the {direction} codes of facts/reference_codes.txt")
    project = re.search(r"^project\(TERNLINK VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text(), re.M)
    package = re.search(r'^__version__ = "([0-9.]+)"$', (REPO / "python/ternlink/_version.py").read_text(), re.M)
    if not project or not package or project.group(1) != package.group(1):
        problems.append("python/ternlink/_version.py: __version__ is not the version of CMakeLists.txt's project()")
    readme = (REPO / "README.md").read_text()
    for phase in ("nominal", "data"):
        if rate_list(phase, " or ") not in readme:
            problems.append(f"README.md: the {phase} bit rates are not '{rate_list(phase, ' or ')}'")
    return problems


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        raise SystemExit(__doc__)
    texts = {}
    for path, region, renderer, leader in REGIONS:
        text = texts.get(path) or (REPO / path).read_text()
        texts[path] = render(text, path, region, renderer(), leader)
    failed = False
    for path, text in texts.items():
        old = (REPO / path).read_text()
        if text == old:
            continue
        if check:
            failed = True
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), text.splitlines(True), path, path + " (from facts/)"))
        else:
            (REPO / path).write_text(text)
            print(f"wrote {path}")
    for problem in held_copies():
        failed = True
        print(problem)
    if failed:
        print("facts: copies differ from facts/; run scripts/facts.py and mend what it cannot write" if check
              else "facts: mend the copies above by hand")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
