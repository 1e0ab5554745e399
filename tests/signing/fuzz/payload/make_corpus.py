#!/usr/bin/env python3
"""Writes the seed corpus of the payload shape check's fuzz entry into corpus/:
one-document archives from Python's zipfile (deflated, stored, with a data
descriptor, with comments) and shapes the check refuses (two entries, an archive
appended, a comment holding a signature). Run from anywhere; the output is
committed."""
import io, os, zipfile

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(out, exist_ok=True)

def save(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

def make(entries, method=zipfile.ZIP_DEFLATED, comment=b'', stream=False):
    b = io.BytesIO()
    target = b
    if stream:
        class Unseekable(io.RawIOBase):
            def writable(self): return True
            def write(self, d): return b.write(d)
        target = Unseekable()
    with zipfile.ZipFile(target, 'w', method) as z:
        z.comment = comment
        for name, data in entries:
            z.writestr(name, data)
    return b.getvalue()

doc = [('izvjesce.pdf', b'%PDF sadrzaj ' * 30)]
save('deflated', make(doc))
save('stored', make(doc, zipfile.ZIP_STORED))
save('descriptor', make(doc, stream=True))
save('comment', make(doc, comment=b'napomena'))
save('comment_signature', make(doc, comment=b'PK\x05\x06 inside'))
save('two_entries', make(doc + [('drugi.txt', b'skriveno')]))
save('appended', make(doc) + make([('drugi.txt', b'skriveno')]))

# A Zip64 locator at the end of the central extra field, right before the end
# record: every reader would take the archive for a Zip64 one; refused.
import struct
b = bytearray(make(doc, zipfile.ZIP_STORED))
end = len(b) - 22
central = struct.unpack_from('<I', b, end + 16)[0]
locator = struct.pack('<IIQI', 0x07064b50, 0, 0, 1)
extra = struct.pack('<HH', 0xCAFE, len(locator)) + locator
b[end:end] = extra
struct.pack_into('<H', b, central + 30, len(extra))
struct.pack_into('<I', b, end + len(extra) + 12, struct.unpack_from('<I', b, end + len(extra) + 12)[0] + len(extra))
save('zip64_locator_in_extra', bytes(b))
