#!/usr/bin/env python3
"""Cases for the archive library's big-number functions, with the answers worked out here with
python integers, and the strong-signature block in both directions.

    sva_bignum.py cases <seed> <count> <out>   a binary table of random operations and their results
    sva_bignum.py sign <pem> <data> <out>      appends the signature block of <data> (and a name
                                               given as a 4th argument) to a copy in <out>
    sva_bignum.py verify <pem> <file>          prints "valid" or "invalid" for a file ending in a block
    sva_bignum.py key <pem> <out>              the public key as modulus bytes then 4 exponent bytes,
                                               little-endian, and the private exponent's bytes after

Table: per case a byte with the operation, a byte with the field count, then the fields, each a u32
little-endian length and that many bytes. Numbers are minimal little-endian bytes (zero is empty).
"""
import hashlib
import random
import re
import struct
import subprocess
import sys

OPS = [
    "add", "sub", "inc", "dec", "mul", "square", "div", "mod", "mulmod", "pow", "powmod", "invmod",
    "gcd", "and", "or", "xor", "not", "shl", "shr", "compare", "bitlen", "tostr", "tostream",
    "isprime", "findprime", "rand", "tounsigned", "subwrap",
]
# How often each operation comes up, in OPS order.
WEIGHTS = [6, 6, 2, 2, 6, 3, 8, 6, 4, 2, 4, 3, 3, 2, 2, 2, 2, 3, 3, 3, 2, 3, 3, 2, 1, 2, 1, 2]

SMALL_PRIMES = [p for p in range(3, 1022, 2) if all(p % d for d in range(3, int(p ** 0.5) + 1, 2))]
assert len(SMALL_PRIMES) == 171

RAND_DEFAULT = 0x9E3779B97F4A7C15
RAND_MULTIPLIER = (36969 << 32) | 18000
M64 = (1 << 64) - 1

FILL, FINAL, MAGIC = 0x5A, 0x01, b"NGIS"


def to_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "little")


def words(n):
    return (n.bit_length() + 31) // 32


def is_prime(n):
    """The library's test, step for step: even numbers (2 too) are composite."""
    if n == 0 or n % 2 == 0 or n == 1:
        return False
    for p in SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in (3, 5, 7, 11, 13, 17):
        if a >= n:
            break
        x = pow(a, d, n)
        if x == 1 or x == n - 1:
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return pow(2, n, n) == 2


def gcd(a, b):
    while b:
        a, b = b, a % b
    return a


def find_prime(bits, start, e):
    lo = 1 << (bits - 2)
    c = start % lo + 3 * lo
    if c % 2 == 0:
        c += 1
    limit = (1 << bits) - 2
    steps = lo // 2 + 2 if bits < 40 else None
    step = 0
    while steps is None or step < steps:
        if is_prime(c) and (e == 1 or gcd(c - 1, e) == 1):
            return c
        c += 2
        if c > limit:
            c -= lo
        step += 1
    return 0


def rand(limit, state):
    s = state if words(state) >= 2 else RAND_DEFAULT
    r = 0
    for _ in range(words(limit)):
        p = s * RAND_MULTIPLIER
        p += p >> 16
        s = p & M64
        r = (r << 32) + s + (s >> 32)
    return (r % limit if limit else 0), s


def stream(n):
    body = to_bytes(n)
    length, digits = len(body), []
    while True:
        digits.append(length % 255)
        length //= 255
        if not length:
            break
    return bytes(reversed(digits)) + b"\xff" + body


class Numbers:
    def __init__(self, rng):
        self.rng = rng

    def bits(self, top):
        r = self.rng
        return r.randint(0, top) if r.random() < 0.25 else r.randint(0, min(top, 256))

    def number(self, top=4096, bits=None):
        r = self.rng
        b = self.bits(top) if bits is None else bits
        if b == 0:
            return 0
        kind = r.randrange(8)
        if kind == 4:
            return (1 << b) - 1
        if kind == 5:
            return 1 << (b - 1)
        if kind == 6:
            n = 0
            for i in range(words((1 << b) - 1)):
                n |= r.choice([0, 0, 0xFFFFFFFF, 1, 0x80000000, r.getrandbits(32)]) << (32 * i)
            return n & ((1 << b) - 1) | (1 << (b - 1))
        if kind == 7:
            return r.getrandbits(b)
        return r.getrandbits(b) | (1 << (b - 1))


