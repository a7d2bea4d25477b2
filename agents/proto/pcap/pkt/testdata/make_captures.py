#!/usr/bin/python3
"""Writes capture files with scapy for the packet decoder's real-file test.

Usage: make_captures.py DIR
Writes DIR/eth.pcap (DLT 1), DIR/sll.pcap (DLT 113) and DIR/null.pcap (DLT 0) and prints
one line per packet: file, index (from 0), and the decode status the agent must give.
"""
import sys

from scapy.all import (IP, TCP, UDP, CookedLinux, Dot1AD, Dot1Q, Ether, IPv6,
                       IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, Loopback, PcapWriter, Raw,
                       fragment)

out = sys.argv[1]


def tcp(sport=40000, dport=9042, seq=0x01020304, ack=0xA0B0C0D0, flags="PA", data=b"hello",
        **kw):
    return TCP(sport=sport, dport=dport, seq=seq, ack=ack, flags=flags, **kw) / Raw(data)


V4 = dict(src="10.1.2.3", dst="192.168.7.9")
V6 = dict(src="2001:db8::1", dst="fe80::abcd:1")


def write(name, linktype, items):
    w = PcapWriter(f"{out}/{name}", linktype=linktype, sync=True)
    w._write_header(None)  # write_packet of raw bytes does not write the file header
    for i, (p, status, *wire) in enumerate(items):
        raw = bytes(p)
        if wire:  # a snaplen cut: fewer bytes captured than were on the wire
            w.write_packet(raw[: wire[0]], sec=1700000000, usec=i, caplen=wire[0],
                           wirelen=len(raw))
        else:
            w.write_packet(raw, sec=1700000000, usec=i)
        print(f"{name}\t{i}\t{status}")
    w.close()


E = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
big = IP(**V4) / tcp(data=b"x" * 3000, seq=7)
frags = fragment(big, fragsize=1000)

write("eth.pcap", 1, [
    (E / IP(**V4) / tcp(), "ok"),
    (E / Dot1Q(vlan=42) / IP(**V4) / tcp(data=b"one tag", flags="S"), "ok"),
    (E / Dot1AD(vlan=7) / Dot1Q(vlan=42) / IP(**V4) / tcp(data=b"two tags", flags="FA"), "ok"),
    (E / IP(**V4, options=b"\x01\x01\x01\x00") / tcp(options=[("MSS", 1460), ("NOP", None),
                                                              ("WScale", 7)]), "ok"),
    (E / IP(**V4) / tcp(data=b"", flags="A"), "ok"),
    (E / IP(**V4) / tcp(flags="SEC"), "ok"),
    (E / IPv6(**V6) / tcp(data=b"over six"), "ok"),
    (E / Dot1Q(vlan=3) / IPv6(**V6) / tcp(data=b"tagged six", sport=1, dport=65535), "ok"),
    (E / IPv6(**V6) / IPv6ExtHdrHopByHop() / tcp(), "invip6"),
    (E / IPv6(**V6) / IPv6ExtHdrRouting() / tcp(), "invip6"),
    (E / IP(**V4) / UDP(sport=53, dport=53) / Raw(b"dns"), "invip4"),
    (E / frags[0], "ok"),
    (E / frags[1], "invip4"),
    (E / frags[2], "invip4"),
    (E / IP(**V4) / tcp(data=b"cut by the snaplen" * 10), "short", 60),
    (E / IPv6(**V6) / tcp(data=b"cut six" * 10), "short", 70),
])

S = CookedLinux(pkttype=0, lladdrtype=1, lladdrlen=6, src=b"\x02\x00\x00\x00\x00\x01\x00\x00")
write("sll.pcap", 113, [
    (S / IP(**V4) / tcp(data=b"cooked"), "ok"),
    (S / IPv6(**V6) / tcp(data=b"cooked six"), "ok"),
    (S / Dot1Q(vlan=5) / IP(**V4) / tcp(data=b"cooked tag"), "ok"),
    (CookedLinux(proto=0x0806) / Raw(b"\x00" * 28), "sll"),
])

write("null.pcap", 0, [
    (Loopback(type=2) / IP(**V4) / tcp(data=b"bsd four"), "ok"),
    (Loopback(type=24) / IPv6(**V6) / tcp(data=b"bsd 24"), "ok"),
    (Loopback(type=28) / IPv6(**V6) / tcp(data=b"bsd 28"), "ok"),
    (Loopback(type=30) / IPv6(**V6) / tcp(data=b"bsd 30"), "ok"),
    (Loopback(type=30) / IPv6(**V6) / IPv6ExtHdrHopByHop() / tcp(), "invip6"),
])
