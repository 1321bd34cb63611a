#!/usr/bin/env python3
"""Writes a mailbox of mixed real-world mail for the fetch benchmark: mixed_mail.py OUTDIR
COUNT. Half is UTF-8 multipart the way today's mailers send it (text/plain in base64 beside
text/html in quoted-printable, every fifth one inside multipart/mixed with a 20 KB PDF);
the other half is the classic ISO-2022-JP plain text of about 6 KB (demo/make_mail.py)."""
import datetime
import email.policy
import importlib.util
import os
import random
import sys
from email.message import EmailMessage

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
found = importlib.util.spec_from_file_location("make_mail", os.path.join(ROOT, "demo", "make_mail.py"))
demo = importlib.util.module_from_spec(found)
found.loader.exec_module(demo)


def utf8_multipart(rng, number, date):
    lines = []
    while sum(len(l) for l in lines) < 2000:
        lines.append("".join(rng.choice(demo.WORDS) for _ in range(rng.randint(4, 12))) + "。")
    text = "\n".join(lines) + "\n"
    msg = EmailMessage()
    msg["From"] = f"送信者 {number} <sender{number}@example.jp>"
    msg["To"] = "bench@example.jp"
    msg["Subject"] = "".join(rng.choice(demo.WORDS) for _ in range(3))
    msg["Date"] = email.utils.format_datetime(date)
    msg["Message-ID"] = f"<mixed-{number}@example.jp>"
    msg.set_content(text, charset="utf-8", cte="base64")
    html = "<html><body>" + "".join(f"<p>{l}</p>" for l in lines) + "</body></html>"
    msg.add_alternative(html, subtype="html", charset="utf-8", cte="quoted-printable")
    if number % 5 == 0:
        msg.make_mixed()
        pdf = bytes(rng.randrange(256) for _ in range(20 * 1024))
        msg.add_attachment(pdf, maintype="application", subtype="pdf", filename="資料.pdf")
    return msg.as_bytes(policy=email.policy.SMTP)


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1)
    base = datetime.datetime(2026, 12, 1, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=9)))
    for i in range(1, count + 1):
        date = base + datetime.timedelta(minutes=i)
        if i % 2:
            data = utf8_multipart(rng, i, date)
        else:
            lines = []
            while sum(len(l) for l in lines) < 2000:
                lines.append("".join(rng.choice(demo.WORDS) for _ in range(rng.randint(4, 12))) + "。")
            subject = "".join(rng.choice(demo.WORDS) for _ in range(3))
            data = demo.make("送信者 " + str(i), f"sender{i}@example.jp", "bench@example.jp", subject,
                             "\n".join(lines) + "\n", f"bench-{i}", date)
        with open(os.path.join(out, f"{i:05d}.eml"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
