#!/usr/bin/env python3
"""Writes src/url/unicode_data.cpp: the Unicode data that domain to ASCII needs (the IDNA mapping
table, canonical decompositions and compositions, combining classes, marks, bidi classes and
joining types), as compact sorted runs for binary search.

The input is a Unicode data directory laid out as the Debian packages unicode-data and
unicode-idna install it (UnicodeData.txt, DerivedNormalizationProps.txt, extracted/,
idna/IdnaMappingTable.txt). Both packages must be of the same Unicode version. The build does not
need them: the generated file is checked in.

    tools/gen_idna_tables.py [--unicode-dir DIR] [--check]

--check regenerates into memory and fails when the checked-in file differs.

To update: fetch both packages of the new version with `apt-get download unicode-data
unicode-idna` (from a Debian release that has it), unpack them with `dpkg-deb -x PKG.deb DIR`,
run this script with --unicode-dir DIR/usr/share/unicode, then run url_test.
"""

import argparse
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "src", "url", "unicode_data.cpp")
MAX_CODE_POINT = 0x10FFFF

IDNA_STATUS = {"valid": 0, "mapped": 1, "deviation": 2, "ignored": 3, "disallowed": 4}
# Order matches BidiClass in src/url/unicode_data.h; every other class is "other".
BIDI_CLASSES = ["L", "R", "AL", "AN", "EN", "ES", "CS", "ET", "ON", "BN", "NSM", "other"]
BIDI_LONG = {
    "Left_To_Right": "L", "Right_To_Left": "R", "Arabic_Letter": "AL", "Arabic_Number": "AN",
    "European_Number": "EN", "European_Separator": "ES", "Common_Separator": "CS",
    "European_Terminator": "ET", "Other_Neutral": "ON", "Boundary_Neutral": "BN",
    "Nonspacing_Mark": "NSM",
}
# Order matches JoiningType in src/url/unicode_data.h.
JOINING_TYPES = ["U", "L", "R", "D", "C", "T"]
JOINING_LONG = {"Non_Joining": "U", "Left_Joining": "L", "Right_Joining": "R", "Dual_Joining": "D",
                "Join_Causing": "C", "Transparent": "T"}


def data_lines(path):
    """(fields, raw line) of each data line, comments stripped."""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")], raw


def code_range(text):
    if ".." in text:
        first, last = text.split("..")
        return int(first, 16), int(last, 16)
    return int(text, 16), int(text, 16)


def file_version(path):
    with open(path, encoding="utf-8") as f:
        head = f.read(2000)
    match = re.search(r"Version: (\d+\.\d+\.\d+)", head) or re.search(r"-(\d+\.\d+\.\d+)\.txt", head)
    return match.group(1) if match else None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def property_by_code_point(path, names, default):
    """A list over all code points: the @missing defaults first, then the explicit lines."""
    values = [default] * (MAX_CODE_POINT + 1)
    with open(path, encoding="utf-8") as f:
        for raw in f:
            match = re.match(r"#\s*@missing:\s*([0-9A-F.]+)\s*;\s*(\w+)", raw)
            if match:
                first, last = code_range(match.group(1))
                value = names.get(match.group(2), match.group(2))
                values[first:last + 1] = [value] * (last - first + 1)
    for fields, _ in data_lines(path):
        first, last = code_range(fields[0])
        value = names.get(fields[1], fields[1])
        values[first:last + 1] = [value] * (last - first + 1)
    return values


def runs(values):
    """[(first, value)] where each value holds until the next run starts."""
    out = []
    for cp, value in enumerate(values):
        if not out or out[-1][1] != value:
            out.append((cp, value))
    return out


