#!/usr/bin/env python3
"""Writes the ustar archive described on standard input to the file named by the first argument,
with every header byte, the checksum and the end padding under the test's control.

Input: {"members": [member...], "zeroBlocks": 2, "trailer": "<hex bytes after the zero blocks>"}
A member: {"name", "prefix", "type" (default "0", "" for a NUL typeflag), "mode" (default 0o644),
"data" (text), "size" (default the data's length), "linkname", "set": [[offset, "<hex>"]...]
(raw header bytes, written before the checksum), "checksumDelta" (added to the stored sum)}.
"""
import json
import sys


def field(text, width):
    return text.encode()[:width].ljust(width, b'\0')


def member_bytes(member):
    data = member.get('data', '').encode()
    block = bytearray(512)
    block[0:100] = field(member['name'], 100)
    block[100:108] = b'%07o\0' % member.get('mode', 0o644)
    block[108:116] = b'0000000\0'
    block[116:124] = b'0000000\0'
    block[124:136] = b'%011o\0' % member.get('size', len(data))
    block[136:148] = b'%011o\0' % 0
    block[156:157] = member.get('type', '0').encode()[:1] or b'\0'
    block[157:257] = field(member.get('linkname', ''), 100)
    block[257:263] = b'ustar\0'
    block[263:265] = b'00'
    block[345:500] = field(member.get('prefix', ''), 155)
    for offset, raw in member.get('set', []):
        raw = bytes.fromhex(raw)
        block[offset:offset + len(raw)] = raw
    total = sum(block[:148]) + 8 * 32 + sum(block[156:]) + member.get('checksumDelta', 0)
    block[148:156] = b'%06o\0 ' % total
    padding = b'\0' * (-len(data) % 512)
    return bytes(block) + data + padding


def main():
    layout = json.load(sys.stdin)
    with open(sys.argv[1], 'wb') as out:
        for member in layout['members']:
            out.write(member_bytes(member))
        out.write(b'\0' * 512 * layout.get('zeroBlocks', 2))
        out.write(bytes.fromhex(layout.get('trailer', '')))


if __name__ == '__main__':
    main()