def case(op, nums):
    r = nums.rng
    n = nums.number
    if op == "add":
        a, b = n(), n()
        return [a, b, a + b]
    if op == "sub":
        a, b = sorted((n(), n()), reverse=True)
        return [a, b, a - b]
    if op == "subwrap":
        a, b = sorted((n(), n()))
        if a == b:
            b += 1
        w = max(words(a), words(b))
        return [a, b, (a - b) % (1 << (32 * w))]
    if op == "inc":
        a = n()
        return [a, a + 1]
    if op == "dec":
        a = n() or 1
        return [a, a - 1]
    if op == "mul":
        a, b = n(), n()
        return [a, b, a * b]
    if op == "square":
        a = n()
        return [a, a * a]
    if op in ("div", "mod"):
        a = n()
        b = n(top=max(a.bit_length(), 1)) if r.random() < 0.7 else n()
        b = b or 1
        return [a, b, a // b if op == "div" else a % b]
    if op == "mulmod":
        m = n() or 1
        a, b = n(), n()
        return [a, b, m, a * b % m]
    if op == "pow":
        a, e = n(top=64), r.randint(0, 40)
        return [a, e, a ** e]
    if op == "powmod":
        m = n(top=1024 if r.random() < 0.9 else 4096) or 1
        a = n(top=m.bit_length() + 64)
        e = n(top=64) if r.random() < 0.8 else n(top=min(m.bit_length(), 1024))
        return [a, e, m, 1 if e == 0 else pow(a, e, m)]
    if op == "invmod":
        while True:
            m = n() or 1
            a = n()
            if gcd(a, m) == 1:
                return [a, m, pow(a, -1, m) if m > 1 else 0]
    if op == "gcd":
        g = n(top=512)
        a, b = n() * g, n() * g
        return [a, b, gcd(a, b)]
    if op in ("and", "or", "xor"):
        a, b = n(), n()
        return [a, b, a & b if op == "and" else a | b if op == "or" else a ^ b]
    if op == "not":
        a = n()
        return [a, ~a & ((1 << (32 * words(a))) - 1)]
    if op in ("shl", "shr"):
        a, k = n(), r.randint(0, 300)
        return [a, k, a << k if op == "shl" else a >> k]
    if op == "compare":
        a = n()
        b = a if r.random() < 0.3 else a ^ (1 << r.randint(0, max(a.bit_length() - 1, 0))) if r.random() < 0.5 else n()
        return [a, b, (a > b) - (a < b) + 1]
    if op in ("bitlen", "tounsigned"):
        a = n()
        return [a, a.bit_length() if op == "bitlen" else a & 0xFFFFFFFF]
    if op == "tostr":
        a = n()
        return [a, str(a).encode()]
    if op == "tostream":
        a = n(top=4096)
        if r.random() < 0.2:
            a = r.getrandbits(8 * r.randint(250, 520)) | 1 << (8 * 255 - 1)
        return [a, stream(a)]
    if op == "isprime":
        c = n(top=384) | 1
        if r.random() < 0.5:
            while not is_prime(c):
                c += 2
        return [c, int(is_prime(c))]
    if op == "findprime":
        bits = r.randint(2, 200)
        start, e = n(top=256), r.choice([1, 3, 17, 65537, 3 * 5 * 7])
        return [bits, start, e, find_prime(bits, start, e)]
    if op == "rand":
        limit = n(top=512)
        state = n(top=64) if r.random() < 0.8 else r.getrandbits(32)
        out, s = rand(limit, state)
        return [limit, state, out, s]
    raise ValueError(op)


def cases(seed, count, path):
    rng = random.Random(seed)
    nums = Numbers(rng)
    with open(path, "wb") as out:
        for _ in range(count):
            i = rng.choices(range(len(OPS)), WEIGHTS)[0]
            fields = case(OPS[i], nums)
            out.write(struct.pack("<BB", i, len(fields)))
            for f in fields:
                data = f if isinstance(f, bytes) else to_bytes(f)
                out.write(struct.pack("<I", len(data)) + data)


def rsa_key(path):
    """(n, e, d) of a PEM key through openssl's own text dump."""
    text = subprocess.run(["openssl", "rsa", "-in", path, "-noout", "-text"], check=True,
                          capture_output=True, text=True).stdout

    def field(name):
        m = re.search(r"^%s:\s*\n((?:\s+[0-9a-f:]+\n)+)" % name, text, re.M)
        return int(re.sub(r"[\s:]", "", m.group(1)), 16)

    e = int(re.search(r"^publicExponent: (\d+)", text, re.M).group(1))
    return field("modulus"), e, field("privateExponent")


def padded(digest, length):
    return int.from_bytes(digest + bytes([FILL]) * (length - 21) + bytes([FINAL]), "little")


def main():
    cmd = sys.argv[1]
    if cmd == "cases":
        cases(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif cmd == "key":
        n, e, d = rsa_key(sys.argv[2])
        length = (n.bit_length() + 7) // 8
        with open(sys.argv[3], "wb") as out:
            out.write(n.to_bytes(length, "little") + e.to_bytes(4, "little") + d.to_bytes(length, "little"))
    elif cmd == "sign":
        n, e, d = rsa_key(sys.argv[2])
        length = (n.bit_length() + 7) // 8
        data = open(sys.argv[3], "rb").read()
        name = sys.argv[5].encode() if len(sys.argv) > 5 else b""
        s = pow(padded(hashlib.sha1(data + name).digest(), length), d, n)
        with open(sys.argv[4], "wb") as out:
            out.write(data + MAGIC + s.to_bytes(length, "little"))
    elif cmd == "verify":
        n, e, _ = rsa_key(sys.argv[2])
        length = (n.bit_length() + 7) // 8
        data = open(sys.argv[3], "rb").read()
        body, block = data[:-(length + 4)], data[-(length + 4):]
        ok = (len(data) >= length + 4 and block[:4] == MAGIC and
              pow(int.from_bytes(block[4:], "little"), e, n) == padded(hashlib.sha1(body).digest(), length))
        print("valid" if ok else "invalid")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