def read_idna(path):
    entries = [None] * (MAX_CODE_POINT + 1)
    for fields, raw in data_lines(path):
        first, last = code_range(fields[0])
        status = fields[1]
        if status not in IDNA_STATUS:
            sys.exit(f"unknown IDNA status {status!r} in: {raw.strip()}")
        mapping = ()
        if status == "mapped" or (status == "deviation" and len(fields) > 2 and fields[2]):
            mapping = tuple(int(cp, 16) for cp in fields[2].split())
        for cp in range(first, last + 1):
            entries[cp] = (IDNA_STATUS[status], mapping)
    missing = [cp for cp, entry in enumerate(entries) if entry is None]
    if missing:
        sys.exit(f"IDNA table leaves U+{missing[0]:04X} (and {len(missing) - 1} more) without a status")
    return entries


def read_unicode_data(path):
    ccc = [0] * (MAX_CODE_POINT + 1)
    mark = [0] * (MAX_CODE_POINT + 1)
    decompositions = {}
    range_start = None
    for fields, _ in data_lines(path):
        cp = int(fields[0], 16)
        name, category, combining, decomposition = fields[1], fields[2], int(fields[3]), fields[5]
        first = cp
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            first = range_start
        for c in range(first, cp + 1):
            ccc[c] = combining
            mark[c] = 1 if category.startswith("M") else 0
        if decomposition and not decomposition.startswith("<"):
            parts = tuple(int(p, 16) for p in decomposition.split())
            assert 1 <= len(parts) <= 2, decomposition
            decompositions[cp] = parts
    return ccc, mark, decompositions


def read_normalization_props(path):
    """The full composition exclusions, and the lowest code point whose NFC quick check is not
    Yes."""
    excluded = set()
    lowest_not_yes = MAX_CODE_POINT + 1
    for fields, _ in data_lines(path):
        first, last = code_range(fields[0])
        if fields[1] == "Full_Composition_Exclusion":
            excluded.update(range(first, last + 1))
        elif fields[1] == "NFC_QC":
            lowest_not_yes = min(lowest_not_yes, first)
    return excluded, lowest_not_yes


def cpp_runs(name, values_runs, value_names=None):
    lines = [f"constexpr ClassRun {name}_data[] = {{"]
    row = []
    for first, value in values_runs:
        shown = value if value_names is None else value_names.index(value)
        row.append(f"{{ 0x{first:X}, {shown} }},")
        if len(row) == 6:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return lines


