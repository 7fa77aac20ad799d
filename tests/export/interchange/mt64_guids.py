#!/usr/bin/env python3
"""REAPER GUIDs from the published 64-bit Mersenne Twister (MT19937-64,
Nishimura and Matsumoto's mt19937-64.c), written from that algorithm so the
writer's GUIDs are checked against an independent generator.

usage: mt64_guids.py SEED COUNT   prints COUNT GUIDs, one a line
       mt64_guids.py SEED -N      prints the N-th 64-bit draw
"""
import sys

NN, MM = 312, 156
MATRIX_A = 0xB5026F5AA96619E9
UM, LM = 0xFFFFFFFF80000000, 0x7FFFFFFF
M64 = (1 << 64) - 1


class MT64:
    def __init__(self, seed):
        self.mt = [0] * NN
        self.mt[0] = seed & M64
        for i in range(1, NN):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64
        self.mti = NN

    def next(self):
        mag01 = (0, MATRIX_A)
        if self.mti >= NN:
            mt = self.mt
            for i in range(NN - MM):
                x = (mt[i] & UM) | (mt[i + 1] & LM)
                mt[i] = mt[i + MM] ^ (x >> 1) ^ mag01[x & 1]
            for i in range(NN - MM, NN - 1):
                x = (mt[i] & UM) | (mt[i + 1] & LM)
                mt[i] = mt[i + (MM - NN)] ^ (x >> 1) ^ mag01[x & 1]
            x = (mt[NN - 1] & UM) | (mt[0] & LM)
            mt[NN - 1] = mt[MM - 1] ^ (x >> 1) ^ mag01[x & 1]
            self.mti = 0
        x = self.mt[self.mti]
        self.mti += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & M64


def guid(gen):
    x, y = gen.next(), gen.next()
    return "{%08X-%04X-%04X-%04X-%012X}" % (x >> 32, (x >> 16) & 0xFFFF, x & 0xFFFF,
                                            y >> 48, y & 0xFFFFFFFFFFFF)


if __name__ == "__main__":
    seed, count = int(sys.argv[1], 0), int(sys.argv[2])
    gen = MT64(seed)
    if count < 0:
        for _ in range(-count - 1):
            gen.next()
        print(gen.next())
    else:
        for _ in range(count):
            print(guid(gen))
