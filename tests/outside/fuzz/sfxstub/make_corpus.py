#!/usr/bin/env python3
"""Writes the seed corpus of the self-extractor stub's fuzz entry into corpus/:
whole stub files, each a program's bytes, the settings record with its trailer
("ZM" 0x0A 0x01 and its size) and an archive whose offsets count from the start
of the file, as the SFX maker writes them. Seeds: a record with every text and a
folder, a record asking per file, no record at all, names that climb out of the
folder, an empty archive. Run from anywhere; the output is committed."""
import os, struct, zlib

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(out, exist_ok=True)

def save(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

def record(title=b'', default=b'', command=b'', fallback=b'', message=b'', options=0, overwrite=2, flags=0):
    texts = [title, default, command, fallback, message]
    size = 18 + sum(len(t) for t in texts)
    r = b'ZM\x00\x01' + struct.pack('<HHB', size, options, overwrite) + bytes(len(t) for t in texts)
    r += struct.pack('<I', flags) + b''.join(texts)
    return r + b'ZM\x0a\x01' + struct.pack('<I', size)

def archive(entries, start):
    """entries: (name bytes, data, method); offsets count from start."""
    body, central = bytearray(), bytearray()
    for name, data, method in entries:
        payload = zlib.compress(data, 9)[2:-4] if method == 8 else data
        crc = zlib.crc32(data)
        offset = start + len(body)
        body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0x5000, 0x5a6e, crc, len(payload), len(data),
                            len(name), 0)
        body += name + payload
        central += struct.pack('<IBBHHHHHIIIHHHHHII', 0x02014b50, 20, 0, 20, 0, method, 0x5000, 0x5a6e, crc,
                               len(payload), len(data), len(name), 0, 0, 0, 0, 0x20, offset)
        central += name
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central),
                      start + len(body), 0)
    return bytes(body + central + end)

def stub(rec, entries):
    program = b'\x7fELF stand-in program bytes\n' * 4
    head = program + rec
    return head + archive(entries, len(head))

files = [(b'readme.txt', b'procitaj me\n' * 20, 8), (b'docs/a.txt', b'a', 0)]
save('settings_all', stub(record(b'Naslov', b'ciljna mapa', b'run.sh ><', b'zamjena', b'Poruka', 0x21, 0, 0x1), files))
save('ask_each', stub(record(overwrite=2), files + [(b'readme.txt', b'drugi', 0)]))
save('no_record', stub(b'', files))
save('traversal', stub(record(overwrite=0), [(b'../izvan.txt', b'x', 0), (b'/abs.txt', b'y', 0), (b'c:\\d.txt', b'z', 0)]))
save('empty', stub(record(b'Prazno'), []))
