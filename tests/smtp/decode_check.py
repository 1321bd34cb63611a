#!/usr/bin/python3
"""Independent check of one stored mail: Python's email package decodes its Subject,
From and body, which must equal the stored Shift_JIS texts given in hex.

  decode_check.py MAIL.eml SUBJECT_HEX FROM_HEX BODY_HEX
"""
import email
import email.policy
import sys


def stored(hex_text: str) -> str:
    return bytes.fromhex(hex_text).decode("cp932")


def lines(text: str) -> str:
    return text.replace("\r\n", "\n").rstrip("\n")


def main(argv: list) -> int:
    with open(argv[1], "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    got = {"Subject": str(message["Subject"]), "From": str(message["From"]),
           "body": lines(message.get_content())}
    want = {"Subject": stored(argv[2]), "From": stored(argv[3]), "body": lines(stored(argv[4]))}
    failed = 0
    for key in want:
        if got[key] != want[key]:
            print("%s: got %r, want %r" % (key, got[key], want[key]), file=sys.stderr)
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv))
