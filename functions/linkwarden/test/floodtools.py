#!/usr/bin/python3
"""Checks of the flood tools that bench/floods relies on: tlsflood's modes
against the real gateway (what each mode claims it did must be what it
did), and the padded certificate chains of gwfixture.make_chain.

    floodtools.py       runs every check (in network and PID namespaces of
                        its own, as root; skipped otherwise)"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gwfixture import (  # noqa: E402
    CHAIN_PIECE, MQTT_PORT, PATIENCE, World, binary, chain_der_size, der, fingerprint, in_namespaces, make_chain,
    scaled)

SKIP = 77


def flood(w, mode, *extra, cert=None):
    """tlsflood's JSON line for one run against the world's gateway."""
    cmd = [binary("tlsflood"), "--port", str(MQTT_PORT), "--mode", mode, "--threads", "2",
           *map(str, extra)]
    if cert:
        cmd += ["--cert", cert[0], "--key", cert[1]]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=scaled(PATIENCE) + 30)
    assert out.returncode == 0, f"tlsflood {mode}: status {out.returncode}: {out.stderr}"
    return json.loads(out.stdout)


def check_chains():
    """The chain file holds the leaf first, then padded certificates of at
    most CHAIN_PIECE bytes, about the size asked for in all."""
    d = tempfile.mkdtemp(prefix="floodtools-")
    try:
        for kib in (4, 20, 93):
            chain, _ = make_chain(d, f"chain{kib}", kib)
            size = chain_der_size(chain)
            assert abs(size - kib * 1024) <= 16, f"{kib} KiB asked, {size} bytes made"
            assert fingerprint(chain) == fingerprint(os.path.join(d, f"chain{kib}.crt")), "leaf not first"
            leaf = len(der(os.path.join(d, f"chain{kib}.crt")))
            count = open(chain).read().count("BEGIN CERTIFICATE")
            assert count == 1 + -(-(kib * 1024 - leaf) // CHAIN_PIECE), f"{count} certificates for {kib} KiB"
    finally:
        shutil.rmtree(d, ignore_errors=True)


def check_modes():
    """Each mode, a few connections: the counts it reports add up, and the
    gateway saw what the mode sends."""
    w = World(devices={"dev1": "ec"}, certs={"stranger": "ec"}, server_key="ec")
    problems = []
    try:
        dev, stranger = w.devices["dev1"], w.certs["stranger"]
        # Those that hold let go after 3 s, well before the gateway ends a
        # connection without CONNECT (10 s); the others end once their
        # count is done.
        held, bound = 3, scaled(PATIENCE)
        # (mode, seconds, options, certificate, {figure: expected})
        cases = [
            ("hangup", bound, ["--count", 6], stranger, {"handshakes": 6, "failures": {}}),
            ("hold", held, ["--count", 8, "--hold", 4], stranger,
             {"handshakes": 8, "heldPeak": 4, "evicted": 4, "held": 4, "failures": {}}),
            # The gateway resumes no session: each is a full handshake.
            ("resume", held, ["--count", 12, "--hold", 12], dev, {"handshakes": 12, "resumed": 0, "held": 12}),
            ("partial-connect", held, ["--count", 3, "--hold", 3, "--send", 100, "--size", 8192], dev,
             {"handshakes": 3, "held": 3, "failures": {}}),
            # The gateway answers the CONNACK with code 0, then closes on the FIN.
            ("fin-connected", bound, ["--count", 3, "--client-id", "dev1"], dev,
             {"handshakes": 3, "serverClosed": 3, "failures": {}}),
            # The ClientHello alone: the gateway never gets further and ends
            # the connection on the FIN.
            ("fin-handshake", bound, ["--count", 8], None, {"handshakes": 0, "serverClosed": 8, "failures": {}}),
            ("fin-tcp", bound, ["--count", 5], None, {"tcpConnected": 5, "serverClosed": 5, "failures": {}}),
            ("junk", bound, ["--count", 5, "--send", 16], None, {"serverClosed": 5, "failures": {}}),
        ]
        for mode, seconds, options, cert, want in cases:
            got = flood(w, mode, "--seconds", seconds, "--rate", 50, *options, cert=cert)
            wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
            if wrong:
                problems.append(f"{mode}: expected {want}, got {wrong} in {got}")
        # Paced: a second at 200 a second starts about 200 (fewer when the
        # machine holds the tool back), never more.
        got = flood(w, "fin-tcp", "--seconds", 1, "--rate", 200)
        if not 150 <= got["attempts"] <= 201:
            problems.append(f"paced at 200/s for 1 s: {got['attempts']} attempts")
        # A device still connects afterwards: the floods left the gateway
        # serving.
        w.device("dev1")
    finally:
        problems += w.close()
    assert not problems, "\n".join(problems)


def main():
    if not in_namespaces(__file__):
        return SKIP
    failed = 0
    for check in (check_chains, check_modes):
        try:
            check()
            print(f"{check.__name__}: passed")
        except Exception:  # noqa: BLE001 - every check is reported
            failed += 1
            print(f"{check.__name__}: FAILED\n{traceback.format_exc()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
