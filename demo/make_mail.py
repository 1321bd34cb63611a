#!/usr/bin/env python3
"""Writes the demo's sample Japanese mail (ISO-2022-JP bodies, encoded-word headers) as
RFC 5322 files: make_mail.py OUTDIR [COUNT [SEED]]. Without COUNT, the five hand-written
messages; with COUNT, that many generated ones of about 6 KB (for benchmarks)."""
import email.charset
import email.header
import email.utils
import os
import random
import sys
from email.mime.text import MIMEText

email.charset.add_charset("iso-2022-jp", email.charset.BASE64, None, "iso-2022-jp")

SAMPLES = [
    ("佐藤 花子", "hanako@example.jp", "yamada@example.jp", "会議の日程について",
     "山田さん\n\nお疲れさまです。佐藤です。\n来週の定例会議は、水曜日の午後二時から第三会議室で行います。\n資料は前日までにお送りします。\n\nよろしくお願いいたします。\n"),
    ("鈴木 一郎", "ichiro@example.jp", "yamada@example.jp", "見積書を送付します（再送）",
     "山田様\n\nいつもお世話になっております。\nご依頼の見積書を添付いたしました。\n...続きは来週ご説明します。\n.\n金額：１２０，０００円（税込）\n"),
    ("Tanaka Jiro", "jiro@example.com", "yamada@example.jp", "Re: 出張報告",
     "Yamada-san,\n\n大阪出張の報告です。\n- 訪問先: 三社\n- 成果: 新規契約一件\n\nTanaka\n"),
    ("高橋 美咲", "misaki@example.jp", "news@example.jp", "【掲示板】年末の大掃除のお知らせ",
     "各位\n\n十二月二十八日（月）の午後に、全員で大掃除を行います。\n雑巾と軍手は総務部で用意します。\n"),
    ("伊藤 健", "ken@example.jp", "news@example.jp", "【掲示板】新年会の出欠",
     "新年会を一月八日に開催します。\n出欠を今週中にお知らせください。\n会費は五千円です。\n"),
]

WORDS = ["会議", "資料", "確認", "連絡", "予定", "報告", "お願い", "東京", "大阪", "営業",
         "開発", "品質", "顧客", "テスト", "メール", "システム", "Vordex", "OK", "2026年"]


def make(name, addr, to, subject, body, number, date):
    msg = MIMEText(body, "plain", "iso-2022-jp")
    msg["From"] = email.utils.formataddr((name, addr), charset="iso-2022-jp")
    msg["To"] = to
    msg["Subject"] = email.header.Header(subject, "iso-2022-jp")
    msg["Date"] = email.utils.format_datetime(date)
    msg["Message-ID"] = f"<demo-{number}@example.jp>"
    return msg.as_bytes().replace(b"\n", b"\r\n")


def main():
    import datetime
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    base = datetime.datetime(2026, 12, 1, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=9)))
    if len(sys.argv) < 3:
        for i, (name, addr, to, subject, body) in enumerate(SAMPLES, 1):
            with open(os.path.join(out, f"{i:02d}.eml"), "wb") as f:
                f.write(make(name, addr, to, subject, body, i, base + datetime.timedelta(hours=i)))
        return
    count = int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    for i in range(1, count + 1):
        lines = []
        while sum(len(l) for l in lines) < 2000:
            lines.append("".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12))) + "。")
        subject = "".join(rng.choice(WORDS) for _ in range(3))
        with open(os.path.join(out, f"{i:05d}.eml"), "wb") as f:
            f.write(make("送信者 " + str(i), f"sender{i}@example.jp", "bench@example.jp", subject,
                         "\n".join(lines) + "\n", f"bench-{i}", base + datetime.timedelta(minutes=i)))


if __name__ == "__main__":
    main()
