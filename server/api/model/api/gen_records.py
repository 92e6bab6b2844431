#!/usr/bin/env python3
"""Generates the host API records from the schema files.

Reads schema/**/*.schema and writes, into the output folder:
  api/<area>.h           the enumerations and record structs of one schema area, with getters and
                         presence tests; it includes the headers of the areas its fields refer to
  api/records.h          every area's header
  api/<area>.cpp         the getters and table places of the records of one schema area
  api/tables.cpp         every descriptor table: names, fields, records, enumerations, slot types
  api/registry.cpp       the lists of every table
  records_manifest.json  every record (area, fields in order, wire name, type, required, marks)
                         and every enumeration with its values
"""
import json
import os
import re
import sys

SCALARS = {
    "text": "std::string",
    "bytes": "rec::Bytes",
    "bool": "bool",
    "int8": "std::int8_t",
    "int32": "std::int32_t",
    "int64": "std::int64_t",
    "float64": "double",
}
MARKS = ("(written when empty)", "(path)", "(query)")

# Names that cannot be C++ identifiers as they stand: keywords, and macros of the C library.
RESERVED = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
stdin stdout stderr errno assert EOF NULL major minor makedev unix linux TRUE FALSE NAN INFINITY
DOMAIN OVERFLOW UNDERFLOW EXIT_SUCCESS EXIT_FAILURE
""".split())

UPPER_PARTS = {"id", "url", "uri", "json", "ttl"}


def camel(wire):
    return "".join(p.upper() if p in UPPER_PARTS else p[:1].upper() + p[1:] for p in wire.split("_"))


def ident(name):
    return name + "_" if name in RESERVED else name


class SchemaError(Exception):
    pass


def parse_type(words, where):
    if not words:
        raise SchemaError(f"{where}: missing type")
    head = words[0]
    if head in ("list", "map"):
        return (head, parse_type(words[1:], where))
    if len(words) != 1:
        raise SchemaError(f"{where}: unexpected words {' '.join(words[1:])!r}")
    return ("name", head)


def type_text(t):
    return t[1] if t[0] == "name" else f"{t[0]} {type_text(t[1])}"


def parse_schema(root):
    records, enums = [], []
    for dirpath, _, files in sorted(os.walk(root)):
        for fn in sorted(files):
            if not fn.endswith(".schema"):
                continue
            path = os.path.join(dirpath, fn)
            area = os.path.relpath(path, root)[: -len(".schema")]
            cur = None
            with open(path, encoding="utf-8") as f:
                for n, raw in enumerate(f, 1):
                    line = raw.rstrip("\n")
                    where = f"{path}:{n}"
                    if not line.strip() or line.strip().startswith("#"):
                        continue
                    if not line.startswith(" "):
                        kind, _, name = line.partition(" ")
                        if kind not in ("record", "enum") or not re.fullmatch(r"[A-Z][A-Za-z0-9]*", name):
                            raise SchemaError(f"{where}: expected 'record Name' or 'enum Name'")
                        cur = {"kind": kind, "name": name, "area": area, "items": []}
                        (records if kind == "record" else enums).append(cur)
                        continue
                    if cur is None:
                        raise SchemaError(f"{where}: field outside a record")
                    body = line.strip()
                    if cur["kind"] == "enum":
                        value, _, vname = body.partition(" ")
                        if not re.fullmatch(r"-?\d+", value) or not re.fullmatch(r"[A-Z][A-Z0-9_]*", vname):
                            raise SchemaError(f"{where}: expected 'NUMBER NAME'")
                        cur["items"].append((int(value), vname))
                        continue
                    marks = []
                    for m in MARKS:
                        if m in body:
                            marks.append(m.strip("()"))
                            body = body.replace(m, " ")
                    words = body.split()
                    wire = words[0]
                    optional = wire.endswith("?")
                    wire = wire.rstrip("?")
                    if not re.fullmatch(r"[a-z][a-z0-9_]*", wire):
                        raise SchemaError(f"{where}: bad member name {wire!r}")
                    cur["items"].append(
                        {"wire": wire, "optional": optional, "type": parse_type(words[1:], where), "marks": marks}
                    )
    return records, enums


def check(records, enums):
    names = {}
    for item in records + enums:
        if item["name"] in names:
            raise SchemaError(f"{item['name']} is defined in {names[item['name']]} and {item['area']}")
        names[item["name"]] = item["area"]
    kinds = {r["name"]: "record" for r in records} | {e["name"]: "enum" for e in enums}

    def resolve(t, where, top):
        if t[0] == "name":
            if t[1] not in SCALARS and t[1] not in kinds:
                raise SchemaError(f"{where}: unknown type {t[1]}")
        else:
            if not top:
                raise SchemaError(f"{where}: nested lists and maps are not supported")
            resolve(t[1], where, False)

    for r in records:
        wires = set()
        for f in r["items"]:
            where = f"{r['name']}.{f['wire']}"
            if f["wire"] in wires:
                raise SchemaError(f"{where}: member given twice")
            wires.add(f["wire"])
            resolve(f["type"], where, True)
            if "written when empty" in f["marks"] and not f["optional"]:
                raise SchemaError(f"{where}: (written when empty) on a required field")
    return kinds


def elem_cpp(t, kinds):
    name = t[1]
    if name in SCALARS:
        return SCALARS[name]
    return name  # an enumeration, or a record held by value


def member_cpp(f, kinds):
    t = f["type"]
    if t[0] == "list":
        return f"rec::Opt<std::vector<{elem_cpp(t[1], kinds)}>>"
    if t[0] == "map":
        return f"rec::Opt<std::map<std::string, {elem_cpp(t[1], kinds)}>>"
    name = t[1]
    if name in kinds and kinds[name] == "record":
        return f"rec::Box<{name}>"
    base = elem_cpp(t, kinds)
    return f"rec::Opt<{base}>" if f["optional"] else base


def getter(rname, f, kinds):
    t = f["type"]
    m = ident(f["wire"])
    c = camel(f["wire"])
    out = []
    if t[0] in ("list", "map"):
        ct = member_cpp(f, kinds)[len("rec::Opt<"):-1]
        out.append(f"inline const {ct}& {rname}::Get{c}() const {{ return {m} ? *{m} : rec::Empty<{ct}>(); }}")
    elif t[1] in kinds and kinds[t[1]] == "record":
        out.append(f"inline const {t[1]}* {rname}::Get{c}() const {{ return {m}.get(); }}")
    else:
        base = elem_cpp(t, kinds)
        by_ref = base in ("std::string", "rec::Bytes")
        ret = f"const {base}&" if by_ref else base
        if f["optional"]:
            empty = f"rec::Empty<{base}>()" if by_ref else f"{base}{{}}"
            out.append(f"inline {ret} {rname}::Get{c}() const {{ return {m} ? *{m} : {empty}; }}")
        else:
            out.append(f"inline {ret} {rname}::Get{c}() const {{ return {m}; }}")
    is_record = t[0] == "name" and t[1] in kinds and kinds[t[1]] == "record"
    if f["optional"] or is_record:
        test = f"{m}.has()" if is_record else f"{m}.has_value()"
        out.append(f"inline bool {rname}::IsSet{c}() const {{ return {test}; }}")
    return out


def getter_decl(f, kinds):
    t = f["type"]
    c = camel(f["wire"])
    if t[0] in ("list", "map"):
        ct = member_cpp(f, kinds)[len("rec::Opt<"):-1]
        decl = [f"const {ct}& Get{c}() const;"]
    elif t[1] in kinds and kinds[t[1]] == "record":
        decl = [f"const {t[1]}* Get{c}() const;"]
    else:
        base = elem_cpp(t, kinds)
        ret = f"const {base}&" if base in ("std::string", "rec::Bytes") else base
        decl = [f"{ret} Get{c}() const;"]
    is_record = t[0] == "name" and t[1] in kinds and kinds[t[1]] == "record"
    if f["optional"] or is_record:
        decl.append(f"bool IsSet{c}() const;")
    return decl


def area_deps(records, enums):
    """The other areas whose records or enumerations the fields of each area refer to."""
    area = {x["name"]: x["area"] for x in records + enums}
    deps = {a: set() for a in area.values()}
    for r in records:
        for f in r["items"]:
            t = f["type"]
            while t[0] != "name":
                t = t[1]
            if t[1] in area and area[t[1]] != r["area"]:
                deps[r["area"]].add(area[t[1]])
    return deps


def area_groups(deps):
    """The areas in groups that refer to each other, in an order where a group comes after the groups
    it refers to (Tarjan's strongly connected components)."""
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(a):
        index[a] = low[a] = len(index)
        stack.append(a)
        on.add(a)
        for b in sorted(deps[a]):
            if b not in index:
                visit(b)
                low[a] = min(low[a], low[b])
            elif b in on:
                low[a] = min(low[a], index[b])
        if low[a] == index[a]:
            group = []
            while True:
                b = stack.pop()
                on.discard(b)
                group.append(b)
                if b == a:
                    break
            groups.append(sorted(group))

    for a in sorted(deps):
        if a not in index:
            visit(a)
    return groups


def header_of(area):
    return f"api/{area}.h"


def gen_group_header(group, records, enums, kinds, deps):
    """The header of a group of areas: the first area's header holds them all (their records refer to
    each other), and the others' headers include it."""
    o = ["// Generated from the schema files; do not edit.", "#pragma once", "",
         '#include "server/api/model/api/record.h"']
    for d in sorted({d for a in group for d in deps[a]} - set(group)):
        o.append(f'#include "{header_of(d)}"')
    o += ["", "namespace api {", ""]
    records = [r for r in records if r["area"] in group]
    enums = [e for e in enums if e["area"] in group]
    for e in enums:
        vals = ", ".join(f"{ident(n)} = {v}" for v, n in e["items"])
        o.append(f"enum class {e['name']} : std::int64_t {{ {vals} }};")
        o.append(f"std::string_view String({e['name']} v);")
    o.append("")
    for r in records:
        o.append(f"struct {r['name']};")
    o.append("")
    for r in records:
        o.append(f"struct {r['name']} final : rec::Record {{")
        for f in r["items"]:
            o.append(f"  {member_cpp(f, kinds)} {ident(f['wire'])}{{}};")
        o.append("")
        o.append("  static const rec::RecordDesc& Descriptor();")
        o.append("  const rec::RecordDesc& Desc() const override;")
        for f in r["items"]:
            for d in getter_decl(f, kinds):
                o.append("  " + d)
        o.append("};")
        o.append("")
    o.append("}  // namespace api")
    o.append("")
    o.append("namespace rec {")
    for e in enums:
        o.append(f"template <> struct EnumTraits<api::{e['name']}> {{ static const EnumDesc* desc(); }};")
    o.append("}  // namespace rec")
    o.append("")
    return "\n".join(o)


def gen_alias_header(area, group):
    return "\n".join(["// Generated from the schema files; do not edit.",
                      f"// The records of {area} and of {', '.join(a for a in group if a != area)} refer to each other: "
                      f"one header holds them.", "#pragma once", "", f'#include "{header_of(group[0])}"', ""])


def gen_header(areas):
    o = ["// Generated from the schema files; do not edit.", "// Every area's records; a unit that uses a few areas "
         "includes their headers instead.", "#pragma once", ""]
    o += [f'#include "{header_of(a)}"' for a in areas]
    o.append("")
    return "\n".join(o)


def cstr(s):
    return json.dumps(s)


KINDS = {"text": "Text", "bytes": "Bytes", "bool": "Bool", "int8": "Int8", "int32": "Int32", "int64": "Int64",
         "float64": "Float64"}


def kind_of(t, kinds):
    if t[0] == "list":
        return "List"
    if t[0] == "map":
        return "Map"
    if t[1] in SCALARS:
        return KINDS[t[1]]
    return "Record" if kinds[t[1]] == "record" else "Enum"


class Pool:
    """One text table for every name: each text once, ended by a NUL, found by its offset."""

    def __init__(self):
        self.at = {}
        self.parts = []
        self.size = 0

    def add(self, text):
        if text not in self.at:
            self.at[text] = self.size
            self.parts.append(text)
            self.size += len(text.encode("utf-8")) + 1
        return self.at[text]


def numbered(records, enums):
    """The place of every record and enumeration in the tables, by name."""
    return {r["name"]: i for i, r in enumerate(records)}, {e["name"]: i for i, e in enumerate(enums)}


AREA_SHIFT = 11  # rec::tables::kAreaShift


def area_ident(area):
    return area.replace("/", "_")


def area_types(records, kinds):
    """The distinct slot types of an area's fields, each as the decltype of its first field."""
    types, at = [], {}
    for r in records:
        for f in r["items"]:
            cpp = member_cpp(f, kinds)
            if cpp not in at:
                at[cpp] = len(types)
                types.append(f"decltype(api::{r['name']}::{ident(f['wire'])})")
    return types, at


def gen_area(area, records, enums, kinds, rindex, eindex):
    a = area_ident(area)
    types, _ = area_types(records, kinds)
    o = ["// Generated from the schema files; do not edit.", f'#include "{header_of(area)}"',
         '#include "server/api/model/api/slots.h"', "", "namespace rec::tables {",
         "extern const RecordDesc kRecords[];", "extern const EnumDesc kEnums[];", ""]
    o += [f"extern const Type* const kTypes_{a}[] = {{"] + [f"    &Slot<{t}>::type," for t in types]
    o += ["    nullptr,"] if not types else []
    o += ["};", f"extern std::unique_ptr<Record> (*const kMakers_{a}[])() = {{"]
    o += [f"    &New<api::{r['name']}>," for r in records] + (["    nullptr,"] if not records else [])
    o += ["};", "}  // namespace rec::tables", "", "namespace api {", ""]
    for e in enums:
        o.append(f"std::string_view String({e['name']} v) {{ return rec::EnumName(rec::tables::kEnums[{eindex[e['name']]}], "
                 f"static_cast<std::int64_t>(v)); }}")
    for r in records:
        n = r["name"]
        o.append(f"const rec::RecordDesc& {n}::Descriptor() {{ return rec::tables::kRecords[{rindex[n]}]; }}")
        o.append(f"const rec::RecordDesc& {n}::Desc() const {{ return Descriptor(); }}")
        for f in r["items"]:
            o.extend(line.replace("inline ", "", 1) for line in getter(n, f, kinds))
    o.append("")
    o.append("}  // namespace api")
    o.append("")
    o.append("namespace rec {")
    for e in enums:
        o.append(f"const EnumDesc* EnumTraits<api::{e['name']}>::desc() {{ return &tables::kEnums[{eindex[e['name']]}]; }}")
    o.append("}  // namespace rec")
    o.append("")
    return "\n".join(o)


def gen_tables(records, enums, kinds, areas):
    """The descriptor tables: integers into the text, field and value tables, and per area its slot
    types and factories."""
    pool = Pool()
    fields, recs, values, edescs = [], [], [], []
    for ai, area in enumerate(areas):
        arecords = [r for r in records if r["area"] == area]
        if len(arecords) >= 1 << AREA_SHIFT:
            raise SchemaError(f"{area}: too many records for one area")
        types, type_at = area_types(arecords, kinds)
        if len(types) >= 1 << AREA_SHIFT:
            raise SchemaError(f"{area}: too many slot types for one area")
        for ri, r in enumerate(arecords):
            first = len(fields)
            for f in r["items"]:
                m = ident(f["wire"])
                t = ai << AREA_SHIFT | type_at[member_cpp(f, kinds)]
                fields.append(
                    f"    {{Name({pool.add(f['wire'])}), Name({pool.add(camel(f['wire']))}), TypeRef({t}), "
                    f"Kind::{kind_of(f['type'], kinds)}, {str(f['optional']).lower()}, "
                    f"{str('written when empty' in f['marks']).lower()}, {str('path' in f['marks']).lower()}, "
                    f"{str('query' in f['marks']).lower()}, {len(f['wire'])}, offsetof(api::{r['name']}, {m}), "
                    f"Name({pool.add(type_text(f['type']))}), Name({pool.add(',' + json.dumps(f['wire']) + ':')}), "
                    f"{int.from_bytes(f['wire'][:8].encode().ljust(8, bytes(1)), 'little')}u}},")
            recs.append((r["name"], f"    {{Name({pool.add(r['name'])}), Name({pool.add(r['area'])}), "
                                    f"FieldList({first}), {len(r['items'])}, Maker({ai << AREA_SHIFT | ri})}},"))
    order = {r["name"]: i for i, r in enumerate(records)}
    recs.sort(key=lambda x: order[x[0]])
    for e in enums:
        first = len(values)
        for v, n in e["items"]:
            values.append(f"    {{{v}, Name({pool.add(n)})}},")
        edescs.append(f"    {{Name({pool.add(e['name'])}), Name({pool.add(e['area'])}), EnumValues({first}), "
                      f"{len(e['items'])}}},")
    o = ["// Generated from the schema files; do not edit.", '#include "api/records.h"', "", "#include <cstddef>", "",
         "// Field offsets of the records, which derive from rec::Record; g++ lays them out plainly.",
         '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "", "namespace rec::tables {", ""]
    for area in areas:
        a = area_ident(area)
        o += [f"extern const Type* const kTypes_{a}[];", f"extern std::unique_ptr<Record> (*const kMakers_{a}[])();"]
    o += ["", "extern const Area kAreas[] = {"] + [f"    {{kTypes_{area_ident(a)}, kMakers_{area_ident(a)}}}," for a in areas]
    o += ["};", "", "extern const char kText[] ="]
    o += ["    " + cstr(t)[:-1] + '\\0"' for t in pool.parts]
    o[-1] += ";"
    o += ["", "extern const Field kFields[] = {"] + fields + ["};", "",
          "extern const RecordDesc kRecords[] = {"] + [r for _, r in recs] + ["};", ""]
    o += ["extern const EnumValue kEnumValues[] = {"] + values + ["};", "",
          "extern const EnumDesc kEnums[] = {"] + edescs + ["};", "",
          f"extern const std::size_t kRecordCount = {len(records)};",
          f"extern const std::size_t kEnumCount = {len(enums)};", "", "}  // namespace rec::tables", ""]
    return "\n".join(o)


def gen_registry(records, enums):
    return "\n".join([
        "// Generated from the schema files; do not edit.", '#include <vector>', "",
        '#include "server/api/model/api/record.h"', "",
        "namespace rec {", "namespace tables {", "extern const RecordDesc kRecords[];", "extern const EnumDesc kEnums[];",
        "extern const std::size_t kRecordCount, kEnumCount;", "}  // namespace tables", "",
        "const std::vector<const RecordDesc*>& AllRecords() {",
        "  static const std::vector<const RecordDesc*> all = [] {",
        "    std::vector<const RecordDesc*> v;",
        "    for (std::size_t i = 0; i < tables::kRecordCount; ++i) v.push_back(&tables::kRecords[i]);",
        "    return v;", "  }();", "  return all;", "}", "",
        "const std::vector<const EnumDesc*>& AllEnums() {",
        "  static const std::vector<const EnumDesc*> all = [] {",
        "    std::vector<const EnumDesc*> v;",
        "    for (std::size_t i = 0; i < tables::kEnumCount; ++i) v.push_back(&tables::kEnums[i]);",
        "    return v;", "  }();", "  return all;", "}", "", "}  // namespace rec", ""])


def manifest(records, enums):
    return {
        "records": [
            {
                "name": r["name"],
                "area": r["area"],
                "fields": [
                    {"name": f["wire"], "type": type_text(f["type"]), "required": not f["optional"],
                     "marks": f["marks"]}
                    for f in r["items"]
                ],
            }
            for r in records
        ],
        "enums": [
            {"name": e["name"], "area": e["area"], "values": [{"value": v, "name": n} for v, n in e["items"]]}
            for e in enums
        ],
    }


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_records.py SCHEMA_DIR OUT_DIR")
    schema, out = sys.argv[1], sys.argv[2]
    try:
        records, enums = parse_schema(schema)
        kinds = check(records, enums)
        areas = sorted({x["area"] for x in records + enums})
        tables = gen_tables(records, enums, kinds, areas)
    except SchemaError as e:
        sys.exit(f"gen_records: {e}")
    deps = area_deps(records, enums)
    for group in area_groups(deps):
        write_if_changed(os.path.join(out, header_of(group[0])), gen_group_header(group, records, enums, kinds, deps))
        for area in group[1:]:
            write_if_changed(os.path.join(out, header_of(area)), gen_alias_header(area, group))
    write_if_changed(os.path.join(out, "api", "records.h"), gen_header(areas))
    rindex, eindex = numbered(records, enums)
    for area in areas:
        text = gen_area(area, [r for r in records if r["area"] == area], [e for e in enums if e["area"] == area],
                        kinds, rindex, eindex)
        write_if_changed(os.path.join(out, "api", area_ident(area) + ".cpp"), text)
    write_if_changed(os.path.join(out, "api", "tables.cpp"), tables)
    write_if_changed(os.path.join(out, "api", "registry.cpp"), gen_registry(records, enums))
    write_if_changed(os.path.join(out, "records_manifest.json"),
                     json.dumps(manifest(records, enums), indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
