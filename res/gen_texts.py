#!/usr/bin/env python3
"""Turns res/texts.tsv (UTF-8) into a C++ header of Shift_JIS (code page 932) constants."""
import sys


def cxx_bytes(data: bytes) -> str:
    out = []
    for b in data:
        if 0x20 <= b < 0x7F and chr(b) not in '"\\?':
            out.append(chr(b))
        else:
            out.append('\\x%02x""' % b)
    return '"' + ''.join(out) + '"'


def main(src: str, dst: str) -> None:
    lines = ["// Generated from res/texts.tsv by res/gen_texts.py: do not edit.",
             "#pragma once", "", "namespace res {"]
    with open(src, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            raw = raw.rstrip("\n")
            if not raw or raw.startswith("#"):
                continue
            name, sep, text = raw.partition("\t")
            if not sep:
                sys.exit(f"{src}:{number}: expected NAME<TAB>TEXT")
            text = text.replace("\\t", "\t").replace("\\s", " ")
            try:
                data = text.encode("cp932")
            except UnicodeEncodeError as e:
                sys.exit(f"{src}:{number}: no Shift_JIS form: {e}")
            lines.append(f"inline constexpr char {name}[] = {cxx_bytes(data)}; /* {text.strip()} */")
    lines += ["}  // namespace res", ""]
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
