#!/usr/bin/env python3
"""Independent reference of the stall detector, for its test.

Written from the formulas of the forecasting models, not from the C++ code. Reads the
configuration name ("default" or "disk") as its argument and one observation a line on
standard input, "throughput concurrency" as hexadecimal floats. Prints one line per fault:
"<observation number from 1> <severity as a hexadecimal float> <diagnostics>".
"""

import math
import sys

NAN = float("nan")

CONFIGS = {
    # decay, level min, level max, level inc, mult min, mult max, mult inc, trend,
    # min coverage, min severity
    "default": (0.03686635944700463, 0.01, 0.03, 1.25, 2.1, 6.0, 1.25, 0.0, 0.8, 6.0),
    "disk": (0.03686635944700463, 0.0002, 0.001, 1.25, 3.0, 8.0, 1.25, 0.00089, 0.85, 6.0),
}


def floor(x):
    return float(math.floor(x)) if math.isfinite(x) else x


def ceil(x):
    return float(math.ceil(x)) if math.isfinite(x) else x


def fixed(x, digits):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "+Inf" if x > 0 else "-Inf"
    return "%.*f" % (digits, x)


class Model:
    def __init__(self, alpha, beta, decay, mult):
        self.alpha, self.beta, self.decay, self.mult = alpha, beta, decay, mult
        self.level = self.trend = self.below = self.above = NAN
        self.coverage = 0.0

    def interval(self):
        f = self.level + self.trend
        return (floor(f - self.mult * ceil(math.sqrt(self.below))),
                ceil(f + self.mult * ceil(math.sqrt(self.above))))

    def covered(self, x):
        lo, hi = self.interval()
        k = 1.0 if lo <= x <= hi else 0.0
        self.coverage = (1 - self.alpha) * self.coverage + self.alpha * k

    def update(self, x):
        a, b, d = self.alpha, self.beta, self.decay
        if math.isnan(self.level):
            self.level = x
        elif math.isnan(self.trend):
            self.covered(x)
            self.below = self.above = (self.level - x) * (self.level - x)
            self.level = (1 - a) * self.level + a * x
            self.trend = 0.0 if b == 0 else b * (x - self.level)
        else:
            self.covered(x)
            f = self.level + self.trend
            level = (1 - a) * f + a * x
            trend = (1 - b) * self.trend + b * (level - self.level)
            e = (f - x) * (f - x)
            if x > f:
                self.above = (1 - d) * self.above + d * e
            else:
                self.below = (1 - d) * self.below + d * e
            self.level, self.trend = level, trend

    def text(self):
        v = [fixed(x, 4) for x in (self.alpha, self.beta, self.mult, self.level, self.trend,
                                   self.below, self.above, self.coverage)]
        return "(a=%s, b=%s, m=%s){l=%s t=%s e=(%s, %s) c=%s}" % tuple(v)


def grid(cfg):
    decay, amin, amax, ainc, mmin, mmax, minc, trend = cfg[:8]
    models = []
    a = amin
    while a < amax:
        m = mmin
        while m < mmax:
            models.append(Model(a, trend, decay, m))
            m *= minc
        a *= ainc
    return models


def select(models, seen, min_coverage):
    if seen <= 30:
        return None
    best = None
    for m in models:
        if m.coverage > min_coverage and (best is None or
                                          m.below + m.above < best.below + best.above):
            best = m
    return best


def main():
    cfg = CONFIGS[sys.argv[1]]
    tputs, concs = grid(cfg), grid(cfg)
    min_coverage, min_severity = cfg[8], cfg[9]
    seen = 0
    for n, line in enumerate(sys.stdin, 1):
        tput, conc = (float.fromhex(w) for w in line.split())
        t = select(tputs, seen, min_coverage)
        c = select(concs, seen, min_coverage)
        if t and c:
            tlo, thi = t.interval()
            clo, chi = c.interval()
            if tput < tlo and conc > chi and not 4 * cfg[4] > c.level:
                s = (abs(tput - t.level) / math.sqrt(t.below + t.above) +
                     abs(conc - c.level) / math.sqrt(c.below + c.above))
                if not min_severity > s:
                    print(n, s.hex(), "{t: %s (%s, %s), c: %s (%s, %s)} ms{t: [%s], c: [%s]" % (
                        fixed(tput, 6), fixed(tlo, 6), fixed(thi, 6), fixed(conc, 6),
                        fixed(clo, 6), fixed(chi, 6), t.text(), c.text()))
        for m in tputs:
            m.update(tput)
        for m in concs:
            m.update(conc)
        seen += 1


if __name__ == "__main__":
    main()
