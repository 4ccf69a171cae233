"""Sends the message file with smtplib over STARTTLS and AUTH PLAIN; prints the mean seconds.

    smtp_send.py <port> <ca file> <message file> <rounds>
"""
import smtplib
import ssl
import sys
import time

port, ca, path, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(path, "rb").read()
context = ssl.create_default_context(cafile=ca)
total = 0.0
for _ in range(rounds):
    start = time.perf_counter()
    with smtplib.SMTP("127.0.0.1", port) as client:
        client.starttls(context=context)
        client.login("mailer", "s3cret pass")
        client.sendmail("alerts@example.com", ["ops@example.com"], data)
    total += time.perf_counter() - start
print(total / rounds)
