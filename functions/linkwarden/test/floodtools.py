#!/usr/bin/python3
"""Checks of the flood tools that bench/floods relies on: tlsflood's modes
against the real gateway and against a peer that records every byte (what
each mode claims it did must be what it did), tcpflood's and tlsflood's
source address, the fixture's device whose second handshake flight leaves
late, and the padded certificate chains of gwfixture.make_chain.

    floodtools.py       runs every check (in network and PID namespaces of
                        its own, as root; skipped otherwise)"""

import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gwfixture import (  # noqa: E402
    CHAIN_PIECE, MQTT_PORT, PATIENCE, ROUTER_KRN, RawClient, World, binary, chain_der_size, der, fingerprint,
    in_namespaces, loopback_up, make_cert, make_chain, parse_publish, publish_packet, scaled, wait_until)

SKIP = 77

# What a trickle sends before its first trickled byte: a handshake record
# header declaring 16,000 bytes, and the start of the message it holds (a
# ClientHello and its version; a Certificate and its list's length).
FIRST_START = bytes.fromhex("16 03 01 3e 80  01 00 3e 7c  03 03")
SECOND_START = bytes.fromhex("16 03 03 3e 80  0b 00 3e 7c  00 3e 79")
# What the stages that send a message's header alone send: a record that
# holds it whole (a ClientHello's, or a Certificate's after the answer), or
# that starts with it and declares the message's length.
HELLO_HEADER = bytes.fromhex("16 03 01 00 04  01 00 00 c8")
HELLO_START = bytes.fromhex("16 03 01 00 cc  01 00 00 c8")
CERT_HEADER = bytes.fromhex("16 03 03 00 04  0b 00 3e 7c")
DEADLINE_LINE = "no CONNECT accepted within 10s"
EVICTION_LINE = "connection closed to make room for a newer one"


def tool_command(port, mode, *extra, cert=None):
    cmd = [binary("tlsflood"), "--port", str(port), "--mode", mode, "--threads", "2", *map(str, extra)]
    if cert:
        cmd += ["--cert", cert[0], "--key", cert[1]]
    return cmd


def result(proc, what):
    """The JSON line of a tlsflood run that was started with Popen."""
    out, err = proc.communicate(timeout=scaled(PATIENCE) + 30)
    assert proc.returncode == 0, f"tlsflood {what}: status {proc.returncode}: {err}"
    return json.loads(out)


