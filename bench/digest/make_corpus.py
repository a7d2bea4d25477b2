#!/usr/bin/env python3
"""Writes corpus.txt: statements in the shape of real traffic for the digester's benchmark and
its identical-output test.

One statement a line: the digest flags in hex, a tab, the text with backslash, newline and tab
written as \\\\, \\n and \\t. CQL lines (flag 0x8, as the CQL decoder digests them; some with 0x1000,
as the sample path collects comments), then MySQL (0x2) and PostgreSQL (0x4) lines, some with
column stripping or multi-statement truncation. Texts are 100 to 300 bytes. The seed is fixed,
so the output is the same on every run:

    python3 bench/digest/make_corpus.py > bench/digest/corpus.txt
"""
import random
import sys

R = random.Random(20261215)

KEYSPACES = ["accounts", "shop", "metrics", "events", "audit", "inventory", "sessions", "iot"]
TABLES = ["users", "orders", "carts", "samples", "by_day", "log", "stock", "active", "devices",
          "readings", "payments", "profiles", "messages", "timeline"]
COLS = ["id", "user_id", "email", "created_at", "updated", "tenant", "status", "ts", "value",
        "host", "metric", "payload", "name", "amount", "currency", "device_id", "bucket",
        "session_id", "last_login", "score", "region", "kind", "version", "tags"]
APPS = ["web", "billing", "scheduler", "api-gw", "ingest", "reports", "mobile"]
WORDS = ["acme-prod", "eu-west-1", "cpu.user", "pending", "shipped", "Hello, world", "o'brien",
         "2024-12-01", "sku-88231", "charge", "refund", "¿qué?", "naïve café", "tab\there"]


def uuid():
    h = "%032x" % R.getrandbits(128)
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def lit_str(dialect):
    w = R.choice(WORDS)
    return "'" + w.replace("'", "''") + "'"


def number():
    k = R.random()
    if k < 0.4:
        return str(R.randint(0, 100000))
    if k < 0.6:
        return str(R.randint(1600000000000, 1800000000000))
    if k < 0.8:
        return "%.4f" % (R.random() * 1000)
    if k < 0.9:
        return str(-R.randint(1, 500))
    return "%de%d" % (R.randint(1, 9), R.randint(-5, 9))


def literal(dialect):
    k = R.random()
    if dialect == "cql" and k < 0.3:
        return uuid()
    if k < 0.6:
        return number()
    if k < 0.9:
        return lit_str(dialect)
    if dialect == "cql":
        return R.choice(["true", "false", "null", "now()", "toTimestamp(now())", "0xcafe01"])
    return R.choice(["true", "false", "NULL", "now()", "0x1F2E"])


def col():
    return R.choice(COLS)


def table(dialect):
    if dialect == "cql" or R.random() < 0.3:
        return R.choice(KEYSPACES) + "." + R.choice(TABLES)
    return R.choice(TABLES)


def cols(n):
    return ", ".join(R.sample(COLS, n))


def in_list(dialect):
    n = R.choice([2, 3, 4, 8, 12, 20])
    if R.random() < 0.5:
        return "(" + ", ".join(number() for _ in range(n)) + ")"
    return "(" + ", ".join(literal(dialect) for _ in range(n)) + ")"


def where(dialect):
    parts = []
    for _ in range(R.randint(1, 4)):
        c = col()
        k = R.random()
        if k < 0.5:
            parts.append("%s = %s" % (c, literal(dialect)))
        elif k < 0.7:
            parts.append("%s IN %s" % (c, in_list(dialect)))
        elif k < 0.85:
            parts.append("%s %s %s" % (c, R.choice([">", ">=", "<", "<="]), number()))
        else:
            parts.append("%s = ?" % c)
    return " AND ".join(parts)


def comment(dialect):
    k = R.random()
    if k < 0.5:
        return "/* app=%s,route=%s */" % (R.choice(APPS), R.choice(["/v1/users", "cart", "batch"]))
    if k < 0.7:
        return "/* request_id=%d */" % R.randint(1, 10**9)
    if k < 0.85:
        return "-- %s\n" % R.choice(["report", "hot path", "nightly job"])
    if dialect == "cql":
        return "// %s\n" % R.choice(["retry", "from worker"])
    if dialect == "mysql":
        return "# %s\n" % R.choice(["retry", "from worker"])
    return "/* plain note */"