def generate(unicode_dir):
    paths = {
        "idna": os.path.join(unicode_dir, "idna", "IdnaMappingTable.txt"),
        "data": os.path.join(unicode_dir, "UnicodeData.txt"),
        "norm": os.path.join(unicode_dir, "DerivedNormalizationProps.txt"),
        "bidi": os.path.join(unicode_dir, "extracted", "DerivedBidiClass.txt"),
        "joining": os.path.join(unicode_dir, "extracted", "DerivedJoiningType.txt"),
    }
    for path in paths.values():
        if not os.path.exists(path):
            sys.exit(f"{path} not found (install or unpack unicode-data and unicode-idna)")
    idna_version = file_version(paths["idna"])
    for key in ("norm", "bidi", "joining"):
        version = file_version(paths[key])
        if version != idna_version:
            sys.exit(f"{paths[key]} is Unicode {version}, the IDNA table {idna_version}: use one version")

    idna = read_idna(paths["idna"])
    ccc, mark, decompositions = read_unicode_data(paths["data"])
    excluded, lowest_not_yes = read_normalization_props(paths["norm"])
    # Text made only of code points below this is in NFC: none of them decomposes differently,
    # combines with a neighbour or has a combining class.
    nfc_stable_below = min(lowest_not_yes, min(cp for cp, value in enumerate(ccc) if value))
    bidi = property_by_code_point(paths["bidi"], BIDI_LONG, "L")
    bidi = [value if value in BIDI_CLASSES else "other" for value in bidi]
    joining = property_by_code_point(paths["joining"], JOINING_LONG, "U")

    # Mapping strings, each stored once.
    pool = []
    offsets = {}
    idna_runs = []
    for cp, (status, mapping) in enumerate(idna):
        if mapping and mapping not in offsets:
            offsets[mapping] = len(pool)
            pool.extend(mapping)
        if not idna_runs or idna_runs[-1][1:] != (status, mapping):
            idna_runs.append((cp, status, mapping))
    assert len(pool) < 0x10000, "mapping pool outgrew 16-bit offsets"
    assert max(len(m) for _, _, m in idna_runs) < 0x100

    compositions = sorted((pair[0], pair[1], cp) for cp, pair in decompositions.items()
                          if len(pair) == 2 and cp not in excluded)

    out = [
        "// Generated by tools/gen_idna_tables.py: do not edit by hand.",
        f"// Unicode {idna_version}, from the Debian packages unicode-data and unicode-idna:",
    ]
    for key in ("idna", "data", "norm", "bidi", "joining"):
        relative = os.path.relpath(paths[key], unicode_dir)
        out.append(f"//   {relative} sha256 {sha256(paths[key])}")
    out += [
        "",
        '#include "url/unicode_data.h"',
        "",
        "namespace nimbrel::url_detail::unicode_data {",
        "",
        "// clang-format off",
        "",
        "namespace {",
        "",
        "constexpr IdnaRun idna_runs_data[] = {",
    ]
    row = []
    for first, status, mapping in idna_runs:
        offset = offsets[mapping] if mapping else 0
        row.append(f"{{ 0x{first:X}, {status}, {len(mapping)}, {offset} }},")
        if len(row) == 4:
            out.append("    " + " ".join(row))
            row = []
    if row:
        out.append("    " + " ".join(row))
    out.append("};")
    out.append("")
    out.append("constexpr char32_t idna_mapping_data[] = {")
    for i in range(0, len(pool), 10):
        out.append("    " + " ".join(f"0x{cp:X}," for cp in pool[i:i + 10]))
    out.append("};")
    out.append("")
    out += cpp_runs("combining_class", runs(ccc))
    out.append("")
    out += cpp_runs("mark", runs(mark))
    out.append("")
    out += cpp_runs("bidi_class", runs(bidi), BIDI_CLASSES)
    out.append("")
    out += cpp_runs("joining_type", runs(joining), JOINING_TYPES)
    out.append("")
    out.append("constexpr Decomposition decomposition_data[] = {")
    row = []
    for cp in sorted(decompositions):
        pair = decompositions[cp]
        second = pair[1] if len(pair) == 2 else 0
        row.append(f"{{ 0x{cp:X}, 0x{pair[0]:X}, 0x{second:X} }},")
        if len(row) == 4:
            out.append("    " + " ".join(row))
            row = []
    if row:
        out.append("    " + " ".join(row))
    out.append("};")
    out.append("")
    out.append("constexpr Composition composition_data[] = {")
    row = []
    for first, second, cp in compositions:
        row.append(f"{{ 0x{first:X}, 0x{second:X}, 0x{cp:X} }},")
        if len(row) == 4:
            out.append("    " + " ".join(row))
            row = []
    if row:
        out.append("    " + " ".join(row))
    out.append("};")
    out += [
        "",
        "}",
        "",
        f'char const unicode_version[] = "{idna_version}";',
        f"char32_t const nfc_stable_below = 0x{nfc_stable_below:X};",
        "std::span<IdnaRun const> const idna_runs { idna_runs_data };",
        "std::span<char32_t const> const idna_mappings { idna_mapping_data };",
        "std::span<ClassRun const> const combining_classes { combining_class_data };",
        "std::span<ClassRun const> const marks { mark_data };",
        "std::span<ClassRun const> const bidi_classes { bidi_class_data };",
        "std::span<ClassRun const> const joining_types { joining_type_data };",
        "std::span<Decomposition const> const decompositions { decomposition_data };",
        "std::span<Composition const> const compositions { composition_data };",
        "",
        "}",
        "",
    ]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--unicode-dir", default="/usr/share/unicode")
    parser.add_argument("--check", action="store_true", help="compare with the checked-in file")
    args = parser.parse_args()
    text = generate(args.unicode_dir)
    if args.check:
        with open(OUTPUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit(f"{OUTPUT} differs from what {args.unicode_dir} generates")
        print(f"{OUTPUT} is up to date")
        return
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()
