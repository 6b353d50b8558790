#!/usr/bin/env python3
"""Block encoders for the archive writer's fixtures: RLEZero and a DCL implode encoder.

  sva_blocks.py implode CODED DICTBITS IN OUT   coded 0/1, dictionary bits 4, 5 or 6
  sva_blocks.py rlezero IN OUT                  RLEZero stream (no method byte)
"""
import sys

LITERAL_RUNS = [
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8, 9, 7, 6, 7, 8, 7, 6, 55, 8, 23, 24,
    12, 11, 7, 9, 11, 12, 6, 7, 22, 5, 7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9, 12, 8,
    12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13,
    12, 45, 12, 45, 12, 61, 12, 45, 44, 173]
LENGTH_RUNS = [2, 35, 36, 53, 38, 23]
DISTANCE_RUNS = [2, 20, 53, 230, 247, 151, 248]
LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]


def canonical(runs):
    lengths = []
    for b in runs:
        lengths += [b & 15] * ((b >> 4) + 1)
    order = sorted(range(len(lengths)), key=lambda s: (lengths[s], s))
    codes, code, prev = {}, 0, lengths[order[0]]
    for s in order:
        code <<= lengths[s] - prev
        prev = lengths[s]
        codes[s] = (code, lengths[s])
        code += 1
    return codes


LIT, LEN, DIST = canonical(LITERAL_RUNS), canonical(LENGTH_RUNS), canonical(DISTANCE_RUNS)


class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, entry):
        c, length = entry
        for i in range(length - 1, -1, -1):  # first bit first, inverted
            self.put(((c >> i) & 1) ^ 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def put_length(bits, n):
    # The symbol with the largest base not above n (symbol 0 is 3, symbol 1 is 2).
    s = max((k for k in range(16) if LENGTH_BASE[k] <= n), key=lambda k: LENGTH_BASE[k])
    bits.code(LEN[s])
    bits.put(n - LENGTH_BASE[s], LENGTH_EXTRA[s])


def implode(data, coded, dict_bits):
    window = 64 << dict_bits
    bits = Bits()
    bits.put(coded, 8)
    bits.put(dict_bits, 8)
    i = 0
    while i < len(data):
        best_len, best_dist = 0, 0
        for start in range(max(0, i - window), i):
            n = 0
            while n < 518 and i + n < len(data) and data[start + n] == data[i + n]:
                n += 1
            dist = i - start
            if n == 2 and dist > 256:
                continue
            if n > best_len or (n == best_len and dist < best_dist):
                best_len, best_dist = n, dist
        if best_len >= 2:
            bits.put(1, 1)
            put_length(bits, best_len)
            low = 2 if best_len == 2 else dict_bits
            bits.code(DIST[(best_dist - 1) >> low])
            bits.put((best_dist - 1) & ((1 << low) - 1), low)
            i += best_len
        else:
            bits.put(0, 1)
            if coded:
                bits.code(LIT[data[i]])
            else:
                bits.put(data[i], 8)
            i += 1
    bits.put(1, 1)
    put_length(bits, 519)
    return bits.done()


def rlezero(data):
    out = bytearray(len(data).to_bytes(4, 'big'))
    i, n = 0, len(data)
    while n - i >= 4:
        end, j = i, i
        while j < n:
            if data[j]:
                j += 1
                end = j
                continue
            k = j
            while k < n and data[k] == 0:
                k += 1
            if k - j >= 3 or k == n:
                break
            j = k
        zeros = 0
        while end + zeros < n and data[end + zeros] == 0:
            zeros += 1
        lit, p = end - i, i
        while lit > 129:
            out += bytes([0xFF]) + data[p:p + 128]
            p += 128
            lit -= 128
        if lit == 129:
            out += bytes([0x80]) + data[p:p + 1]
            p += 1
            lit = 128
        if lit:
            out += bytes([(lit - 1) | 0x80]) + data[p:p + lit]
        i, z = end, zeros
        if z >= 3:
            while z >= 134:
                out.append(0x7F)
                z -= 130
            if z >= 131:
                out.append(0x00)
                z -= 3
            if z >= 3:
                out.append(z - 3)
                z = 0
            i = end + zeros - z
    rest = data[i:]
    if rest:
        out += (bytes([0xFF]) + rest) if any(rest) else bytes([0x7F])
    return bytes(out)


def main(argv):
    if argv[1] == 'implode':
        data = open(argv[4], 'rb').read()
        open(argv[5], 'wb').write(implode(data, int(argv[2]), int(argv[3])))
    elif argv[1] == 'rlezero':
        open(argv[3], 'wb').write(rlezero(open(argv[2], 'rb').read()))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