def cql_stmt():
    k = R.random()
    if k < 0.45:
        s = "SELECT %s FROM %s WHERE %s" % (cols(R.randint(1, 6)) if R.random() < 0.8 else "*",
                                             table("cql"), where("cql"))
        if R.random() < 0.3:
            s += " ORDER BY ts DESC"
        if R.random() < 0.5:
            s += " LIMIT %d" % R.choice([1, 10, 100, 500])
        if R.random() < 0.2:
            s += " ALLOW FILTERING"
    elif k < 0.7:
        n = R.randint(2, 7)
        cs = R.sample(COLS, n)
        s = "INSERT INTO %s (%s) VALUES (%s)" % (table("cql"), ", ".join(cs),
                                                 ", ".join(literal("cql") for _ in cs))
        if R.random() < 0.3:
            s += " USING TTL %d" % R.choice([3600, 86400, 604800])
        if R.random() < 0.2:
            s += " IF NOT EXISTS"
    elif k < 0.85:
        sets = ", ".join("%s = %s" % (c, literal("cql")) for c in R.sample(COLS, R.randint(1, 4)))
        if R.random() < 0.3:
            sets += ", tags = tags + ['%s']" % R.choice(WORDS).replace("'", "''")
        s = "UPDATE %s%s SET %s WHERE %s" % (table("cql"),
                                             " USING TTL 86400" if R.random() < 0.3 else "",
                                             sets, where("cql"))
    elif k < 0.95:
        s = "DELETE FROM %s WHERE %s" % (table("cql"), where("cql"))
        if R.random() < 0.3:
            s += " IF EXISTS"
    else:
        inner = " ".join(
            "INSERT INTO %s (id, %s) VALUES (%s, %s)" % (table("cql"), col(), uuid(), literal("cql"))
            for _ in range(R.randint(1, 2)))
        s = "BEGIN BATCH %s APPLY BATCH" % inner
    if R.random() < 0.1:
        s = s.replace("VALUES (", "VALUES ($$ {\"k\": %d} $$, " % R.randint(1, 99), 1)
    return s


def sql_stmt(dialect):
    k = R.random()
    if k < 0.45:
        s = "SELECT %s FROM %s" % (cols(R.randint(1, 6)) if R.random() < 0.8 else "*", table(dialect))
        if R.random() < 0.3:
            s += " JOIN %s t2 ON t2.id = %s.%s" % (R.choice(TABLES), "t1", col())
        s += " WHERE " + where(dialect)
        if R.random() < 0.15:
            s += " AND %s IN (SELECT %s FROM %s WHERE %s = %s)" % (
                col(), col(), table(dialect), col(), literal(dialect))
        if R.random() < 0.3:
            s += " GROUP BY %s HAVING count(*) > %d" % (col(), R.randint(1, 10))
        if R.random() < 0.4:
            s += " ORDER BY %s %s LIMIT %d" % (col(), R.choice(["ASC", "DESC"]), R.randint(1, 500))
    elif k < 0.7:
        cs = R.sample(COLS, R.randint(2, 6))
        rows = ", ".join("(" + ", ".join(literal(dialect) for _ in cs) + ")"
                         for _ in range(R.choice([1, 1, 2, 3])))
        s = "INSERT INTO %s (%s) VALUES %s" % (table(dialect), ", ".join(cs), rows)
        if dialect == "mysql" and R.random() < 0.2:
            s += " ON DUPLICATE KEY UPDATE %s = VALUES(%s)" % (cs[0], cs[0])
        if dialect == "pgsql" and R.random() < 0.2:
            s += " RETURNING id"
    elif k < 0.85:
        sets = ", ".join("%s = %s" % (c, literal(dialect)) for c in R.sample(COLS, R.randint(1, 4)))
        s = "UPDATE %s SET %s WHERE %s" % (table(dialect), sets, where(dialect))
    elif k < 0.95:
        s = "DELETE FROM %s WHERE %s" % (table(dialect), where(dialect))
    else:
        s = "SELECT %s FROM %s WHERE %s FOR UPDATE" % (col(), table(dialect), where(dialect))
    if dialect == "pgsql" and R.random() < 0.15:
        s = s.replace("= ?", "= $%d" % R.randint(1, 9), 1)
    if dialect == "mysql" and R.random() < 0.1:
        s = s.replace("'", '"', 2)
    return s


def decorate(s, dialect):
    k = R.random()
    if k < 0.25:
        s = comment(dialect) + " " + s
    elif k < 0.4:
        s = s + " " + comment(dialect).rstrip("\n")
    if R.random() < 0.1:
        s = s.replace(" WHERE ", "\n  WHERE ", 1)
    if R.random() < 0.05:
        s = s.lower()
    return s


def escape(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def lines(dialect, count, make, flags):
    out = []
    while len(out) < count:
        s = decorate(make(), dialect)
        if not 100 <= len(s.encode()) <= 300:
            continue
        out.append("%x\t%s" % (R.choice(flags), escape(s)))
    return out


def main():
    out = []
    out += lines("cql", 2000, cql_stmt, [0x8, 0x8, 0x8, 0x1008])
    out += lines("mysql", 1000, lambda: sql_stmt("mysql"), [0x2, 0x2, 0x1002, 0x2a2, 0x4002])
    out += lines("pgsql", 1000, lambda: sql_stmt("pgsql"), [0x4, 0x4, 0x1004, 0x4004])
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