def flood(mode, *extra, cert=None, port=MQTT_PORT):
    """tlsflood's JSON line for one run against the port (the gateway's)."""
    proc = subprocess.Popen(tool_command(port, mode, *extra, cert=cert), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    return result(proc, mode)


def connections_from(address):
    """Established connections to the gateway's port from that address, as
    the kernel shows the gateway's side (an IPv6 socket shows it mapped)."""
    v4 = socket.inet_aton(address)[::-1].hex().upper()
    n = 0
    for table, remote in (("/proc/net/tcp", v4), ("/proc/net/tcp6", "0000000000000000FFFF0000" + v4)):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == MQTT_PORT and fields[2].rsplit(":", 1)[0] == remote and fields[3] == "01":
                    n += 1
    return n


class Peer:
    """A server on a loopback port that records, for each connection, the
    address it came from, what it sent before the peer's answer and what
    after. With server (a certificate and key) the answer is a real TLS 1.2
    server flight to the ClientHello, which asks for a client certificate as
    the gateway does; without, there is none and every byte counts as after
    it. The peer sends a FIN once `after` bytes have come after its answer,
    or `hold` seconds after it, and reads on until the client closes; a
    connection is recorded once it has ended."""

    def __init__(self, server=None, after=None, hold=None):
        self.ctx = None
        if server:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            self.ctx.load_cert_chain(*server)
            self.ctx.verify_mode = ssl.CERT_OPTIONAL
        self.after, self.hold = after, hold
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, address = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, address[0]), daemon=True).start()

    def _answer(self, conn, record):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.ctx.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError("closed before its ClientHello was whole")
            record["before"] += chunk
            incoming.write(chunk)
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            flight = outgoing.read()
            if flight:
                # Taken before it leaves: nothing can answer it earlier.
                record["answered"] = time.monotonic()
                conn.sendall(flight)
                return

    def _serve(self, conn, address):
        record = {"address": address, "before": b"", "after": b"", "answered": None, "firstAfter": None,
                  "lastAfter": None}
        try:
            conn.settimeout(scaled(PATIENCE))
            record["answered"] = time.monotonic()
            if self.ctx:
                self._answer(conn, record)
            fin_at = record["answered"] + self.hold if self.hold is not None else None
            finned = False
            while True:
                if not finned and fin_at is not None:
                    conn.settimeout(max(fin_at - time.monotonic(), 0.001))
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    if finned or fin_at is None:
                        raise
                    chunk = None
                if chunk == b"":
                    break
                if chunk:
                    record["lastAfter"] = time.monotonic()
                    record["firstAfter"] = record["firstAfter"] or record["lastAfter"]
                    record["after"] += chunk
                enough = self.after is not None and len(record["after"]) >= self.after
                if not finned and (chunk is None or enough):
                    conn.shutdown(socket.SHUT_WR)
                    conn.settimeout(scaled(PATIENCE))
                    finned = True
        except (OSError, EOFError, ssl.SSLError) as e:
            record["error"] = f"{type(e).__name__}: {e}"
        finally:
            conn.close()
            with self.lock:
                self.conns.append(record)

    def ended(self, n):
        """The records once n connections have ended (all there are then)."""
        assert wait_until(lambda: len(self.conns) >= n), f"{len(self.conns)} of {n} connections ended"
        with self.lock:
            return list(self.conns)

    def close(self):
        self.listener.close()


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
        # Those that hold let go after 5 s: half the gateway's deadline for a
        # connection without CONNECT (10 s), so that a loaded machine has as
        # long to finish their handshakes as the tool has to let go before
        # the gateway ends them. The others end once their count is done; a
        # connection after its FIN waits for the gateway's close as long as
        # that may take on a loaded machine.
        held, bound, linger = 5, scaled(PATIENCE), ["--linger-ms", int(scaled(PATIENCE) * 1000)]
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
            ("fin-connected", bound, ["--count", 3, "--client-id", "dev1", *linger], dev,
             {"handshakes": 3, "serverClosed": 3, "failures": {}}),
            # The ClientHello alone: the gateway never gets further and ends
            # the connection on the FIN.
            ("fin-handshake", bound, ["--count", 8, *linger], None,
             {"handshakes": 0, "serverClosed": 8, "failures": {}}),
            ("fin-tcp", bound, ["--count", 5, *linger], None, {"tcpConnected": 5, "serverClosed": 5, "failures": {}}),
            ("junk", bound, ["--count", 5, "--send", 16, *linger], None, {"serverClosed": 5, "failures": {}}),
        ]
        for mode, seconds, options, cert, want in cases:
            got = flood(mode, "--seconds", seconds, "--rate", 50, *options, cert=cert)
            wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
            if wrong:
                problems.append(f"{mode}: expected {want}, got {wrong} in {got}")
        # Paced at 200 a second: never faster, however the machine lets the
        # tool run (the last of 100 starts 99/200 s after the first at the
        # earliest), and never more in a given time; a loaded machine may
        # only make it slower.
        got = flood("fin-tcp", "--seconds", bound, "--rate", 200, "--count", 100, *linger)
        if got["attempts"] != 100 or got["seconds"] < 99 / 200:
            problems.append(f"paced at 200/s: {got['attempts']} attempts in {got['seconds']} s")
        got = flood("fin-tcp", "--seconds", 1, "--rate", 200)
        if got["attempts"] > 200:
            problems.append(f"paced at 200/s for 1 s: {got['attempts']} attempts")
        # A device still connects afterwards: the floods left the gateway
        # serving.
        w.device("dev1")
    finally:
        problems += w.close()
    assert not problems, "\n".join(problems)


