#!/usr/bin/env python3
"""Writes the mail of the MIME end-to-end table the way real mailers send it, and what a
reader must see of each. Usage: mime_mail.py DIR

DIR/NN.eml holds each message (LF line ends, as a maildir keeps them); DIR/expect.json
a list of rows: name, file, id (the Message-ID), subject, from, body (the text a reader must see, CR LF line
ends, attachment lines included), date ("YYYY-MM-DD HH:MM:SS" in Asia/Tokyo, or null
for the time of storing), and source (true: the whole message must be kept).
Most messages come from Python's email package; the escapes its encoders do not write
(ESC ( I, SO/SI, ESC $ @, raw lines) are written by hand.
"""
import base64
import datetime
import email.policy
import json
import os
import sys
import zoneinfo
from email.message import EmailMessage

TOKYO = zoneinfo.ZoneInfo("Asia/Tokyo")
SENDER = "山田 太郎 <taro@example.jp>"
rows = []
out_dir = sys.argv[1]


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def add(name, data, subject, body, date="2025-12-18 09:05:00", sender=SENDER, source=False):
    path = "%02d.eml" % len(rows)
    if isinstance(data, EmailMessage):
        data = data.as_bytes(policy=email.policy.SMTP.clone(linesep="\n"))
    with open(os.path.join(out_dir, path), "wb") as f:
        f.write(data)
    mid = data.split(b"Message-ID: <", 1)[1].split(b">", 1)[0].decode()
    rows.append({"name": name, "file": path, "id": "<%s>" % mid, "subject": subject, "from": sender,
                 "body": crlf(body), "date": date, "source": source})


def message(subject, mid, date="Thu, 18 Dec 2025 09:05:00 +0900"):
    m = EmailMessage()
    m["From"] = SENDER
    m["To"] = "hanako@example.jp"
    m["Subject"] = subject
    m["Date"] = date
    m["Message-ID"] = "<%s@example.jp>" % mid
    return m


TEXT = "こんにちは。\n本文の二行目です。\n"

for cte in ("base64", "quoted-printable", "8bit"):
    m = message("UTF-8 %s の件名" % cte, "utf8-" + cte)
    m.set_content(TEXT, charset="utf-8", cte=cte)
    add("UTF-8 " + cte, m, "UTF-8 %s の件名" % cte, TEXT)

m = message("EUC-JP の件名", "eucjp")
m.set_content(TEXT)
m.replace_header("Content-Type", 'text/plain; charset="euc-jp"')
m.replace_header("Content-Transfer-Encoding", "8bit")
m.set_payload(TEXT.encode("euc-jp"))
raw = m.as_bytes(policy=email.policy.SMTP.clone(linesep="\n"))
raw = raw.replace("EUC-JP の件名".encode("utf-8"), b"")  # the encoded word is written below
subject_word = "=?EUC-JP?B?%s?=" % base64.b64encode("EUC-JP の件名".encode("euc-jp")).decode()
head, body = raw.split(b"\n\n", 1)
head = b"\n".join(l if not l.startswith(b"Subject:") else b"Subject: " + subject_word.encode() for l in head.split(b"\n"))
add("EUC-JP", head + b"\n\n" + body, "EUC-JP の件名", TEXT)

m = message("Shift_JIS base64", "sjis-b64")
m.set_content(TEXT, charset="shift_jis", cte="base64")
add("Shift_JIS base64", m, "Shift_JIS base64", TEXT)

m = message("代替 plain と html", "alt-plain")
m.set_content(TEXT)
m.add_alternative("<html><body><p>HTML の本文</p></body></html>", subtype="html")
add("alternative with text/plain", m, "代替 plain と html", TEXT)

m = message("HTML だけ", "alt-html")
m.set_content("<html><head><style>p {color: red}</style></head><body><p>こんにちは &amp; さようなら</p>"
              "<p>二行目<br>三行目</p><ul><li>項目</li></ul></body></html>", subtype="html")
m.make_alternative()
add("alternative without text/plain", m, "HTML だけ", "こんにちは & さようなら\n二行目\n三行目\n項目\n")

pdf = bytes((i * 7) % 256 for i in range(30 * 1024))
m = message("見積書を送ります", "mixed-30k")
m.set_content(TEXT)
m.add_attachment(pdf, maintype="application", subtype="pdf", filename="見積書.pdf")
add("mixed, 30 KB attachment", m, "見積書を送ります", TEXT + "[添付] 見積書.pdf (application/pdf, 30 KB)\n",
    source=True)

big = bytes((i * 13) % 251 for i in range(2 * 1024 * 1024))
m = message("大きな添付", "mixed-2m")
m.set_content(TEXT)
m.add_attachment(big, maintype="application", subtype="octet-stream", filename="データ.bin")
m.add_attachment("添付のテキスト", filename="メモ.txt")
add("mixed, 2 MB attachment", m, "大きな添付", TEXT +
    "[添付] データ.bin (application/octet-stream, 2048 KB)\n[添付] メモ.txt (text/plain, 1 KB)\n", source=True)

