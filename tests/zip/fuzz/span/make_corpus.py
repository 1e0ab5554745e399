#!/usr/bin/env python3
"""Writes the seed corpus of the span join's fuzz entry into corpus/. An input
is the parts of one spanned set, in order, each after the line
"--TARVI-PART--": the first starts with the span marker, every header names the
part it lies on, the end record (whole, on the last part) names the last part and
the part where the directory starts, as a spanning writer leaves them. Seeds: two
and three parts that join and extract, a single part, and sets whose directory
headers are cut across parts (which the reader refuses). Parts of 50 to 200
bytes keep the seeds small. Run from anywhere; the output is
committed."""
import os, struct, zlib

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(out, exist_ok=True)
SEP = b'--TARVI-PART--\n'

def spanned(entries, part_size):
    stream = bytearray(struct.pack('<I', 0x08074b50))
    places = []  # (absolute offset of the local header, fields)
    for name, data, method in entries:
        payload = zlib.compress(data, 9)[2:-4] if method == 8 else data
        crc = zlib.crc32(data)
        places.append((len(stream), name, method, crc, len(payload), len(data)))
        stream += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0x5000, 0x5a6e, crc, len(payload),
                              len(data), len(name), 0) + name + payload
    def where(pos):
        return pos // part_size, pos % part_size
    central_start = len(stream)
    central = bytearray()
    for pos, name, method, crc, csize, usize in places:
        disk, offset = where(pos)
        central += struct.pack('<IBBHHHHHIIIHHHHHII', 0x02014b50, 20, 0, 20, 0, method, 0x5000, 0x5a6e, crc, csize,
                               usize, len(name), 0, 0, disk, 0, 0x20, offset) + name
    stream += central
    # The end record lies whole on the last part.
    end_pos = len(stream)
    last = end_pos // part_size
    cdisk, coffset = where(central_start)
    stream += struct.pack('<IHHHHIIH', 0x06054b50, last, cdisk, len(places), len(places), len(central), coffset, 0)
    parts = [bytes(stream[i * part_size:(i + 1) * part_size]) for i in range(last)]
    parts.append(bytes(stream[last * part_size:]))
    return b''.join(SEP + p for p in parts)

text = b'sadrzaj dijela skupa ' * 12
save = lambda name, data: open(os.path.join(out, name), 'wb').write(data)
save('two_parts', spanned([(b'a.txt', text, 0)], 200))
save('three_parts', spanned([(b'a.txt', text, 0), (b'b.txt', b'b' * 90, 0)], 180))
save('cut_headers', spanned([(b'prvi.txt', b'1' * 40, 0), (b'drugi.txt', b'2' * 40, 0)], 50))
save('deflated', spanned([(b'd.txt', text * 4, 8)], 120))
save('single_part', spanned([(b'a.txt', b'jedan dio', 0)], 100000))
