#!/usr/bin/env python3
"""Writes the Unicode tables of the IDNA lookup as a C++ source.

    gen_tables.py <unicode data dir> <output .cpp> [<Unicode version>]

With a version, the data must be of that version: the tables and their
tests were checked against it, and another would change which names are
valid without anyone noticing.

The input is the Unicode Character Database as installed (unicode-data). The
UTS #46 mapping table is not in it, so the status and mapping of each code
point is derived here the way UTS #46 section 5 derives it: NFKC_Casefold as
the base mapping, the IDNA2008 property of RFC 5892 computed from the Unicode
properties as the valid set, the deviation characters kept (non-transitional
processing) and the three other full stops mapped to U+002E. The lookup
applies the IDNA2008 check to every label, so "valid" here already means
valid for both.
"""
import os
import re
import sys

MAX_CP = 0x10FFFF


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def cp_range(text):
    if ".." in text:
        a, b = text.split("..")
        return range(int(a, 16), int(b, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


def load(ucd):
    gc = {}
    ccc = {}
    bidi = {}
    decomp = {}  # canonical only
    first = None
    for f in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(f[0], 16)
        name = f[1]
        if name.endswith(", First>"):
            first = cp
            continue
        cps = range(first, cp + 1) if name.endswith(", Last>") else [cp]
        first = None
        for c in cps:
            gc[c] = f[2]
            if f[3] != "0":
                ccc[c] = int(f[3])
            bidi[c] = f[4]
        if f[5] and not f[5].startswith("<"):
            decomp[cp] = [int(x, 16) for x in f[5].split()]

    nfkc_cf = {}
    exclusions = set()
    for f in data_lines(os.path.join(ucd, "DerivedNormalizationProps.txt")):
        if f[1] == "NFKC_CF":
            target = [int(x, 16) for x in f[2].split()] if len(f) > 2 else []
            for c in cp_range(f[0]):
                nfkc_cf[c] = target
        elif f[1] == "Full_Composition_Exclusion":
            exclusions.update(cp_range(f[0]))

    def prop_set(fname, names):
        out = set()
        for f in data_lines(os.path.join(ucd, fname)):
            if f[1] in names:
                out.update(cp_range(f[0]))
        return out

    default_ignorable = prop_set("DerivedCoreProperties.txt", {"Default_Ignorable_Code_Point"})
    white_space = prop_set("PropList.txt", {"White_Space"})
    noncharacter = prop_set("PropList.txt", {"Noncharacter_Code_Point"})
    old_jamo = prop_set("HangulSyllableType.txt", {"L", "V", "T"})
    joining = {}
    for f in data_lines(os.path.join(ucd, "extracted", "DerivedJoiningType.txt")):
        for c in cp_range(f[0]):
            joining[c] = f[1]
    return dict(gc=gc, ccc=ccc, bidi=bidi, decomp=decomp, nfkc_cf=nfkc_cf, exclusions=exclusions,
                default_ignorable=default_ignorable, white_space=white_space,
                noncharacter=noncharacter, old_jamo=old_jamo, joining=joining)


# RFC 5892 section 2.6: the exceptions, by value.
EXC_PVALID = {0x00DF, 0x03C2, 0x06FD, 0x06FE, 0x0F0B, 0x3007}
EXC_CONTEXTO = {0x00B7, 0x0375, 0x05F3, 0x05F4, 0x30FB} | set(range(0x0660, 0x066A)) | set(range(0x06F0, 0x06FA))
EXC_DISALLOWED = {0x0640, 0x07FA, 0x302E, 0x302F, 0x3031, 0x3032, 0x3033, 0x3034, 0x3035, 0x303B}
# RFC 5892 section 2.4: the blocks whose characters are disallowed.
IGNORABLE_BLOCKS = [(0x20D0, 0x20FF), (0x1D100, 0x1D1FF), (0x1D200, 0x1D24F)]
LETTER_DIGITS = {"Ll", "Lu", "Lo", "Nd", "Lm", "Mn", "Mc"}


def idna2008_allowed(u, cp):
    """True for PVALID, CONTEXTJ and CONTEXTO (RFC 5892 section 3)."""
    if cp in EXC_PVALID or cp in EXC_CONTEXTO:
        return True
    if cp in EXC_DISALLOWED:
        return False
    if cp not in u["gc"]:
        return False  # unassigned
    if cp in (0x2D,) or 0x30 <= cp <= 0x39 or 0x61 <= cp <= 0x7A:
        return True
    if cp in (0x200C, 0x200D):
        return True
    if u["nfkc_cf"].get(cp, [cp]) != [cp]:
        return False
    if cp in u["default_ignorable"] or cp in u["white_space"] or cp in u["noncharacter"]:
        return False
    if any(a <= cp <= b for a, b in IGNORABLE_BLOCKS):
        return False
    if cp in u["old_jamo"]:
        return False
    return u["gc"][cp] in LETTER_DIGITS


# UTS #46 status values, as the lookup reads them.
VALID, DISALLOWED, IGNORED, STD3, MAPPED, DEFERRED = range(6)

DEVIATIONS = {0x00DF, 0x03C2, 0x200C, 0x200D}
FULL_STOPS = {0x3002, 0xFF0E, 0xFF61}
# UTS #46 section 5: excluded from the base mapping: characters whose case
# folding IDNA2003 did not apply, and five compatibility ideographs whose
# mappings were corrected.
EXCLUDED = {0x04C0, 0x2132, 0x2183, 0x2F868, 0x2F874, 0x2F91F, 0x2F95F, 0x2F9BF} | set(range(0x10A0, 0x10C6))
# Of the format characters (Cf) that NFKC_Casefold removes, only these are
# ignored: the ones IDNA2003 mapped to nothing and their later kin. Bidi
# controls, tags, invisible operators and the like stay disallowed.
IGNORED_FORMAT = {0x00AD, 0x200B, 0x2060, 0x2064, 0xFEFF} | set(range(0x1BCA0, 0x1BCA4))
# The marks it removes (variation selectors, the grapheme joiner) are
# ignored, but for the two Khmer inherent vowels: invisible and deprecated.
KHMER_INHERENT = {0x17B4, 0x17B5}


def ldh(cp):
    return cp == 0x2D or 0x30 <= cp <= 0x39 or 0x61 <= cp <= 0x7A


def deferrable(u, cp):
    """A graphic character that NFKC_Casefold leaves alone: UTS #46 keeps it."""
    return (cp >= 0x80 and cp not in EXCLUDED and cp in u["gc"]
            and u["gc"][cp] not in ("Cc", "Cf", "Cs", "Co", "Zs", "Zl", "Zp")
            and u["nfkc_cf"].get(cp, [cp]) == [cp] and cp not in u["default_ignorable"])


def composition_parts(u):
    """The characters that NFC composes with others."""
    parts = set(range(0x1100, 0x1113)) | set(range(0x1161, 0x1176)) | set(range(0x11A8, 0x11C3))
    for cp, d in u["decomp"].items():
        if len(d) == 2 and cp not in u["exclusions"]:
            parts.update(d)
    return parts


def statuses(u):
    parts = composition_parts(u)
    valid = [False] * (MAX_CP + 1)
    for cp in range(MAX_CP + 1):
        if cp < 0x80:
            valid[cp] = ldh(cp)
        elif cp in DEVIATIONS:
            valid[cp] = True
        elif cp in EXCLUDED:
            valid[cp] = False
        else:
            valid[cp] = u["nfkc_cf"].get(cp, [cp]) == [cp] and idna2008_allowed(u, cp)
    status = [DISALLOWED] * (MAX_CP + 1)
    mapping = {}
    for cp in range(MAX_CP + 1):
        full = []
        canonical_full(u, cp, full)
        if cp >= 0x80 and any(c < 0x80 and not ldh(c) and not 0x41 <= c <= 0x5A for c in full):
            status[cp] = STD3  # as its decomposition would be (U+2260 is "=" U+0338)
            continue
        if valid[cp] or cp == 0x2E:
            status[cp] = VALID
            continue
        # Valid for UTS #46 but not for IDNA2008, and NFC may compose it into
        # a character that is (conjoining jamo into a syllable): kept by the
        # mapping, checked in the label.
        if cp in parts and deferrable(u, cp):
            status[cp] = DEFERRED
            continue
        if cp < 0x80:
            if 0x41 <= cp <= 0x5A:
                status[cp] = MAPPED
                mapping[cp] = [cp + 0x20]
            else:
                status[cp] = STD3
            continue
        if cp in FULL_STOPS:
            status[cp] = MAPPED
            mapping[cp] = [0x2E]
            continue
        if cp in EXCLUDED or cp not in u["gc"] or cp in EXC_DISALLOWED:
            continue
        target = u["nfkc_cf"].get(cp, [cp])
        if target == [cp]:
            continue
        if not target:
            if (u["gc"][cp] == "Mn" and cp not in KHMER_INHERENT) or cp in IGNORED_FORMAT:
                status[cp] = IGNORED
            continue
        if 0x2E in target:
            continue
        if any(c < 0x80 and not ldh(c) for c in target):
            status[cp] = STD3
        elif all(valid[c] or (c in parts and deferrable(u, c)) for c in target):
            status[cp] = MAPPED
            mapping[cp] = target
    return status, mapping


def canonical_full(u, cp, out):
    d = u["decomp"].get(cp)
    if d is None:
        out.append(cp)
    else:
        for c in d:
            canonical_full(u, c, out)


# Segment kinds, as lib/idna/tables.h declares them.
K_VALID, K_DISALLOWED, K_IGNORED, K_STD3, K_DELTA, K_ALT, K_POOL, K_DECOMP, K_DEFERRED = range(9)
SIMPLE = (K_VALID, K_DISALLOWED, K_IGNORED, K_STD3, K_DECOMP, K_POOL, K_DEFERRED)


def segments(u, status, mapping):
    """Runs of code points that share one rule for their mapping."""
    def kind_of(cp):
        s = status[cp]
        if s != MAPPED:
            return {VALID: K_VALID, DISALLOWED: K_DISALLOWED, IGNORED: K_IGNORED, STD3: K_STD3,
                    DEFERRED: K_DEFERRED}[s], None
        t = mapping[cp]
        d = u["decomp"].get(cp)
        if d is not None and len(d) == 1:
            full = []
            canonical_full(u, cp, full)
            if full == t:
                return K_DECOMP, None
        if len(t) == 1:
            return K_DELTA, t[0] - cp
        return K_POOL, None

    segs = []  # [start, kind, data, count]
    cp = 0
    while cp <= MAX_CP:
        kind, data = kind_of(cp)
        last = segs[-1] if segs else None
        if last and last[1] == kind and kind in SIMPLE:
            last[3] += 1
        elif last and kind == K_DELTA and last[1] == K_DELTA and last[2] == data:
            last[3] += 1
        elif last and last[1] == K_ALT and (cp - last[0]) % 2 == 0 and kind == K_DELTA and data == last[2]:
            last[3] += 1
        elif last and last[1] == K_ALT and (cp - last[0]) % 2 == 1 and kind == K_VALID:
            last[3] += 1
        elif (last and last[1] == K_DELTA and last[3] == 1 and kind == K_VALID
              and cp + 1 <= MAX_CP and kind_of(cp + 1) == (K_DELTA, last[2])):
            last[1] = K_ALT
            last[3] += 1
        else:
            segs.append([cp, kind, data, 1])
        cp += 1
    # An alternating run that ends on a valid code point gives it back.
    out = []
    for s in segs:
        if s[1] == K_ALT and s[3] % 2 == 0:
            out.append([s[0], K_ALT, s[2], s[3] - 1])
            out.append([s[0] + s[3] - 1, K_VALID, None, 1])
        else:
            out.append(s)
    merged = []
    for s in out:
        if merged and merged[-1][1] == s[1] and s[1] in SIMPLE:
            merged[-1][3] += s[3]
        else:
            merged.append(s)
    return merged


def utf16(cps):
    out = []
    for c in cps:
        if c >= 0x10000:
            c -= 0x10000
            out += [0xD800 | (c >> 10), 0xDC00 | (c & 0x3FF)]
        else:
            out.append(c)
    return out


BIDI = ["L", "R", "AL", "AN", "EN", "ES", "CS", "ET", "ON", "BN", "NSM"]  # anything else: 11
JOINING = {"U": 0, "C": 0, "L": 1, "D": 2, "R": 3, "T": 4}


def runs(values, care):
    """Start-of-run list over all code points; values where care() is false
    take whatever value is running, which keeps the table short."""
    out = []
    cur = None
    for cp in range(MAX_CP + 1):
        v = values(cp)
        if cur is not None and v != cur and not care(cp):
            v = cur
        if v != cur:
            out.append((cp, v))
            cur = v
    return out


def array(ctype, name, items, per_line=8):
    lines = [f"extern const {ctype} {name}[] = {{"]
    for i in range(0, len(items), per_line):
        lines.append("  " + ", ".join(items[i:i + per_line]) + ",")
    lines.append("};")
    lines.append(f"extern const std::size_t {name}Size = {len(items)};")
    return "\n".join(lines)


# The files whose first line names their version ("# PropList-15.0.0.txt");
# UnicodeData.txt has no such line.
VERSIONED = ["DerivedNormalizationProps.txt", "DerivedCoreProperties.txt", "PropList.txt",
             "HangulSyllableType.txt", "extracted/DerivedJoiningType.txt"]


def ucd_version(ucd):
    """The Unicode version of the data, or an error naming the files that
    disagree or say none."""
    found = {}
    for name in VERSIONED:
        with open(os.path.join(ucd, name), encoding="utf-8") as f:
            first = f.readline()
        base = os.path.basename(name)[:-len(".txt")]
        m = re.match(r"#\s*" + re.escape(base) + r"-(\d+\.\d+\.\d+)\.txt\s*$", first)
        found[name] = m.group(1) if m else None
    versions = set(found.values())
    if len(versions) == 1 and None not in versions:
        return versions.pop(), None
    return None, ", ".join(f"{n}: {v or 'no version line'}" for n, v in found.items())


def main():
    ucd, out_path = sys.argv[1], sys.argv[2]
    pinned = sys.argv[3] if len(sys.argv) > 3 else None
    version, problem = ucd_version(ucd)
    if problem:
        sys.exit(f"gen_tables: the Unicode data in {ucd} is of no one version ({problem})")
    if pinned and version != pinned:
        sys.exit(f"gen_tables: the Unicode data in {ucd} is version {version}, but the IDNA tables "
                 f"were checked against {pinned}. Run the idna tests against the new data, then "
                 f"configure with -DORVEX_UNICODE_VERSION={version}.")
    u = load(ucd)
    status, mapping = statuses(u)
    segs = segments(u, status, mapping)

    seg_start, seg_data, pool, pool_index = [], [], [], []
    for start, kind, data, count in segs:
        seg_start.append(f"0x{(start << 4) | kind:x}")
        if kind in (K_DELTA, K_ALT):
            seg_data.append(str(data))
        elif kind == K_POOL:
            seg_data.append(str(len(pool_index)))
            for cp in range(start, start + count):
                pool_index.append(str(len(pool)))
                pool.extend(utf16(mapping[cp]))
        else:
            seg_data.append("0")
    pool_index.append(str(len(pool)))

    def props(cp):
        b = u["bidi"].get(cp, "L")
        bi = BIDI.index(b) if b in BIDI else 11
        j = JOINING.get(u["joining"].get(cp, "U"), 0)
        mark = 1 if u["gc"].get(cp, "Cn")[0] == "M" else 0
        return bi | (j << 4) | (mark << 7)

    prop_runs = runs(props, lambda cp: status[cp] == VALID)
    ccc_runs = runs(lambda cp: u["ccc"].get(cp, 0), lambda cp: True)

    decomp = sorted((cp, d) for cp, d in u["decomp"].items())
    dec_items, dec_index = [], {}
    for i, (cp, d) in enumerate(decomp):
        a = d[0]
        b = d[1] if len(d) > 1 else 0
        dec_items.append(f"0x{(cp << 42) | (a << 21) | b:x}ull")
        dec_index[cp] = i
    comp = sorted((d[0], d[1], cp) for cp, d in decomp if len(d) == 2 and cp not in u["exclusions"])
    comp_items = [str(dec_index[cp]) for _, _, cp in comp]

    with open(out_path, "w", encoding="ascii") as f:
        f.write(f"// Generated by lib/idna/gen_tables.py from the Unicode Character Database {version}.\n")
        f.write('#include "lib/idna/tables.h"\n\nnamespace orvex::idna::tables {\n\n')
        f.write(array("uint32_t", "kSegStart", seg_start) + "\n\n")
        f.write(array("int32_t", "kSegData", seg_data) + "\n\n")
        f.write(array("uint16_t", "kPool", [str(x) for x in pool], 16) + "\n\n")
        f.write(array("uint16_t", "kPoolIndex", pool_index, 16) + "\n\n")
        f.write(array("uint32_t", "kProps", [f"0x{(cp << 8) | v:x}" for cp, v in prop_runs]) + "\n\n")
        f.write(array("uint32_t", "kCcc", [f"0x{(cp << 8) | v:x}" for cp, v in ccc_runs]) + "\n\n")
        f.write(array("uint64_t", "kDecomp", dec_items, 4) + "\n\n")
        f.write(array("uint16_t", "kCompose", comp_items, 16) + "\n\n")
        f.write("}  // namespace orvex::idna::tables\n")
    sizes = dict(segments=len(seg_start), pool=len(pool), pool_index=len(pool_index),
                 props=len(prop_runs), ccc=len(ccc_runs), decomp=len(dec_items), compose=len(comp_items))
    print("gen_tables:", ", ".join(f"{k} {v}" for k, v in sizes.items()), file=sys.stderr)


if __name__ == "__main__":
    main()
