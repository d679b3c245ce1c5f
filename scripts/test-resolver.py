# A resolver for tests in namespaces: answers every A question with
# 192.0.2.1 and every other question with no record, at the address given.
#   python3 scripts/test-resolver.py ADDRESS
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
while True:
    q, peer = s.recvfrom(512)
    end = 12
    while end < len(q) and q[end]:
        end += 1 + q[end]
    question = q[12:end + 5]
    is_a = q[end + 1:end + 3] == b"\x00\x01"
    head = q[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if is_a else b"\x00\x00") + b"\x00\x00\x00\x00"
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x01" if is_a else b""
    s.sendto(head + question + answer, peer)