def records_of(data):
    """The TLS records in data: (content type, body) each."""
    out, at = [], 0
    while at + 5 <= len(data):
        length = int.from_bytes(data[at + 3:at + 5], "big")
        out.append((data[at], data[at + 5:at + 5 + length]))
        at += 5 + length
    assert at == len(data), f"{len(data) - at} bytes of a record cut short"
    return out


def check_trickle_bytes():
    """Against a peer that records every byte: each stage of trickle sends
    what it claims, from its source addresses, at most a byte or a record
    an interval, and counts what it sent and what the peer closed."""
    loopback_up()
    d = tempfile.mkdtemp(prefix="floodtools-")
    server = make_cert(d, "server", "ec")
    device = make_cert(d, "device", "ec")
    # The peer closes once this many bytes have been trickled to it.
    trickles, interval, count = 10, 20, 4
    # The records of a second flight up to its change of cipher spec: the
    # certificate, the key exchange, its signature.
    second_flight = [(0x16, 0x0b), (0x16, 0x10), (0x16, 0x0f), (0x14, None)]
    problems = []
    try:
        # (stage, peer, source addresses, what comes after the answer:
        # its start, or all of it; records sent an interval apart, extra options)
        for stage, peer, sources, start, records, extra in (
                ("first", Peer(after=len(FIRST_START) + trickles), ["127.0.0.3"], FIRST_START, 0, []),
                ("second", Peer(server, after=len(SECOND_START) + trickles), ["127.0.0.4"], SECOND_START, 0, []),
                # Nothing may follow the answer, nor the header: the peer
                # closes after a while.
                ("stall", Peer(server, hold=0.5), ["127.0.0.5"], b"", 0, []),
                ("hello-header", Peer(hold=0.5), ["127.0.0.9", "127.0.0.10"], HELLO_HEADER, 0,
                 ["--sources", 2]),
                ("hello-start", Peer(hold=0.5), ["127.0.0.11"], HELLO_START, 0, []),
                ("cert-header", Peer(server, hold=0.5), ["127.0.0.12"], CERT_HEADER, 1, []),
                ("records", Peer(server, hold=0.5), ["127.0.0.13"], None, len(second_flight),
                 ["--cert", device[0], "--key", device[1]])):
            try:
                got = flood("trickle", "--stage", stage, "--source", sources[0], "--count", count, "--hold", count,
                            "--rate", 50, "--interval-ms", interval, "--seconds", scaled(PATIENCE), *extra,
                            port=peer.port)
                records_seen = peer.ended(count)
            finally:
                peer.close()
            answered = stage not in ("first", "hello-header", "hello-start")
            want = {"attempts": count, "closedByServer": count, "failures": {}, "handshakes": 0,
                    "flights": count if answered else 0, "held": 0, "records": count * records}
            wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
            if wrong:
                problems.append(f"{stage}: expected {want}, got {wrong} in {got}")
            addresses = sorted(r["address"] for r in records_seen)
            if addresses != sorted(sources * (count // len(sources))):
                problems.append(f"{stage}: from {addresses}, not each of {sources} in turn")
            trickled = start is not None and stage in ("first", "second")
            sent = sum(len(r["after"]) - len(start) for r in records_seen) if trickled else 0
            if sent != got["trickled"]:
                problems.append(f"{stage}: the peer got {sent} bytes trickled, the tool counted {got['trickled']}")
            for r in records_seen:
                if "error" in r:
                    problems.append(f"{stage}: from {r['address']}: {r['error']}")
                if answered and not (r["before"].startswith(b"\x16\x03") and r["before"][5:6] == b"\x01"):
                    problems.append(f"{stage}: no ClientHello before the answer: {r['before'][:8].hex()}")
                if start is not None and not (r["after"].startswith(start) if trickled else r["after"] == start):
                    problems.append(f"{stage}: sent {r['after'][:16].hex()}, not {start.hex()}")
                if records and not r["firstAfter"]:
                    problems.append(f"{stage}: nothing came after the answer")
                elif records:
                    # The first an interval after the answer, the last the
                    # rest of the intervals later: spaced, not sent at once.
                    # The peer notes each when its thread gets to it, so on
                    # a loaded machine an interval it measures may shrink
                    # by what it was late for the one before: half of each
                    # is asked.
                    first, last = r["firstAfter"] - r["answered"], r["lastAfter"] - r["firstAfter"]
                    if first * 1000 < interval / 2 or last * 1000 < (records - 1) * interval / 2:
                        problems.append(f"{stage}: records {first * 1000:.0f} ms after the answer, "
                                        f"the last {last * 1000:.0f} ms after the first")
                if stage == "records":
                    problems += check_second_flight(r["after"], second_flight, der(device[0]))
            if trickled:
                if min(len(r["after"]) - len(start) for r in records_seen) < trickles:
                    problems.append(f"{stage}: the peer closed before {trickles} bytes were trickled")
                # The peer closed after the last of them, which left
                # `trickles` intervals after the start at the earliest (a
                # byte leaves up to a millisecond early, with others due then).
                if got["closedByServerMinMs"] < trickles * (interval - 1):
                    problems.append(f"{stage}: {trickles} bytes in {got['closedByServerMinMs']} ms")
    finally:
        shutil.rmtree(d, ignore_errors=True)
    assert not problems, "\n".join(problems)


def check_second_flight(data, kinds, certificate):
    """records: the second flight up to its change of cipher spec, with the
    client's own certificate, and no Finished."""
    try:
        got = records_of(data)
    except AssertionError as e:
        return [f"records: {e}"]
    seen = [(kind, body[0] if kind == 0x16 else None) for kind, body in got]
    if seen != kinds:
        return [f"records: sent {seen}, not {kinds}"]
    if certificate not in got[0][1]:
        return ["records: the Certificate does not hold the client's certificate"]
    return []


def check_tcpflood_source():
    """tcpflood's connections come from the source address."""
    loopback_up()
    peer = Peer()
    try:
        out = subprocess.run([binary("tcpflood"), "--port", str(peer.port), "--seconds", "1", "--rate", "20",
                              "--source", "127.0.0.6"], capture_output=True, text=True, timeout=scaled(PATIENCE))
        assert out.returncode == 0, f"tcpflood: status {out.returncode}: {out.stderr}"
        got = json.loads(out.stdout)
        # One still connecting when tcpflood closed it may never reach the
        # peer: only those found connected are sure to.
        records = peer.ended(got["connected"])
    finally:
        peer.close()
    assert 1 <= got["connected"] <= len(records) <= got["opened"], f"{got}; {len(records)} connections seen"
    addresses = {r["address"] for r in records}
    assert addresses == {"127.0.0.6"}, addresses


def check_trickle_gateway():
    """Each stage of trickle against the gateway, from a source address of
    its own: the gateway sees the connections come from there, never gets a
    handshake done, and closes every one: at its 10 s deadline, or earlier
    to make room, with the line of either."""
    w = World(devices={"dev1": "ec"}, certs={"stranger": "ec"}, server_key="ec")
    problems = []
    try:
        count = 4
        stages = {"first": "127.0.0.2", "second": "127.0.0.3", "stall": "127.0.0.4", "hello-header": "127.0.0.5",
                  "hello-start": "127.0.0.6", "cert-header": "127.0.0.7", "records": "127.0.0.8"}
        # Records sent an interval apart by each connection: its certificate,
        # its key exchange, its signature, its change of cipher spec.
        records = {"cert-header": 1, "records": 4}
        procs = {stage: subprocess.Popen(
            tool_command(MQTT_PORT, "trickle", "--stage", stage, "--source", source, "--count", count,
                         "--hold", count, "--rate", 50, "--seconds", scaled(PATIENCE),
                         cert=w.certs["stranger"] if stage == "records" else None),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for stage, source in stages.items()}
        try:
            for stage, source in stages.items():
                if not wait_until(lambda: connections_from(source) == count):
                    problems.append(f"{stage}: {connections_from(source)} connections from {source}")
            results = {stage: result(proc, stage) for stage, proc in procs.items()}
        finally:
            for proc in procs.values():
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        messages = w.stub.log_messages
        assert w.logged(DEADLINE_LINE) or w.logged(EVICTION_LINE, timeout=1), \
            "no line of a stranger's end reached the log service"
        evicted = any(EVICTION_LINE in m for m in messages())
        for stage, got in results.items():
            answered = stage not in ("first", "hello-header", "hello-start")
            want = {"attempts": count, "closedByServer": count, "failures": {}, "handshakes": 0,
                    "flights": count if answered else 0, "held": 0, "records": count * records.get(stage, 0)}
            wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
            if wrong:
                problems.append(f"{stage}: expected {want}, got {wrong} in {got}")
            if (got["trickled"] > 0) != (stage in ("first", "second")):
                problems.append(f"{stage}: {got['trickled']} bytes trickled")
            if got["closedByServerMinMs"] < 10000 and not evicted:
                problems.append(f"{stage}: closed after {got['closedByServerMinMs']} ms, before the deadline, "
                                "and none to make room")
        w.device("dev1")
    finally:
        problems += w.close()
    assert not problems, "\n".join(problems)


def check_late_device():
    """The fixture's device whose second flight leaves late: it leaves that
    long after the server's flight came, from the source address; against
    the gateway the device then works as any other."""
    loopback_up()
    d = tempfile.mkdtemp(prefix="floodtools-")
    delay = 0.2
    try:
        made = {name: make_cert(d, name, "ec") for name in ("server", "device")}
        peer = Peer(made["server"], after=1)
        try:
            try:
                RawClient(peer.port, *made["device"], source="127.0.0.7", second_flight_delay=delay).close()
                raise AssertionError("a handshake with the recording peer was finished")
            except (OSError, ssl.SSLError):
                pass  # the peer never finishes its side
            record, = peer.ended(1)
        finally:
            peer.close()
        assert record["address"] == "127.0.0.7", record
        late = record["firstAfter"] - record["answered"]
        assert late >= delay, f"the second flight came {late:.3f} s after the server's flight"
        # A handshake record (the certificate) opens it.
        assert record["after"][:1] == b"\x16", record["after"][:16].hex()
    finally:
        shutil.rmtree(d, ignore_errors=True)

    w = World(devices={"dev1": "ec", "dev2": "ec"}, server_key="ec")
    problems = []
    try:
        for name, kw in (("dev1", {"second_flight_delay": delay, "source": "127.0.0.8"}),
                         ("dev2", {"source": "127.0.0.8"})):
            c = w.device(name, **kw)
            assert c.sock.getsockname()[0] == "127.0.0.8", c.sock.getsockname()
            assert c.peer_certificate() == der(w.server_cert), f"{name}: not the gateway's certificate"
            assert c.ping(), f"{name}: no PINGRESP"
            up = f"from {name}"
            c.send(publish_packet(f"{name}/up", up.encode()))
            assert wait_until(lambda: any(i["payload"] == up for i in w.stub.invocations(ROUTER_KRN))), \
                f"{name}: its message never reached the router"
            down = f"to {name}".encode()
            w.route(name, f"{name}/down", down)
            topic, payload, _, _ = parse_publish(*c.read_packet())
            assert (topic, payload) == (f"{name}/down", down), (topic, payload)
    finally:
        problems += w.close()
    assert not problems, "\n".join(problems)


def main():
    if not in_namespaces(__file__):
        return SKIP
    failed = 0
    for check in (check_chains, check_modes, check_trickle_bytes, check_tcpflood_source, check_trickle_gateway,
                  check_late_device):
        try:
            check()
            print(f"{check.__name__}: passed")
        except Exception:  # noqa: BLE001 - every check is reported
            failed += 1
            print(f"{check.__name__}: FAILED\n{traceback.format_exc()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