inner = message("転送された件名", "inner")
inner.set_content("転送された本文です。\n", charset="iso-2022-jp")
m = message("Fwd: 転送", "fwd")
m.set_content("転送します。\n")
m.add_attachment(inner)
add("message/rfc822 part", m, "Fwd: 転送", "転送します。\n転送された本文です。\n")

long_subject = "これは長い件名で、折り返された複数の encoded word に分かれます。" * 2
m = message(long_subject, "folded-words")
m.set_content("folded\n")
add("encoded words folded over lines", m, long_subject, "folded\n")


def raw_mail(mid, subject_header, body_bytes, extra=b"", date=b"Thu, 18 Dec 2025 09:05:00 +0900"):
    return (b"From: taro@example.jp\nSubject: " + subject_header + b"\nMessage-ID: <" + mid +
            b"@example.jp>\nDate: " + date + b"\n" + extra + b"\n" + body_bytes)


jis_head = "=?ISO-2022-JP?B?%s?=" % base64.b64encode("前半".encode("iso-2022-jp")).decode()
utf_tail = "=?UTF-8?Q?%s?=" % "".join("=%02X" % b for b in "後半".encode("utf-8"))
add("encoded words of two charsets", raw_mail(b"two-charsets", (jis_head + "\n " + utf_tail).encode(), b"x\n"),
    "前半後半", "x\n", sender="taro@example.jp")

add("kana in ESC ( I", raw_mail(b"kana-esc", b"kana", b"\x1b$BK\\J8$N\x1b(I6@6E\x1b$B$G$9!#\x1b(B\n",
                                 b"Content-Type: text/plain; charset=ISO-2022-JP\n"),
    "kana", "本文のｶﾀｶﾅです。\n", sender="taro@example.jp")
add("kana in SO/SI", raw_mail(b"kana-so", b"so", b"\x1b$BK\\J8$N\x1b(B\x0e6@6E\x0f!\n"),
    "so", "本文のｶﾀｶﾅ!\n", sender="taro@example.jp")
add("ESC $ @", raw_mail(b"esc-at", b"at", b"\x1b$@2q5D\x1b(B\n"), "at", "会議\n", sender="taro@example.jp")

long_line = ("長い行" * 3334)[:10000]
add("a 10,000-character ISO-2022-JP line",
    raw_mail(b"long-line", b"long", long_line.encode("iso-2022-jp") + b"\nend\n",
             b"Content-Type: text/plain; charset=ISO-2022-JP\n"),
    "long", long_line + "\nend\n", sender="taro@example.jp")

# NEC row 13 (① 0x2D21, ㈱ 0x2D6A) inside ISO-2022-JP, as Japanese Windows mailers write it.
nec = b"\x1b$B-!-j\x1b(B"
nec_word = ("=?ISO-2022-JP?B?%s?=" % base64.b64encode(nec).decode()).encode()
add("ISO-2022-JP as before, NEC characters", raw_mail(b"classic", nec_word, nec + b" ok\n",
    b"MIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-2022-JP\nContent-Transfer-Encoding: 7bit\n"),
    "①㈱", "①㈱ ok\n", sender="taro@example.jp")
add("raw JIS in the header, unlabelled body", raw_mail(b"raw-jis", b"\x1b$B7oL>\x1b(B", b"\x1b$BK\\J8\x1b(B\n"),
    "件名", "本文\n", sender="taro@example.jp")
add("8-bit Shift_JIS", raw_mail(b"sjis-8bit", "件名".encode("cp932"), "本文\n".encode("cp932")),
    "件名", "本文\n", sender="taro@example.jp")

dates = [
    ("RFC 5322 in UTC", b"Thu, 18 Dec 2025 00:05:00 +0000", "2025-12-18 09:05:00"),
    ("no weekday, two-digit year, zone name", b"17 Dec 25 10:05 EST", "2025-12-18 00:05:00"),
    ("full month name and a comment", b"Thu, 18 December 2025 00:05:00 GMT (UTC)", "2025-12-18 09:05:00"),
    ("asctime", b"Thu Dec 18 09:05:00 2025", "2025-12-18 09:05:00"),
    ("ISO 8601", b"2025-12-18T00:05:00Z", "2025-12-18 09:05:00"),
    ("a tab after the colon", b"\tThu, 18 Dec 2025 09:05:00 +0900", "2025-12-18 09:05:00"),
    ("unreadable", b"sometime soon", None),
]
for i, (name, value, want) in enumerate(dates):
    data = raw_mail(b"date%d" % i, b"date " + str(i).encode(), b"d\n", date=value)
    if name == "a tab after the colon":
        data = data.replace(b"Date: \t", b"Date:\t")
    add("Date: " + name, data, "date %d" % i, "d\n", date=want, sender="taro@example.jp")
add("Date: missing", b"From: taro@example.jp\nSubject: no date\nMessage-ID: <nodate@example.jp>\n\nd\n",
    "no date", "d\n", date=None, sender="taro@example.jp")

with open(os.path.join(out_dir, "expect.json"), "w", encoding="utf-8") as f:
    json.dump(rows, f, ensure_ascii=False, indent=1)
