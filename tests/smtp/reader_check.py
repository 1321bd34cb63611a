#!/usr/bin/python3
"""The independent reader of outgoing mail: Python's email package (policy default) reads
each stored message and must see what was composed; the raw bytes must keep the rules of
RFC 5322, RFC 2047 and RFC 1468 that make every reader see the same.

  reader_check.py MANIFEST

Each line of MANIFEST is one message, tab-separated, every field hex-encoded UTF-8:
row name, path of the message, charset, transfer encoding, subject, To, Cc, From, body.
An address list is name US address, joined by RS. Prints every failure; exit 1 if any.
"""
import email
import email.header
import email.policy
import email.utils
import base64
import re
import sys

WORD = re.compile(rb"=\?([^?\s]+)\?([BbQq])\?([^?\s]*)\?=")
FOLD_COLUMN = 78
MAX_WORD = 75


def field(hex_text):
    return bytes.fromhex(hex_text).decode("utf-8")


def addresses(text):
    if not text:
        return []
    return [tuple(entry.split("\x1f")) for entry in text.split("\x1e")]


def unix(text):
    return text.replace("\r\n", "\n")


def last_escape_is_ascii(data):
    at = data.rfind(b"\x1b")
    return at < 0 or data[at:at + 3] == b"\x1b(B"


def quoted_spans(value):
    """The parts of a header value inside double quotes (outside comments)."""
    spans, inside, start, at = [], False, 0, 0
    while at < len(value):
        c = value[at:at + 1]
        if c == b"\\":
            at += 2
            continue
        if c == b'"':
            if inside:
                spans.append(value[start:at])
            inside, start = not inside, at + 1
        at += 1
    return spans


def wire_failures(raw, charset, cte):
    failures = []
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    for line in lines:
        if len(line) > FOLD_COLUMN:
            failures.append("header line of %d characters: %r" % (len(line), line[:60]))
    fields, current = [], b""
    for line in lines:
        if line[:1] in (b" ", b"\t"):
            current += line
        else:
            if current:
                fields.append(current)
            current = line
    fields.append(current)
    if not any(f.lower().startswith(b"date: ") for f in fields):
        failures.append("no Date field")
    for f in fields:
        value = f.partition(b":")[2]
        for span in quoted_spans(value):
            if b"=?" in span:
                failures.append("encoded word inside a quoted string: %r" % span)
        for m in WORD.finditer(value):
            word = m.group(0)
            if len(word) > MAX_WORD:
                failures.append("encoded word of %d characters" % len(word))
            before = value[m.start() - 1:m.start()]
            after = value[m.end():m.end() + 1]
            if before not in (b"", b" ", b"\t", b"(") or after not in (b"", b" ", b"\t", b")", b","):
                failures.append("encoded word glued to text: %r" % value[max(0, m.start() - 8):m.end() + 8])
            if m.group(1).decode().upper() != charset.upper():
                failures.append("encoded word in %s in a %s message" % (m.group(1).decode(), charset))
            if m.group(1).upper() == b"ISO-2022-JP" and not last_escape_is_ascii(base64.b64decode(m.group(3))):
                failures.append("encoded word not ending in ASCII: %r" % word)
    if any(b >= 0x80 for b in head):
        failures.append("8-bit byte in the header")
    if cte != "8bit" and any(b >= 0x80 for b in body):
        failures.append("8-bit byte in a %s body" % cte)
    if charset == "ISO-2022-JP":
        if b"\x1b(J" in raw:
            failures.append("ESC ( J written")
        for line in body.split(b"\r\n"):
            if not last_escape_is_ascii(line):
                failures.append("body line not ending in ASCII: %r" % line[:40])
    return failures


def phrase_split_only(raw, name, got, want):
    """True when the only difference is Python's: it keeps the white space between two
    adjacent encoded words of a display name, which RFC 2047 (6.2) says a reader ignores.
    Then the field, decoded by RFC 2047's own rule (email.header), must hold each wanted
    name before its address."""
    if len(got) != len(want) or any(g[1] != w[1] or g[0].replace(" ", "") != w[0].replace(" ", "")
                                    for g, w in zip(got, want)):
        return False
    head = raw.partition(b"\r\n\r\n")[0].decode("ascii")
    values = re.findall(r"^%s: ([^\r\n]*(?:\r\n[ \t][^\r\n]*)*)" % name, head, flags=re.M | re.I)
    decoded = " ".join(str(email.header.make_header(email.header.decode_header(v.replace("\r\n", ""))))
                       for v in values)
    return all(("%s <%s>" % w) in decoded for w in want if w[0])


def reader_failures(raw, want):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    failures = []
    got_subject = str(message["Subject"])
    if got_subject != want["subject"]:
        failures.append("Subject: got %r, want %r" % (got_subject, want["subject"]))
    for name in ("To", "Cc", "From"):
        got = [(a.display_name, a.addr_spec) for h in (message.get_all(name) or []) for a in h.addresses]
        if got != want[name] and not phrase_split_only(raw, name, got, want[name]):
            failures.append("%s: got %r, want %r" % (name, got, want[name]))
    if message.get_content_charset() != want["charset"].lower():
        failures.append("charset %r, want %r" % (message.get_content_charset(), want["charset"]))
    if str(message["Content-Transfer-Encoding"]) != want["cte"]:
        failures.append("transfer encoding %r, want %r" % (str(message["Content-Transfer-Encoding"]), want["cte"]))
    got_body = unix(message.get_content())
    want_body = unix(want["body"])
    # SMTP ends every line: a body that ends without a line end gets one on the wire
    # (never a second one); a base64 body keeps its last byte exact.
    if got_body != want_body and not (want["cte"] != "base64" and not want_body.endswith("\n")
                                      and got_body == want_body + "\n"):
        failures.append("body: got %r, want %r" % (got_body, want_body))
    if message.defects:
        failures.append("defects: %r" % message.defects)
    return failures


def main(argv):
    failed = 0
    with open(argv[1], encoding="ascii") as manifest:
        for line in manifest:
            cells = [field(c) for c in line.rstrip("\n").split("\t")]
            row, path, charset, cte, subject, to, cc, sender, body = cells
            with open(path, "rb") as f:
                raw = f.read()
            want = {"subject": subject, "To": addresses(to), "Cc": addresses(cc),
                    "From": addresses(sender), "body": body, "charset": charset, "cte": cte}
            for failure in wire_failures(raw, charset, cte) + reader_failures(raw, want):
                print("%s: %s" % (row, failure), file=sys.stderr)
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv))
