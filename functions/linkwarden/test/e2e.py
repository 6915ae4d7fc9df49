#!/usr/bin/python3
"""End-to-end cases of the gateway: the real linkwarden against corestub,
with real TLS clients (raw sockets, openssl s_client, mosquitto_pub and
mosquitto_sub, paho-mqtt).

    e2e.py CASE     runs one case (CTest runs each as a test of its own)
    e2e.py --list   names the cases

The IPC port is fixed, so each case runs in network and PID namespaces of
its own (as root): the loopback interface is private to it, and every
process it starts ends with it. Without root or unshare it is skipped
(status 77)."""

import base64
import json
import os
import queue
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gwfixture import (  # noqa: E402
    DISCONNECT, GATEWAY_KRN, MQTT_PORT, PATIENCE, PINGREQ, PINGRESP, RELOAD_SUBJECT, ROUTER_KRN, TIME_FACTOR,
    TOKEN, RawClient, World,
    binary, connect_packet, decode_context, der, in_namespaces, make_cert, packet, parse_publish, port_open,
    publish_packet,
    remaining_length, scaled, subscribe_packet, thing_krn, unsubscribe_packet, wait_mqtt, wait_until,
    write_group)

SKIP = 77
DISCONNECT_PACKET = (0xE0, b"")
# The flood tools' address: strangers are counted by theirs, and devices
# connect from 127.0.0.1.
FLOOD_SOURCE = "127.0.0.2"


class Skipped(Exception):
    pass


# UBSan's vptr check probes memory through a pipe: with no descriptor free it
# reports any type missing from its small cache as broken, and ends the
# process. A case that runs the gateway out of descriptors skips there.
NO_DESCRIPTORS_TO_SPARE = os.environ.get("LW_E2E_SANITIZED") == "1"
CANNOT_RUN_OUT = "a sanitizer build cannot run out of descriptors"


class Session:
    """The worlds of one case; one at a time, all closed at the end."""

    def __init__(self):
        self.worlds = []
        self.problems = []

    def world(self, **kw):
        for w in self.worlds:
            self.problems += w.close()
        self.worlds = []
        w = World(**kw)
        self.worlds.append(w)
        return w

    def close(self):
        for w in self.worlds:
            self.problems += w.close()
        self.worlds = []
        return self.problems


# ---- helpers ------------------------------------------------------------------

def header(record, name):
    """The values of a recorded header, its name compared without case."""
    return [v for n, v in record["headers"] if n.lower() == name.lower()]


def subject_of(invocation):
    return decode_context(invocation["clientContext"])["custom"]["subject"]


def payload_of(record, key="payload"):
    return base64.b64decode(record[key + "Base64"])


def expect_publish(client, topic, payload, timeout=PATIENCE):
    first, body = client.read_packet(timeout)
    assert first == 0x31, f"routed PUBLISH must be QoS 0 with RETAIN 1, first byte {first:#x}"
    got_topic, got_payload, _, _ = parse_publish(first, body)
    assert got_topic == topic, f"topic {got_topic[:80]!r}, wanted {topic[:80]!r}"
    assert got_payload == payload, f"payload {got_payload[:80]!r}, wanted {payload[:80]!r}"


def expect_result(w, invocation_id):
    """The work item was answered with an empty result, not a handler error."""
    answer = w.stub.wait_answer(invocation_id)
    assert answer, f"work item {invocation_id} was not answered"
    kind, record = answer
    assert kind == "result", f"work item {invocation_id}: handler error {record.get('body')!r}"
    assert payload_of(record, "body") == b"", f"work result {record.get('body')!r}"


def router_subjects(w):
    return [subject_of(i) for i in w.stub.invocations()]


def expect_only_marker(w, device):
    """Nothing was forwarded before: a marker published now is the only
    invocation once it arrives. A connection forwards what it read before the
    gateway closes it, so what closed connections sent would be there first."""
    device.send(publish_packet("marker", b"last"))
    assert wait_until(lambda: w.stub.invocations()), "the marker never arrived"
    got = [(subject_of(i), payload_of(i)) for i in w.stub.invocations()]
    assert got == [("marker", b"last")], f"forwarded: {got!r:.300}"


def check_table(rows, run):
    """Runs every row and reports all rows that failed at once."""
    failures = []
    for row in rows:
        try:
            run(*row)
        except Exception as e:  # noqa: BLE001 - each row's failure is reported below
            failures.append(f"{row!r:.200}: {type(e).__name__}: {e}")
    assert not failures, "\n".join(failures)


# ---- CONNECT -------------------------------------------------------------------

def case_ConnackCodes(t):
    long_ok, long_bad = "a" * 128, "b" * 129
    w = t.world(certs={"t128": "ec", "t129": "ec", "upper": "ec", "two1": "ec", "two2": "rsa",
                       "stranger": "ec"}, start_gateway=False)
    w.write_group([
        # No "thing/" part: skipped at start-up, the other entries still count.
        ("krn:kvo:iot:localRegion:123456789012:device/devT", w.fingerprint("stranger")),
        (thing_krn(long_ok), w.fingerprint("t128")),
        (thing_krn(long_bad), w.fingerprint("t129")),
        (thing_krn("devU"), w.fingerprint("upper").upper()),
        (thing_krn("devT"), w.fingerprint("two1")),
        (thing_krn("devT"), w.fingerprint("two2")),
    ])
    w.start_gateway()
    keeper = w.device("dev2")

    rows = [
        ("MQTT", 4, "dev1", "dev1", 0),
        ("MQIsdp", 3, "dev1", "dev1", 0),
        ("MQTT", 3, "dev1", "dev1", 0),
        ("MQIsdp", 4, "dev1", "dev1", 0),
        ("MQTT", 5, "dev1", "dev1", 1),
        ("MQTT", 2, "dev1", "dev1", 1),
        ("MQIsdp", 5, "dev1", "dev1", 1),
        ("mqtt", 4, "dev1", "dev1", 1),
        # The last failing check decides the code.
        ("MQTT", 5, "dev1", "stranger", 5),
        ("MQTT", 5, long_bad, "t129", 2),
    ]
    for name, level in (("MQTT", 4), ("MQIsdp", 3)):
        rows += [
            (name, level, "", "dev1", 5),
            (name, level, long_ok, "t128", 0),
            (name, level, long_bad, "t129", 2),
            (name, level, "dev1", "stranger", 5),
            (name, level, "devU", "upper", 5),
            (name, level, "dev2", "dev1", 5),  # another thing's certificate
            (name, level, "devT", "two1", 0),
            (name, level, "devT", "two2", 0),
        ]

    def run(name, level, client_id, cert, expected):
        c = w.raw(cert=cert)
        try:
            code = c.connect(client_id, name=name, level=level)
            assert code == expected, f"CONNACK {code}, wanted {expected}"
            if code:
                assert c.packets_until_closed() == [], "a refused connection must close"
            else:
                assert c.ping(), "an accepted connection answers PINGREQ"
                c.send(DISCONNECT)
        finally:
            c.close()

    check_table(rows, run)
    # Refused CONNECTs with its identifier left the connected dev2 alone.
    w.route("dev2", "keeper/check", b"still here")
    expect_publish(keeper, "keeper/check", b"still here")


def case_BeforeConnect(t):
    """Until a CONNECT is accepted nothing but a CONNECT of a plausible size is
    read: the rest ends the connection at once, unanswered and unforwarded."""
    w = t.world()
    rows = [
        ("PUBLISH", publish_packet("early/topic", b"x")),
        ("PINGREQ", b"\xc0\x00"),
        ("SUBSCRIBE", subscribe_packet(1, ["a"])),
        ("CONNECT declaring 100 MB", b"\x10" + remaining_length(100_000_000) + b"\x00\x04MQTT\x04"),
        ("CONNECT declaring 400 kB", b"\x10" + remaining_length(400_000) + b"\x00\x04MQTT\x04"),
        ("PUBLISH declaring 256 MiB", b"\x30" + remaining_length(268_435_455) + b"\x00\x01a"),
    ]

    def run(what, data):
        c = w.raw("dev1")
        try:
            start = time.monotonic()
            c.send(data)
            got = c.packets_until_closed()
            assert got is not None, "the connection stays open, waiting for more"
            assert got == [], f"answered with {got}"
            assert time.monotonic() - start < scaled(10), "closed late"
        finally:
            c.close()

    check_table(rows, run)
    # The largest CONNECT its fields allow is read and answered: five strings
    # of 65,535 bytes (an identifier that no thing has, hence code 5).
    c = w.raw("dev1")
    big = "i" * 65535
    assert c.connect(big, will=("w" * 65535, b"m" * 65535), user="u" * 65535, password=b"p" * 65535) == 5
    # With a usable identifier the same size is accepted.
    c = w.raw("dev1")
    assert c.connect("dev1", will=("w" * 65535, b"m" * 65535), user="u" * 65535, password=b"p" * 65535) == 0
    expect_only_marker(w, c)


# ---- device to router -----------------------------------------------------------

def case_PublishToRouter(t):
    w = t.world()
    d = w.device("dev1")
    payload = bytes(range(256)) * 3 + b"\x00"
    subject = 'tele/"q"\t<&>'
    d.send(publish_packet(subject, payload))
    got = wait_until(lambda: w.stub.invocations())
    assert len(got) == 1, f"{len(got)} invocations"
    inv = got[0]
    context = ('{"custom":{"source":"client/dev1","subject":"tele/\\"q\\"\\t\\u003c\\u0026\\u003e"}}')
    context_b64 = base64.b64encode(context.encode()).decode()
    assert inv["clientContext"] == context_b64, base64.b64decode(inv["clientContext"])
    assert inv["invocationType"] == "Event"
    assert payload_of(inv) == payload
    assert header(inv, "Authorization") == [TOKEN]
    assert header(inv, "X-Uvq-Client-Context") == [context_b64]
    assert header(inv, "X-Uvq-Invocation-Type") == ["Event"]
    assert header(inv, "Content-Type") == [], header(inv, "Content-Type")
    assert header(inv, "Content-Length") == [str(len(payload))]
    targets = [(r["method"], r["target"]) for r in w.stub.received()["requests"]]
    assert ("POST", f"/2016-11-01/functions/{ROUTER_KRN}") in targets, targets
    # Nothing goes back to the device: the next packet answers its PINGREQ.
    assert d.ping()

    # The EC-keyed device, with an empty payload.
    d2 = w.device("dev2")
    d2.send(publish_packet("from/ec", b""))
    got = wait_until(lambda: len(w.stub.invocations()) == 2 and w.stub.invocations())
    assert got, "second message not forwarded"
    inv = got[1]
    assert decode_context(inv["clientContext"]) == {
        "custom": {"source": "client/dev2", "subject": "from/ec"}}
    assert payload_of(inv) == b""


def case_PublishLimits(t):
    w = t.world()
    d = w.device("dev1")
    rows = [
        ("size/max", b"s" * 131072, True),
        ("size/over", b"s" * 131073, False),
        # Read past, not held: refused the same way.
        ("size/far/over", b"s" * (8 << 20), False),
        ("1/2/3/4/5/6/7/8", b"seven slashes", True),
        ("1/2/3/4/5/6/7/8/9", b"eight slashes", False),
        ("/" * 8 + "x" * 300, b"eight slashes and long", False),
        ("L" * 256, b"256 bytes", True),
        ("L" * 257, b"257 bytes", False),
        ("", b"", True),
    ]
    for subject, payload, _ in rows:
        d.send(publish_packet(subject, payload))
    d.send(publish_packet("end", b"end"))
    assert wait_until(lambda: "end" in router_subjects(w)), "the last message never arrived"
    invs = w.stub.invocations()
    assert [subject_of(i) for i in invs] == [s for s, _, ok in rows if ok] + ["end"], \
        [subject_of(i)[:40] for i in invs]
    assert [len(payload_of(i)) for i in invs] == [len(p) for _, p, ok in rows if ok] + [3]
    # Refused messages leave the connection open.
    assert d.ping()
    size_line = "[ERROR]-The message size exceeded the max allowed size of 131072 bytes."
    assert w.logged_lines(size_line, 2), [m[:100] for m in w.stub.log_messages()]


def case_ClosingPackets(t):
    """Packets that end an accepted connection without an answer."""
    w = t.world()
    rows = [
        ("PUBLISH QoS 1", publish_packet("q/1", b"one", qos=1)),
        ("PUBLISH QoS 2", publish_packet("q/2", b"two", qos=2)),
        ("PUBLISH QoS 1 of 8 MiB", publish_packet("q/1/big", b"1" * (8 << 20), qos=1)),
        ("second CONNECT", connect_packet("dev1")),
        ("DISCONNECT", DISCONNECT),
        ("CONNACK", b"\x20\x02\x00\x00"),
        ("PUBACK", b"\x40\x02\x00\x01"),
        ("PUBREC", b"\x50\x02\x00\x01"),
        ("PUBREL", b"\x62\x02\x00\x01"),
        ("PUBCOMP", b"\x70\x02\x00\x01"),
        ("SUBACK", b"\x90\x03\x00\x01\x00"),
        ("UNSUBACK", b"\xb0\x02\x00\x01"),
        ("PINGRESP", b"\xd0\x00"),
        ("PINGREQ with a body of 131,072 bytes", packet(0xC0, b"p" * 131072)),
        ("DISCONNECT with a body of 1 byte", packet(0xE0, b"d")),
    ]

    def run(what, data):
        d = w.device("dev1")
        try:
            send_refused(d, data)
            got = d.packets_until_closed()
            assert got is not None, "still open"
            assert got == [], f"answered with {got}"
        finally:
            d.close()

    check_table(rows, run)
    expect_only_marker(w, w.device("dev2"))


def send_refused(client, data):
    """Sends data to a gateway that may refuse it from its first bytes and
    close while the rest is still under way."""
    try:
        client.send(data)
    except (OSError, ssl.SSLError):
        pass


def case_LongPackets(t):
    """However long a packet claims to be, the gateway holds a small part of
    it at most: four devices each send a 64 MiB packet at once (SUBSCRIBE,
    UNSUBSCRIBE, PUBACK and a QoS 0 PUBLISH), and its peak memory grows by
    far less than one of them. A SUBSCRIBE or UNSUBSCRIBE up to 128 KiB is
    answered, a longer one and any PUBACK end the connection with their
    line; the PUBLISH is read past and dropped with the translator's line."""
    w = t.world(devices={f"dev{i}": "ec" for i in range(1, 6)}, server_key="ec")
    size = (64 << 20) + 2
    # first byte, the piece that repeats after a packet identifier of 1 (for
    # the PUBLISH, a topic length of 1) to make the body, the line written
    senders = {
        "dev1": (0x82, b"\x00\x01a\x00", "[ERROR]-MQTT message decoding error: unable to decode received "
                 f"MQTT message. SUBSCRIBE of {size} bytes is over the limit of 131072"),
        "dev2": (0xA2, b"\x00\x02ab", "[ERROR]-MQTT message decoding error: unable to decode received "
                 f"MQTT message. UNSUBSCRIBE of {size} bytes is over the limit of 131072"),
        "dev3": (0x40, b"\x00\x00\x00\x00", "[ERROR]-reader: unknown msg type *mqtt.PubAck"),
        "dev4": (0x30, b"pppp", "[ERROR]-The message size exceeded the max allowed size of 131072 bytes."),
    }
    devices = {name: w.device(name) for name in senders}
    before = process_status(w.gateway.proc.pid, "VmHWM")  # peak memory, KiB
    outcomes = {}

    def send(name):
        first, piece, _ = senders[name]
        d = devices[name]
        chunk = piece * ((1 << 20) // len(piece))
        try:
            d.send(bytes([first]) + remaining_length(size) + b"\x00\x01")
            for _ in range(64):
                d.send(chunk)
        except (OSError, ssl.SSLError):
            pass  # closed from the header on
        if first == 0x30:
            outcomes[name] = "open" if d.ping() else "no PINGRESP"
        else:
            got = d.packets_until_closed()
            outcomes[name] = ("still open" if got is None else "closed" if got == []
                              else f"answered with {got!r:.80}")

    threads = [threading.Thread(target=send, args=(name,)) for name in senders]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    growth = process_status(w.gateway.proc.pid, "VmHWM") - before
    assert outcomes == {"dev1": "closed", "dev2": "closed", "dev3": "closed", "dev4": "open"}, outcomes
    for _, _, line in senders.values():
        assert w.logged_lines(line, 1), (line, [m[:120] for m in w.stub.log_messages()])
    # Held whole, 4 x 64 MiB would be four times as much. A sanitizer's
    # allocator keeps what is freed for a while (every TLS record's buffer):
    # there the figure says nothing.
    if os.environ.get("LW_E2E_SANITIZED", "0") == "0":
        assert growth < 64 << 10, f"peak memory grew by {growth} KiB"
    assert not w.stub.invocations(), "nothing is forwarded"

    # The longest SUBSCRIBE and UNSUBSCRIBE taken are answered as ever.
    d = w.device("dev5")
    filters = (131072 - 2) // 4  # "a" and its QoS, or "ab": four bytes each
    d.send(subscribe_packet(0x0102, ["a"] * filters))
    assert d.read_packet() == (0x90, b"\x01\x02" + b"\x00" * filters)
    d.send(unsubscribe_packet(0x0304, ["ab"] * filters))
    assert d.read_packet() == (0xB0, b"\x03\x04")
    assert d.ping()


def case_Answers(t):
    w = t.world()
    d = w.device("dev1")
    d.send(subscribe_packet(0x1234, ["a/#", "b/+/c", "d"]))
    assert d.read_packet() == (0x90, b"\x12\x34\x00\x00\x00")
    d.send(unsubscribe_packet(0x4321, ["a/#"]))
    assert d.read_packet() == (0xB0, b"\x43\x21")
    d.send(b"\xc0\x00")
    assert d.read_packet() == PINGRESP
    # What a device receives does not depend on its subscriptions.
    w.route("dev1", "z/not/subscribed", b"anyway")
    expect_publish(d, "z/not/subscribed", b"anyway")


# ---- router to device ---------------------------------------------------------

def case_RouterToDevice(t):
    w = t.world(devices={"dev1": "rsa", "dev2": "ec", "client/dev1": "ec"})
    d1 = w.device("dev1")
    d3 = w.device("client/dev1")
    binary = bytes(range(256)) + b"\x00" * 7 + bytes(reversed(range(256)))
    ids = [
        w.route("dev1", "cmd/binary", binary),
        w.route("dev1", "cmd/empty", b""),
        w.route("client/dev1", "cmd/prefixed", b"prefix removed"),
        w.route("client/client/dev1", "cmd/once", b"prefix removed once"),
        w.route("dev2", "cmd/absent", b"dev2 is not connected"),
    ]
    expect_publish(d1, "cmd/binary", binary)
    expect_publish(d1, "cmd/empty", b"")
    expect_publish(d1, "cmd/prefixed", b"prefix removed")
    expect_publish(d3, "cmd/once", b"prefix removed once")
    for i in ids:
        expect_result(w, i)
    assert w.stub.received()["handlerErrors"] == []
    # Nothing else arrived: the next packet on each answers its PINGREQ.
    assert d1.ping() and d3.ping()


def case_ImproperWorkItems(t):
    w = t.world()
    d = w.device("dev1")
    needs_subject = f"{GATEWAY_KRN} received a message with an improper format. It requires a subject."
    needs_device = f"{GATEWAY_KRN} received a message with an improper format. It requires a device id."
    not_utf8 = f"{GATEWAY_KRN} received a message with an improper format. Its client context is not valid UTF-8."
    rows = [
        ({}, needs_subject),
        (b'{"custom":{"subject":"cmd/\xff","deviceId":"dev1"}}', not_utf8),
        (b'{"custom":{"subject":"cmd/x","deviceId":"dev\xc3"}}', not_utf8),
        ({"deviceId": "dev1"}, needs_subject),
        ({"subject": "", "deviceId": "dev1"}, needs_subject),
        ({"subject": "cmd/x"}, needs_device),
        ({"subject": "cmd/x", "deviceId": ""}, needs_device),
    ]

    def run(custom, message):
        invocation = w.work(b"payload", custom)
        answer = w.stub.wait_answer(invocation)
        assert answer, "not answered"
        kind, record = answer
        assert kind == "error", f"answered with a {kind}"
        assert header(record, "X-Uvq-Function-Error") == ["Handled"]
        assert header(record, "X-Uvq-InvocationId") == [invocation]
        assert payload_of(record, "body") == ('{"errorMessage":"%s"}' % message).encode(), record["body"]

    check_table(rows, run)
    assert d.ping(), "nothing is delivered for an improper work item"


def case_LongSubject(t):
    """A subject no MQTT topic can carry is dropped; the device stays."""
    w = t.world()
    d = w.device("dev1")
    too_long = w.route("dev1", "x" * 70000, b"too long")
    normal = w.route("dev1", "normal/after", b"ok")
    expect_publish(d, "normal/after", b"ok")
    expect_result(w, too_long)
    expect_result(w, normal)
    longest = "y" * 65535
    w.route("dev1", longest, b"longest")
    expect_publish(d, longest, b"longest")
    assert d.ping()


def case_WildcardSubject(t):
    """A subject holding a topic filter's wildcard is no topic name: it is
    dropped like a subject no MQTT topic can carry, and the device stays."""
    w = t.world()
    d = w.device("dev1")
    wildcards = ["a/+/#", "#", "+", "a/b+", "x#/y", "sport/+"]
    ids = [w.route("dev1", subject, b"never delivered") for subject in wildcards]
    normal = w.route("dev1", "normal/after", b"ok")
    expect_publish(d, "normal/after", b"ok")
    for i in ids + [normal]:
        expect_result(w, i)
    line = "[ERROR]-MQTT message encoding error: unable to encode MQTT message. topic in PUBLISH holds a wildcard"
    assert w.logged_lines(line, len(wildcards)), w.stub.log_messages()
    assert d.ping()


def case_ManyInOrder(t):
    """Routed messages keep their order. Four senders keep the gateway's
    work queue full, each with a sequence for a device of its own."""
    devices = ["dev1", "dev2", "dev3", "dev4"]
    w = t.world(devices={d: "ec" for d in devices})
    clients = {d: w.device(d) for d in devices}
    count = 500

    def send(device):
        for i in range(count):
            w.route(device, "seq", b"%d" % i)

    senders = [threading.Thread(target=send, args=(d,)) for d in devices]
    for s in senders:
        s.start()
    for s in senders:
        s.join()
    want = [b"%d" % i for i in range(count)]
    for d, c in clients.items():
        got = []
        for _ in range(count):
            first, body = c.read_packet()
            got.append(parse_publish(first, body)[1])
        if got != want:
            first_wrong = next(i for i in range(count) if got[i] != want[i])
            raise AssertionError(f"{d}: message {first_wrong} is {got[first_wrong]!r}")


# ---- take-over -------------------------------------------------------------------

def case_TakeOver(t):
    w = t.world()
    first = w.device("dev1")
    second = w.raw("dev1")
    assert second.connect("dev1") == 0
    # The DISCONNECT was written before the CONNACK.
    assert first.read_packet() == DISCONNECT_PACKET
    assert first.packets_until_closed() == []
    w.route("dev1", "after/takeover", b"to the second")
    expect_publish(second, "after/takeover", b"to the second")
    # A refused CONNECT with the identifier leaves the device connected.
    intruder = w.raw("dev2")
    assert intruder.connect("dev1") == 5
    w.route("client/dev1", "still/second", b"x")
    expect_publish(second, "still/second", b"x")


def case_RouteRightAfterConnack(t):
    """A device told CONNACK 0 is reachable: a router message sent the moment
    the CONNACK arrives is delivered, first connection or take-over alike."""
    w = t.world()
    w.stub.counters()  # the control connection is open before the race
    missed = []
    previous = None
    for i in range(40):
        c = w.raw("dev1")
        c.send(connect_packet("dev1"))
        assert c.read_packet() == (0x20, b"\x00\x00")
        marker = b"%d" % i
        w.route("dev1", "welcome", marker)
        try:
            expect_publish(c, "welcome", marker, timeout=10)
        except (socket.timeout, EOFError, AssertionError) as e:
            missed.append(f"{i}: {type(e).__name__} {e}")
            if len(missed) == 5:
                break
        if previous is not None:
            previous.close()
        previous = c
        if i % 2:  # every other round starts without an older connection
            c.send(DISCONNECT)
            assert c.packets_until_closed() == []
            previous = None
    assert not missed, f"{len(missed)} of {i + 1} lost: {missed}"


def _outcome(c, marker, timeout=PATIENCE):
    """"live" when the routed marker arrives, "ended" when the gateway closed
    the connection (after its DISCONNECT), "silent" when neither happens."""
    deadline = time.time() + scaled(timeout)
    try:
        while True:
            if time.time() >= deadline:
                return "silent"
            first, body = c.read_packet_by(deadline)
            if first == 0x31:
                if parse_publish(first, body)[1] == marker:
                    return "live"
                continue
            if (first, body) != DISCONNECT_PACKET:
                return f"unexpected packet {first:#x}"
    except (EOFError, ssl.SSLError, ConnectionError):
        return "ended"
    except socket.timeout:
        return "silent"


def case_TakeOverRace(t):
    """Simultaneous CONNECTs with one identifier: afterwards the connection
    whose CONNECT won is the one router messages reach."""
    w = t.world()
    rounds, width = 12, 4
    for r in range(rounds):
        conns = [w.raw("dev1") for _ in range(width)]
        # In every other round one of them goes away right after its CONNACK.
        quitter = conns[0] if r % 2 else None
        barrier = threading.Barrier(width)
        acks = [None] * width

        def go(i):
            barrier.wait()
            conns[i].send(connect_packet("dev1"))
            try:
                acks[i] = conns[i].read_packet()
            except Exception as e:  # noqa: BLE001 - reported through acks
                acks[i] = repr(e)
            if conns[i] is quitter:
                conns[i].close()

        threads = [threading.Thread(target=go, args=(i,)) for i in range(width)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert all(a == (0x20, b"\x00\x00") for a in acks), f"round {r}: {acks}"
        marker = b"round %d" % r
        w.route("dev1", "race", marker)
        stayed = [c for c in conns if c is not quitter]
        outcomes = [_outcome(c, marker) for c in stayed]
        assert all(o in ("live", "ended") for o in outcomes), f"round {r}: {outcomes}"
        live = outcomes.count("live")
        assert live <= 1, f"round {r}: {outcomes}"
        if quitter is None:
            assert live == 1, f"round {r}: no connection got the message: {outcomes}"
        # The live one stays, for the next round to take over.
        for c, o in zip(stayed, outcomes):
            if o == "ended":
                c.close()
    # A further take-over is prompt.
    start = time.monotonic()
    fresh = w.raw("dev1")
    assert fresh.connect("dev1") == 0
    elapsed = time.monotonic() - start
    assert elapsed < scaled(10), f"take-over took {elapsed:.1f} s"
    w.route("dev1", "after/race", b"fresh")
    expect_publish(fresh, "after/race", b"fresh")


def case_StuckConnection(t):
    """A device that stops reading holds neither the client table nor a
    reload for longer than the bounded waits."""
    w = t.world()
    big = b"\xab" * (128 * 1024)

    def choke(device):
        c = w.device(device, rcvbuf=4096)
        ids = [w.route(device, "bulk", big) for _ in range(40)]
        for i in ids:
            expect_result(w, i)
        assert wait_until(c.stalled), f"{device}: nothing waits to be sent to it"
        return c

    def was_stuck(c, device):
        """It was cut off, never given its DISCONNECT: 40 messages of 128 KiB
        were more than the sockets between them could hold."""
        got = c.packets_until_closed()
        assert got is not None, f"{device}: the stuck connection stays open"
        assert DISCONNECT_PACKET not in got and len(got) < 40, f"{device}: it was not stuck, got {len(got)}"

    stuck1 = choke("dev1")
    start = time.monotonic()
    second = w.raw("dev1")
    assert second.connect("dev1") == 0
    elapsed = time.monotonic() - start
    assert elapsed < scaled(10), f"take-over of a stuck connection took {elapsed:.1f} s"
    w.route("dev1", "after", b"fresh")
    expect_publish(second, "after", b"fresh")
    was_stuck(stuck1, "dev1")

    stuck2 = choke("dev2")
    start = time.monotonic()
    reload_id = w.work(b"", {"subject": RELOAD_SUBJECT})
    expect_result(w, reload_id)
    elapsed = time.monotonic() - start
    assert elapsed < scaled(15), f"reload with a stuck device took {elapsed:.1f} s"
    assert second.packets_until_closed() == [DISCONNECT_PACKET]
    w.wait_serving()
    # The stuck dev2 is taken over as promptly.
    start = time.monotonic()
    d2 = w.device("dev2")
    elapsed = time.monotonic() - start
    assert elapsed < scaled(10), f"take-over took {elapsed:.1f} s"
    w.route("dev2", "after/reload", b"ok")
    expect_publish(d2, "after/reload", b"ok")
    was_stuck(stuck2, "dev2")


# ---- peers that misbehave ----------------------------------------------------------

def case_FloodingDevice(t):
    """A listed device that reads nothing and sends PINGREQ without pause,
    with a log service that never answers, costs the other devices nothing:
    eight of them, some sharing its I/O loop, ping every 0.5 s and have every
    PINGRESP within 2 s while it floods."""
    others = [f"dev{i}" for i in range(1, 9)]
    w = t.world(devices={name: "ec" for name in ["dev0", *others]}, server_key="ec",
                stub_args=["--stall-logs"])
    flooder = w.device("dev0", rcvbuf=4096)
    pingers = [w.device(name) for name in others]
    stop = threading.Event()
    flood_failure = []
    sent = [0]

    def flood():
        burst = PINGREQ * 32768
        try:
            while not stop.is_set():
                flooder.send(burst)
                sent[0] += len(burst)
        except (OSError, ssl.SSLError) as e:
            if not stop.is_set():
                flood_failure.append(repr(e))

    flooding = threading.Thread(target=flood, daemon=True)
    flooding.start()
    # Its job queue fills within the flood's first seconds; from then on
    # every answer to it is dropped.
    assert wait_until(lambda: sent[0] >= 1 << 20), f"the flood sent only {sent[0]} bytes"

    latencies = {name: [] for name in others}
    failures = []

    def ping(name, c):
        end = time.monotonic() + 8
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                c.send(PINGREQ)
                got = c.read_packet()
            except (OSError, ssl.SSLError, EOFError) as e:
                failures.append(f"{name}: {e!r}")
                return
            latencies[name].append(time.monotonic() - start)
            if got != PINGRESP:
                failures.append(f"{name}: {got!r} instead of PINGRESP")
                return
            time.sleep(max(0.0, start + 0.5 - time.monotonic()))

    threads = [threading.Thread(target=ping, args=(n, c)) for n, c in zip(others, pingers)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    still_flooding = flooding.is_alive() and not flood_failure
    stop.set()
    flooder.close()
    flooding.join(scaled(PATIENCE))
    assert not failures, failures
    assert still_flooding, f"the flood ended early: {flood_failure}"
    slow = {n: f"{max(ls):.2f} s over {len(ls)} pings" for n, ls in latencies.items()
            if not ls or max(ls) > scaled(2)}
    assert not slow, f"PINGRESP later than {scaled(2):.0f} s: {slow}"


def closed(sock):
    """True once the gateway has closed (or reset) the connection; the
    socket is non-blocking from then on."""
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b""
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except (OSError, ssl.SSLError):
        return True


def case_Strangers(t):
    """Connections that get no CONNECT accepted are bounded in time and in
    the memory they hold: a silent TCP peer, one that stops after the TLS
    handshake and one that stops inside its CONNECT are closed at their
    deadline, 10 s after accept; of peers that each send a CONNECT of the
    largest admitted size but its last byte, only what fits the strangers'
    8 MiB budget is held, and the rest are refused at once. A device that
    had its CONNECT accepted may stay silent longer, and listed devices get
    in all along."""
    w = t.world(certs={"stranger": "ec"}, server_key="ec")
    quiet = w.device("dev1")
    opened = time.monotonic()
    tcp = socket.create_connection(("127.0.0.1", MQTT_PORT))
    handshake_only = w.raw(cert="stranger")
    partial = w.raw(cert="stranger")
    partial.send(connect_packet("dev1")[:-3])
    deadline_peers = {"silent TCP": tcp, "TLS only": handshake_only.sock,
                      "partial CONNECT": partial.sock}

    big = connect_packet("i" * 65535, will=("w" * 65535, b"m" * 65535), user="u" * 65535,
                         password=b"p" * 65535)
    body = len(big) - 4  # the type byte and three length bytes
    assert big[1:4] == remaining_length(body)
    fits = (8 << 20) // body
    large = []
    for _ in range(fits + 20):
        c = w.raw(cert="stranger")
        try:
            c.send(big[:-1])
        except (OSError, ssl.SSLError):
            pass  # refused while it was still sending
        large.append(c.sock)
    if time.monotonic() - opened < 9:
        early = [name for name, s in deadline_peers.items() if closed(s)]
        assert not early, f"closed before their deadline: {early}"
    assert wait_until(lambda: sum(closed(s) for s in large) >= 20, timeout=5), \
        f"{sum(not closed(s) for s in large)} large CONNECTs held, the budget fits {fits}"
    assert sum(not closed(s) for s in large) <= fits

    assert wait_until(lambda: all(closed(s) for s in deadline_peers.values())), \
        {name: closed(s) for name, s in deadline_peers.items()}
    elapsed = time.monotonic() - opened
    assert elapsed >= 9.5, f"closed after {elapsed:.1f} s, before the deadline"
    assert wait_until(lambda: all(closed(s) for s in large)), "held CONNECTs outlive their deadline"
    # A stranger's line is written for the first, then at most every 10 s.
    over = f"CONNECT of {body} bytes is over the limit of 8192"
    assert w.logged(over), "the CONNECTs over the budget were not refused with their line"
    assert w.logged("no CONNECT accepted within 10s")
    assert w.device("dev2").ping(), "a listed device gets in"
    assert quiet.ping(), "a device whose CONNECT was accepted may stay silent"


def case_StrangersAtTheFileLimit(t):
    """Under an open-file limit of 1,024, 1,100 silent TCP connections keep no
    listed device out: the gateway holds at most a quarter of the limit of
    them, the oldest making room for each newer one, and a device gets its
    CONNACK well before any deadline frees a descriptor."""
    if NO_DESCRIPTORS_TO_SPARE:
        raise Skipped(CANNOT_RUN_OUT)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    _raise_file_limit()
    w = t.world(preexec_fn=limit)
    d1 = w.device("dev1")
    silent = [socket.create_connection(("127.0.0.1", MQTT_PORT)) for _ in range(1100)]
    try:
        start = time.monotonic()
        d2 = w.device("dev2", timeout=5)
        elapsed = time.monotonic() - start
        assert elapsed < scaled(5), f"CONNACK after {elapsed:.1f} s"
        assert d2.ping()

        def held():
            return sum(not closed(s) for s in silent)

        assert wait_until(lambda: held() <= 1024 // 4), f"{held()} silent connections held"
        assert w.logged("connection closed to make room for a newer one")
    finally:
        for s in silent:
            s.close()
    w.route("dev1", "still", b"here")
    expect_publish(d1, "still", b"here")


def case_ListedStrangerKeepsItsPlace(t):
    """At an open-file limit of 256 (room for 64 strangers), a device whose
    certificate is listed finishes its TLS handshake and waits; then 100 peers
    with an unlisted certificate finish theirs. They make room for each other,
    never for the device, which had come as far and is the oldest: its CONNECT
    is accepted afterwards."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    w = t.world(certs={"stranger": "ec"}, server_key="ec", preexec_fn=limit)
    device = w.raw("dev1")
    strangers = [w.raw(cert="stranger").sock for _ in range(100)]
    assert wait_until(lambda: sum(closed(s) for s in strangers) >= 100 - 64), \
        f"{sum(not closed(s) for s in strangers)} unlisted strangers held"
    assert device.connect("dev1") == 0
    assert device.ping()


# A flood as one process opened it where the fault was found, spread evenly;
# a sanitizer build, several times slower, faces a flood as many times slower.
FLOOD_SECONDS = 10
# One flooding process reaches about 20,000 a second with eight processors
# to share; with fewer it cannot, and asking more would measure the flooder.
FLOOD_RATE = 20000 * min(1.0, len(os.sched_getaffinity(0)) / 8) / TIME_FACTOR
EVICTION_LINE = "connection closed to make room for a newer one"
ACCEPT_ERROR_LINE = "error in accepting connection"


def _attempts_through(w, device, pause, until):
    """A listed device connects again and again until until(attempts) holds:
    TLS handshake, pause seconds, CONNECT, CONNACK, DISCONNECT. Returns the
    number of attempts and the failures, each with its reason."""
    cert, key = w.devices[device]
    attempts, failures = 0, []
    while not until(attempts):
        attempts += 1
        c, stage = None, "handshake"
        try:
            c = RawClient(w.port, cert, key, timeout=10)
            time.sleep(pause)
            stage = "CONNECT"
            code = c.connect(device)
            if code != 0:
                failures.append(f"CONNACK {code}")
            c.send(DISCONNECT)
        except (OSError, ssl.SSLError, EOFError, AssertionError) as e:
            failures.append(f"{stage}: {type(e).__name__}: {e}")
        finally:
            if c:
                c.close()
    return attempts, failures


def case_StrangersFlood(t):
    """While one process opens 20,000 silent TCP connections a second for
    10 s, a listed device gets CONNACK on at least 99 % of its attempts: at
    the usual open-file limit with 50 ms between its TLS handshake and its
    CONNECT, and at a limit of 256 (room for 64 strangers) without a pause.
    The silent ones make room for the device, not the reverse. The lines
    "connection closed to make room for a newer one" and "error in accepting
    connection" are written once, then at most once every 10 s."""
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    # What is measured is whether the gateway keeps a device's connection
    # through the flood, not how a loaded machine shares its processors: the
    # gateway and the flooder run ahead of whatever else the machine is
    # building or testing, and the device, whose turn on a processor is not
    # the gateway's to give, ahead of both.
    def ahead(then):
        def preexec():
            os.nice(-5)
            if then:
                then()
        return preexec

    def run(what, limit, pause):
        w = t.world(preexec_fn=ahead(limit))
        flood = subprocess.Popen([binary("tcpflood"), "--port", str(MQTT_PORT), "--source", FLOOD_SOURCE,
                                  "--seconds", str(FLOOD_SECONDS),
                                  "--rate", str(round(FLOOD_RATE))],
                                 stdout=subprocess.PIPE, text=True, preexec_fn=ahead(_raise_file_limit))
        priority = os.getpriority(os.PRIO_PROCESS, 0)
        os.setpriority(os.PRIO_PROCESS, 0, -10)
        try:
            started = time.monotonic()
            attempts, failures = _attempts_through(w, "dev1", pause, lambda _: flood.poll() is not None)
            out, _ = flood.communicate(timeout=scaled(PATIENCE))
        finally:
            os.setpriority(os.PRIO_PROCESS, 0, priority)
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        result = json.loads(out)
        rate = result["opened"] / result["seconds"]
        # The relay writes the loops' lines in order: once the QoS line of
        # this device is in, every line of the flood is.
        w.device("dev2").send(publish_packet("marker", b"", qos=1))
        assert w.logged("does not support QoS 1."), "the marker line never arrived"
        lines = 1 + int((time.monotonic() - started) / 10)
        logged = {text: sum(text in m for m in w.stub.log_messages())
                  for text in (EVICTION_LINE, ACCEPT_ERROR_LINE)}
        print(f"{what}: {attempts} attempts, {len(failures)} failed, flood {result['opened']} "
              f"connections in {result['seconds']:.1f} s ({rate:.0f}/s), lines {logged}")
        assert rate >= FLOOD_RATE / 2, f"the flood opened only {rate:.0f} connections a second"
        assert attempts >= 20, f"only {attempts} attempts"
        assert len(failures) <= attempts // 100, f"{len(failures)} of {attempts} failed: {failures[:5]}"
        assert 1 <= logged[EVICTION_LINE] <= lines, f"{logged[EVICTION_LINE]} eviction lines"
        assert logged[ACCEPT_ERROR_LINE] <= lines, f"{logged[ACCEPT_ERROR_LINE]} accept error lines"

    rows = [("usual open-file limit, 50 ms before CONNECT", None, 0.05)]
    if NO_DESCRIPTORS_TO_SPARE:
        # At a limit of 256 the flood runs the gateway out of descriptors.
        print(f"open-file limit 256: skipped, {CANNOT_RUN_OUT}")
    else:
        rows.append(("open-file limit 256, no pause", low_limit, 0))
    _raise_file_limit()
    check_table(rows, run)


def tlsflood(mode, seconds, *extra, cert=None, preexec_fn=None):
    """Starts tlsflood against the gateway's port, from an address of its
    own (devices connect from 127.0.0.1); its JSON line is read with
    flood_result."""
    cmd = [binary("tlsflood"), "--port", str(MQTT_PORT), "--mode", mode, "--seconds", str(seconds),
           "--source", FLOOD_SOURCE, *map(str, extra)]
    if cert:
        cmd += ["--cert", cert[0], "--key", cert[1]]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=preexec_fn)


def flood_result(proc):
    out, err = proc.communicate(timeout=scaled(PATIENCE) + 60)
    assert proc.returncode == 0, f"tlsflood ended with status {proc.returncode}: {err.strip()[:300]}"
    return json.loads(out)


def lines_after_marker(w, device):
    """Every log line written so far, once a marker line has arrived: the
    relay writes the loops' lines in order, so those before it are in."""
    w.device(device).send(publish_packet("marker", b"", qos=1))
    assert w.logged("does not support QoS 1."), "the marker line never arrived"
    return [m for m in w.stub.log_messages() if "does not support QoS" not in m]


def case_HangUps(t):
    """A peer that hangs up without close_notify between two TLS records has
    only left: bare TCP connections, peers that sent their ClientHello and
    connected devices, 20 of each, then as many TCP connects and hang-ups as
    one process makes in 3 s, leave no ERROR line."""
    w = t.world(devices={"dev1": "ec", "dev2": "ec"}, server_key="ec")
    for mode, extra, cert in (("fin-tcp", (), None), ("fin-handshake", (), None),
                              ("fin-connected", ("--client-id", "dev1"), w.devices["dev1"])):
        # Each waits for the gateway to close it as long as a case waits for
        # anything: a loaded or sanitized gateway may take seconds.
        got = flood_result(tlsflood(mode, scaled(PATIENCE), "--count", 20, "--rate", 50,
                                    "--linger-ms", round(scaled(PATIENCE) * 1000), *extra, cert=cert))
        assert got["serverClosed"] == 20 and not got["failures"], f"{mode}: {got}"
    got = flood_result(tlsflood("fin-tcp", 3, "--inflight", 256))
    # A connection that has not been read yet may still make room for
    # newer ones: that line is its own.
    errors = [m for m in lines_after_marker(w, "dev2")
              if m.startswith("[ERROR]") and EVICTION_LINE not in m]
    assert not errors, f"{len(errors)} ERROR lines for {got['attempts']} hang-ups: {errors[:3]}"


def case_StrangersLines(t):
    """Every line a stranger can cause at will is written for the first of
    its kind, then at most once every 10 s: for 10 s, peers send 16 bytes
    of junk and hang up while others connect and hang up at once, and a few
    never send a CONNECT in time. Those few hold listed certificates, one
    each: a flood that outruns a loaded gateway may end one of its own
    connections to make room (the line of that is one more kind), never
    the one waiting connection of a listed certificate."""
    late_devices = [f"late{i}" for i in range(3)]
    w = t.world(devices={"dev1": "ec", **{d: "ec" for d in late_devices}}, server_key="ec")
    started = time.monotonic()
    late = [w.raw(d) for d in late_devices]  # no CONNECT in time
    rate = round(4000 * min(1.0, len(os.sched_getaffinity(0)) / 8) / TIME_FACTOR)
    floods = [tlsflood("junk", 10, "--send", 16, "--rate", rate, "--inflight", 256),
              tlsflood("fin-tcp", 10, "--rate", rate, "--inflight", 256)]
    results = [flood_result(f) for f in floods]
    for c in late:
        assert c.packets_until_closed(timeout=15) is not None, "a connection with no CONNECT was not closed"
    lines = lines_after_marker(w, "dev1")
    # The kind of a line: its text without what varies (numbers, an
    # OpenSSL error's code).
    kinds = {}
    for m in lines:
        if m.startswith("[ERROR]"):
            kind = m.split(" (")[0]
            kinds[kind] = kinds.get(kind, 0) + 1
    allowed = 1 + int((time.monotonic() - started) / 10)
    print(f"{sum(r['attempts'] for r in results)} junk and hang-ups; lines by kind: {kinds}")
    assert any("no CONNECT accepted within 10s" in k for k in kinds), kinds
    assert any("wrong version number" in k for k in kinds), kinds
    crowded = {k: n for k, n in kinds.items() if n > allowed}
    assert not crowded, f"more than {allowed} lines of one kind: {crowded}"


# Full handshakes a second, with eight processors to share: well within
# what the gateway completes there (about 2,700 a second beside the flooder),
# so that the case measures how it ranks connections, not how a loaded
# machine shares its processors; proportionally fewer with fewer processors,
# and fewer again by the sanitizer builds' time factor. bench/floods runs
# the flood at 3,100 a second.
HANDSHAKE_RATE = 2000 * min(1.0, len(os.sched_getaffinity(0)) / 8) / TIME_FACTOR
# A flood lasts CERT_FLOOD_SECONDS at least, and on until the device has
# made CERT_FLOOD_ATTEMPTS attempts through it (so that one failure in 50 is
# what 98 % allows), or CERT_FLOOD_MOST_SECONDS have passed.
CERT_FLOOD_SECONDS = 5
CERT_FLOOD_ATTEMPTS = 50
CERT_FLOOD_MOST_SECONDS = 30


def case_CertificateFloods(t):
    """A listed device gets CONNACK on at least 98 % of its attempts through
    floods of TLS peers that finish their handshake and stay silent:
    unlisted certificates (they make room first); one listed certificate
    at an open-file limit of 1,024 (its waiting connections are bounded,
    and descriptors stay free for the gateway's own calls: no log batch
    fails); one listed certificate whose connections each hold all but the
    last byte of an 8 KiB CONNECT (bounded the same way)."""
    def limit_1024():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    # As in StrangersFlood: the floods and the gateway ahead of whatever else
    # the machine runs, the device ahead of both.
    def ahead(then=None):
        def preexec():
            os.nice(-5)
            if then:
                then()
        return preexec

    def run(what, limit, mode, cert_name, extra, rate, bound):
        w = t.world(devices={"dev1": "ec", "flooder": "ec", "marker": "ec"}, certs={"stranger": "ec"},
                    server_key="ec", preexec_fn=ahead(limit))
        cert = w.certs[cert_name]
        pid = w.gateway.proc.pid
        flood = tlsflood(mode, CERT_FLOOD_MOST_SECONDS, "--rate", round(rate), "--hold", 20000, *extra,
                         cert=cert, preexec_fn=ahead(_raise_file_limit))
        started = time.monotonic()
        most = [0]

        def until(attempts):
            most[0] = max(most[0], len(os.listdir(f"/proc/{pid}/fd")))
            if flood.poll() is not None:
                return True
            if time.monotonic() - started >= CERT_FLOOD_SECONDS and attempts >= CERT_FLOOD_ATTEMPTS:
                flood.send_signal(signal.SIGTERM)
                return True
            return False

        priority = os.getpriority(os.PRIO_PROCESS, 0)
        os.setpriority(os.PRIO_PROCESS, 0, -10)
        try:
            attempts, failures = _attempts_through(w, "dev1", 0, until)
        finally:
            os.setpriority(os.PRIO_PROCESS, 0, priority)
        got = flood_result(flood)
        if limit:
            # Every batch of the flood's time has left by now: none may have
            # failed for want of a descriptor.
            lines_after_marker(w, "marker")
        failed_batches = w.gateway.stderr().decode(errors="replace").count("Failed to invoke PutLogEvents")
        print(f"{what}: {attempts} attempts, {len(failures)} failed; flood {got['attempts']} attempts, "
              f"{got['handshakes']} handshakes; gateway descriptors at most {most[0]}; "
              f"{failed_batches} failed log batches")
        assert attempts >= 20, f"only {attempts} attempts"
        assert len(failures) <= attempts * 2 // 100, f"{len(failures)} of {attempts} failed: {failures[:5]}"
        assert failed_batches == 0, f"{failed_batches} log batches failed"
        assert bound is None or most[0] <= bound, f"the gateway held {most[0]} descriptors"

    _raise_file_limit()
    # The gateway's own descriptors (standard streams, loops, listener, log
    # output, its work loop): a few dozen.
    own = 64
    check_table([
        # Bounded by the strangers' cap and the loops' pace only.
        ("unlisted certificates", None, "hold", "stranger", ("--inflight", 1024), HANDSHAKE_RATE, None),
        # At most 256 strangers (a quarter of the limit), as many waiting
        # connections of the one certificate, and 480 connections in all.
        ("one listed certificate, open-file limit 1,024", limit_1024, "resume", "flooder",
         ("--inflight", 256), HANDSHAKE_RATE, 480 + own),
        ("one listed certificate, CONNECTs of 8 KiB but a byte", None, "partial-connect", "flooder",
         ("--inflight", 96, "--send", 8191, "--size", 8192, "--client-id", "flooder"),
         HANDSHAKE_RATE / 3, 512 + 2 * 512 + own),
    ], run)


def case_ConnectionsLeaveDescriptors(t):
    """At an open-file limit of 128, the gateway holds at most 48 connections
    ((128 - 32) / 2): each of them may have a forward in flight on a
    descriptor of its own. The next device waits in the backlog until one
    leaves, and every connected device's message reaches the router."""
    if NO_DESCRIPTORS_TO_SPARE:
        raise Skipped(CANNOT_RUN_OUT)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

    cap = 48
    w = t.world(certs={"fleet": "ec"}, server_key="ec", start_gateway=False)
    w.write_group([(thing_krn(f"dev{i:03d}"), w.fingerprint("fleet")) for i in range(120)])
    w.start_gateway(preexec_fn=low_limit)
    held, stopped = [], None
    for i in range(cap + 10):
        try:
            c = w.raw(cert="fleet", timeout=2)
            assert c.connect(f"dev{i:03d}") == 0
        except (socket.timeout, ssl.SSLError, ConnectionError, EOFError) as e:
            stopped = f"{type(e).__name__}: {e}"
            break
        held.append(c)
    assert len(held) == cap, f"{len(held)} connections held at an open-file limit of 128, then {stopped}"
    for i, c in enumerate(held):
        c.send(publish_packet(f"dev{i:03d}/t", b"m"))
    assert wait_until(lambda: len(w.stub.invocations()) == cap), \
        f"{len(w.stub.invocations())} of {cap} messages reached the router"
    held.pop().close()

    def connects():
        try:
            return _fleet_device(w, "dev119")
        except (socket.timeout, ssl.SSLError, ConnectionError, EOFError, AssertionError):
            return None

    assert wait_until(connects, step=0.2), "no device could connect after one left"


def _fleet_device(w, thing):
    c = w.raw(cert="fleet", timeout=5)
    code = c.connect(thing)
    assert code == 0, f"{thing}: CONNACK {code}"
    return c


# ---- places ----------------------------------------------------------------------

def _leave_unread(w, client_id, ending):
    """One session of a device that leaves without reading: a 4 KiB receive
    window, CONNECT, ten SUBSCRIBEs of 32,767 filters (their SUBACKs, about
    330 KB, queued for it), then the ending packet; it keeps its socket and
    never reads."""
    c = w.raw(cert="leaver", rcvbuf=4096)
    assert c.connect(client_id) == 0
    filters = ["f"] * 32767
    for i in range(10):
        c.send(subscribe_packet(i + 1, filters))
    c.send(ending)
    return c


def case_LeavingConnections(t):
    """At an open-file limit of 256 (96 places), devices leave one session
    after another with about 330 KB queued for them, and end each with
    DISCONNECT (or a QoS 1 PUBLISH) without reading: a connection whose
    reader has ended drains for 5 s at most, one client identifier drains
    one at a time (or its next session takes the last one over), and one
    certificate a few. Within 20 s every one of them has given its place
    up, and then 96 other devices connect."""
    if NO_DESCRIPTORS_TO_SPARE:
        raise Skipped(CANNOT_RUN_OUT)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    def run(what, ending, sessions, client_ids):
        # A network's packet size: loopback's 64 KiB ones let the kernel take
        # a megabyte and more for a peer that reads nothing.
        subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
        w = t.world(devices={}, certs={"leaver": "ec", "fleet": "ec"}, server_key="ec", start_gateway=False)
        w.write_group([(thing_krn(f"dev{i:03d}"), w.fingerprint("fleet")) for i in range(96)] +
                      [(thing_krn(f"leaver{i:03d}"), w.fingerprint("leaver")) for i in range(client_ids)])
        w.start_gateway(preexec_fn=limit)
        for i in range(sessions):
            _leave_unread(w, f"leaver{i % client_ids:03d}", ending)
        # The gateway's own descriptors are a few dozen: every one of the
        # connections left behind has given its place up.
        fds = f"/proc/{w.gateway.proc.pid}/fd"
        assert wait_until(lambda: len(os.listdir(fds)) <= 48, scaled(20)), \
            f"{what}: the gateway holds {len(os.listdir(fds))} descriptors"
        failures = []
        for i in range(96):
            try:
                _fleet_device(w, f"dev{i:03d}")
            except (OSError, ssl.SSLError, EOFError, AssertionError) as e:
                failures.append(f"dev{i:03d}: {type(e).__name__}: {e}")
        assert len(failures) <= 2, f"{what}: {len(failures)} of 96 could not connect: {failures[:3]}"
        assert w.logged("was not taken within 5s of the reader's end"), f"{what}: no drain ran out of time"

    _raise_file_limit()
    # One client identifier's sessions are few: a next one often comes while
    # the gateway still reads the last, takes it over, and waits 1 s for the
    # DISCONNECT it cannot write.
    check_table([
        ("one client identifier, DISCONNECT", DISCONNECT, 20, 1),
        ("one client identifier, QoS 1 PUBLISH", publish_packet("t", b"x", qos=1), 20, 1),
        ("one certificate, 96 client identifiers", DISCONNECT, 96, 96),
    ], run)


def case_OpenFileLimit(t):
    """The gateway raises its soft open-file limit to the hard one: at a soft
    limit of 1,024 and a hard one of 20,000, 600 devices connect. At 256 and
    256, with its 96 places held, a device that waits to be accepted has the
    WARN line that names the places and the limit written, once."""
    if NO_DESCRIPTORS_TO_SPARE:
        raise Skipped(CANNOT_RUN_OUT)

    def fleet_world(soft, hard, things):
        w = t.world(certs={"fleet": "ec"}, server_key="ec", start_gateway=False)
        w.write_group([(thing_krn(f"dev{i:03d}"), w.fingerprint("fleet")) for i in range(things)])
        w.start_gateway(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
        return w

    _raise_file_limit()
    w = fleet_world(1024, 20000, 600)
    held = [_fleet_device(w, f"dev{i:03d}") for i in range(600)]
    assert all(c.ping() for c in held[::50])

    w = fleet_world(256, 256, 97)
    held = [_fleet_device(w, f"dev{i:03d}") for i in range(96)]
    line = "All 96 connection places are held (open-file limit 256): new connections wait to be accepted"
    started = time.monotonic()
    waiting = socket.create_connection(("127.0.0.1", MQTT_PORT))
    assert w.logged(line), "no line for the connection that waits"
    held.pop().close()
    c = _fleet_device(w, "dev096")
    assert c.ping()
    waiting.close()
    # The relay writes the accept task's lines in order: once this one is
    # in, every WARN line before it is.
    c.send(publish_packet("marker", b"", qos=1))
    assert w.logged("does not support QoS 1."), "the marker line never arrived"
    lines = sum(line in m for m in w.stub.log_messages())
    assert lines <= 1 + (time.monotonic() - started) // 10, f"{lines} lines"


def case_GoneForwards(t):
    """At an open-file limit of 256, the IPC server takes the router's
    invocations and answers none, while a device connects, publishes one
    message and hangs up, 300 times. Its forwards wait one at a time, the
    one under way on a place of its own: the gateway's descriptors stay at
    or below 248, every hang-up has its "Removed a device" line written,
    another device connects, and 94 of 96 more. Once the IPC server answers,
    each message arrives once, in order."""
    if NO_DESCRIPTORS_TO_SPARE:
        raise Skipped(CANNOT_RUN_OUT)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    w = t.world(devices={"dev1": "ec", "dev2": "ec"}, certs={"fleet": "ec"}, server_key="ec",
                start_gateway=False)
    w.write_group([(thing_krn(f"dev{i:03d}"), w.fingerprint("fleet")) for i in range(96)])
    w.start_gateway(preexec_fn=limit)
    w.stub.script("POST", f"/2016-11-01/functions/{ROUTER_KRN}", stall=True, times=1000)
    fds = f"/proc/{w.gateway.proc.pid}/fd"
    most = 0
    for i in range(300):
        c = w.raw("dev1")
        assert c.connect("dev1") == 0, f"cycle {i}"
        c.send(publish_packet("cycle", str(i).encode()))
        c.close()
        most = max(most, len(os.listdir(fds)))
    other = w.device("dev2")
    assert other.ping()
    held = []
    for i in range(96):
        try:
            held.append(_fleet_device(w, f"dev{i:03d}"))
        except (OSError, ssl.SSLError, EOFError, AssertionError):
            pass
    most = max(most, len(os.listdir(fds)))
    rss = _rss_kib(w.gateway.proc.pid)
    removed = "[INFO]-Removed a device dev1(mqtt) from the system."
    assert w.logged_lines(removed, 300), \
        f"{w.stub.log_messages().count(removed)} of 300 hang-ups have their line"
    stderr = w.gateway.stderr().decode(errors="replace")
    print(f"descriptors at most {most}; {len(held)} of 96 more devices; RSS {rss} KiB")
    assert most <= 248, f"the gateway held {most} descriptors"
    assert len(held) >= 94, f"{len(held)} of 96 more devices connected"
    assert "Failed to invoke PutLogEvents" not in stderr, stderr[-500:]

    w.stub.release()
    sent = [str(i).encode() for i in range(300)]

    def arrived():
        return [payload_of(i) for i in w.stub.invocations() if subject_of(i) == "cycle"]

    wait_until(lambda: len(arrived()) >= 300)
    got = arrived()
    errors = [m for m in w.stub.log_messages() if m.startswith("[ERROR]")]
    posts = [r for r in w.stub.received()["requests"] if r["target"].endswith(ROUTER_KRN)]
    assert got == sent, \
        f"{len(got)} arrived; missing {sorted(set(sent) - set(got))[:5]}; first {got[:5]}; errors {errors[:3]}; " \
        f"{len(posts)} requests; counters {w.stub.counters()}"


def case_EndedSessionsForwardWhatIsLeft(t):
    """While the IPC server holds each device's first forward, the devices
    send more behind it than the gateway holds for a gone connection (4 MiB
    a device): then the gateway ends their sessions, by a take-over (one
    device, 64 messages of 128 KiB) or a reload (two devices, 34 each). Once
    the IPC server answers, every message arrives once, in order, and no
    ERROR line is written."""
    payload = b"x" * (128 * 1024)

    def run(what, devices, count, end):
        w = t.world(devices={}, certs={"fleet": "ec"}, server_key="ec", start_gateway=False)
        ids = [f"dev{i:03d}" for i in range(devices)] + ["marker"]
        w.write_group([(thing_krn(i), w.fingerprint("fleet")) for i in ids])
        w.start_gateway()
        w.stub.script("POST", f"/2016-11-01/functions/{ROUTER_KRN}", stall=True, times=100000)
        conns = []
        for i in ids[:-1]:
            c = w.raw(cert="fleet", sndbuf=16 << 20)
            assert c.connect(i) == 0, f"{what}: {i}"
            c.send(publish_packet("first", i.encode()))
            conns.append(c)
        assert wait_until(lambda: w.stub.counters()["stalledNow"] == devices), \
            f"{what}: {w.stub.counters()['stalledNow']} forwards wait"
        for c in conns:
            c.send(b"".join(publish_packet(f"m/{k}", payload) for k in range(count)))
        sent = {i: ["first"] + [f"m/{k}" for k in range(count)] for i in ids[:-1]}
        if end == "take-over":
            c = w.raw(cert="fleet")
            assert c.connect(ids[0]) == 0, f"{what}: the take-over"
            c.send(publish_packet("after", b"the next session's"))
            sent[ids[0]].append("after")
        else:
            expect_result(w, w.work(b"", {"subject": RELOAD_SUBJECT}))
            w.wait_serving()
        assert w.stub.release() == devices
        expected = sum(len(v) for v in sent.values())
        assert wait_until(lambda: w.stub.counters()["invocations"] >= expected, 60), \
            f"{what}: {w.stub.counters()['invocations']} of {expected} arrived"
        got = {}
        for inv in w.stub.invocations(lean=True):
            source = decode_context(inv["clientContext"])["custom"]["source"][len("client/"):]
            got.setdefault(source, []).append(subject_of(inv))
        assert got == sent, f"{what}: " + "; ".join(
            f"{i}: {len(got.get(i, []))} of {len(v)}" for i, v in sent.items())
        # The relay writes the loops' lines in order: once the marker's is
        # in, so is any line of the ended sessions, which end as they read
        # their last bytes.
        marker = w.raw(cert="fleet")
        assert marker.connect("marker") == 0
        marker.send(publish_packet("marker", b"", qos=1))
        # corestub hands over the messages too: a look a second will do.
        assert wait_until(lambda: any("does not support QoS 1." in m for m in w.stub.log_messages()),
                          PATIENCE, step=1), f"{what}: the marker line never arrived"
        errors = [m for m in w.stub.log_messages() if m.startswith("[ERROR]") and "does not support QoS" not in m]
        assert not errors, f"{what}: {errors[:3]}"

    check_table([
        ("a take-over", 1, 64, "take-over"),
        ("a reload", 2, 34, "reload"),
    ], run)


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def case_TricklingStrangers(t):
    """A listed device whose second flight leaves D after the gateway's
    flight gets CONNACK at least 9 times in 10 while strangers without a
    certificate trickle their handshake a byte at a time, reopening what the
    gateway closes at 100 a second: their first flight (80 connections, a
    byte every 20 ms, limit 256, D = 200 ms; 300 connections, a byte every
    50 ms, limit 1,024, D = 1 s), their second flight, or nothing after
    their ClientHello (limit 256, D = 200 ms). So it does, at a limit of
    256, while strangers from 100 addresses (too many for one address's
    share to stop them) open connections at a rate that leaves a device no
    more than a loop's share of strangers gives it, if they counted as far
    on as it: whole records that hold a ClientHello's header alone (400 a
    second, D = 200 ms), which are no ClientHello answered; an unlisted
    certificate's second flight, one record every 150 ms and no Finished
    (100 a second, D = 300 ms), whose certificate makes room first; or,
    200 ms after the gateway's flight, a whole record that holds a
    Certificate message's header alone (160 a second, D = 300 ms), which is
    no step."""
    def run(what, files, stage, hold, interval_ms, delay, rate=100, sources=1, unlisted=False):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

        w = t.world(devices={"dev1": "ec"}, certs={"stranger": "ec"}, server_key="ec", preexec_fn=limit)
        # A flood that opens at a rate, whatever is closed, is as much slower
        # as the build is: what threatens a device is the rate times D.
        if hold == UNBOUNDED:
            rate, interval_ms = rate / TIME_FACTOR, round(scaled(interval_ms))
        flood = tlsflood("trickle", 600, "--stage", stage, "--hold", hold, "--interval-ms", interval_ms,
                         "--rate", rate, "--threads", 1, "--sources", sources,
                         cert=w.certs["stranger"] if unlisted else None)
        try:
            # Held at once: the gateway's descriptors show them.
            fds = f"/proc/{w.gateway.proc.pid}/fd"
            assert wait_until(lambda: len(os.listdir(fds)) >= min(hold, files // 2) // 2), \
                "the flood did not start"
            got, failures = 0, []
            for _ in range(10):
                try:
                    c = w.raw("dev1", timeout=10, second_flight_delay=scaled(delay))
                    got += c.connect("dev1") == 0
                    c.close()
                except (OSError, ssl.SSLError, EOFError, AssertionError) as e:
                    failures.append(f"{type(e).__name__}: {e}")
        finally:
            flood.send_signal(signal.SIGTERM)
        result = flood_result(flood)
        print(f"{what}: {got} of 10; flood {result.get('attempts')} attempts, "
              f"{result.get('closedByServer')} closed by the gateway, {result.get('trickled')} bytes, "
              f"{result.get('records')} records")
        assert got >= 9, f"{what}: {got} of 10: {failures[:3]}"

    _raise_file_limit()
    rows = [
        ("first flight, 256", 256, "first", 80, 20, 0.2),
        ("first flight, 1,024", 1024, "first", 300, 50, 1.0),
        ("second flight, 256", 256, "second", 80, 20, 0.2),
        ("a ClientHello, then nothing, 256", 256, "stall", 80, 20, 0.2),
        ("a ClientHello's header alone, 100 addresses, 256", 256, "hello-header", UNBOUNDED, 20, 0.2, 400, 100),
        ("an unlisted certificate's second flight, 100 addresses, 256", 256, "records", UNBOUNDED, 150, 0.3, 100,
         100, True),
        ("a Certificate's header alone, 100 addresses, 256", 256, "cert-header", UNBOUNDED, 200, 0.3, 160, 100),
    ]
    # The sanitizer builds check the paths, which the first row at 1,024
    # shares with the one at 256; its D of 1 s times their time factor is
    # most of their run.
    if os.environ.get("LW_E2E_SANITIZED", "0") != "0":
        rows = [r for r in rows if r[1] != 1024]
    check_table(rows, run)


# A flood that opens connections at its rate whatever the gateway closes.
UNBOUNDED = 20000


# ---- a silent IPC server -------------------------------------------------------------

# ThreadSanitizer slows every handshake many times over: its build checks the
# same paths with fewer devices, the others with the full 2,000.
ISOLATION_DEVICES = 300 if os.environ.get("LW_E2E_SANITIZED") == "thread" else 2000


def case_SilentIpc(t):
    """An IPC server that accepts and never answers holds up only the devices
    whose forwards wait on it. bench/load's isolation tool is that server: with
    every one of ISOLATION_DEVICES devices' forwards waiting, a new device gets
    CONNACK within 1 s (scaled under the sanitizers), a take-over completes,
    another device's PINGREQ is answered and devices that leave have their
    sockets closed; once it answers, every message arrives once, in order per
    device."""
    n = ISOLATION_DEVICES
    w = t.world(devices={}, certs={"fleet": "ec"}, server_key="ec", start_gateway=False)
    w.stub.stop()
    w.stub = None
    cert, key = w.certs["fleet"]
    # dev00000 .. for the fleet, then the tool's own few (a quiet device, one
    # taken over, a newcomer and 20 that leave while their forward waits).
    fp = w.fingerprint("fleet")
    write_group(w.dir, [(thing_krn(f"dev{i:05d}"), fp) for i in range(n + 23)])
    tool = subprocess.Popen([binary("isolation"), "--port", str(MQTT_PORT), "--cert", cert, "--key", key,
                             "--devices", str(n), "--messages", "3", "--threads", "4",
                             "--stall-timeout-s", str(round(scaled(PATIENCE))),
                             "--limit-ms", str(round(scaled(1000)))],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            preexec_fn=_raise_file_limit)
    try:
        assert json.loads(tool.stdout.readline()).get("listening"), "the silent IPC server did not start"
        gw = w.start_gateway(preexec_fn=_raise_file_limit)
        tool.stdin.write(f"{gw.proc.pid}\n")
        tool.stdin.flush()
        # The tool bounds each of its steps itself.
        line = _line_within(tool.stdout, scaled(600))
        # Stopped while its IPC server is still there: without it, its work
        # loop would give up and end the process.
        w.gateway.stop()
        tool.stdin.close()
        tool.wait(timeout=scaled(PATIENCE))
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert line, "isolation gave no result in time"
    result = json.loads(line)
    print(json.dumps(result, indent=1))
    assert "error" not in result, result.get("error")
    assert not result["failed"], f"failed: {result['failed']}"
    assert tool.returncode == 0, f"isolation ended with status {tool.returncode}"


def _line_within(stream, timeout):
    """The next line, or "" when none comes in time."""
    box = queue.Queue()
    threading.Thread(target=lambda: box.put(stream.readline()), daemon=True).start()
    try:
        return box.get(timeout=timeout)
    except queue.Empty:
        return ""


def _raise_file_limit():
    """Thousands of devices, each with a forward of its own: more descriptors
    than the usual soft limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- reload ----------------------------------------------------------------------

def case_Reload(t):
    w = t.world()
    d1 = w.device("dev1")
    d2 = w.device("dev2")
    pending = w.raw("dev1")  # TLS done, no CONNECT: not a device yet
    assert d1.peer_certificate() == der(w.server_cert)

    # The lifecycle subject with a deviceId only reloads.
    first = w.route("dev1", RELOAD_SUBJECT, b"not for the device")
    assert d1.packets_until_closed() == [DISCONNECT_PACKET]
    assert d2.packets_until_closed() == [DISCONNECT_PACKET]
    expect_result(w, first)
    w.wait_serving()
    # The connection without CONNECT was left alone: it still takes one.
    assert pending.connect("dev1") == 0, "a connection without CONNECT was told to go"
    d = w.device("dev1")
    assert pending.packets_until_closed() == [DISCONNECT_PACKET]
    assert d.peer_certificate() == der(w.server_cert)

    # New certificate files, read again at the reload.
    new_cert, new_key = make_cert(w.dir, "server2", "ec")
    shutil.copyfile(new_cert, w.server_cert)
    shutil.copyfile(new_key, w.server_key)
    second = w.work(b"", {"subject": RELOAD_SUBJECT})
    assert d.packets_until_closed() == [DISCONNECT_PACKET]
    expect_result(w, second)
    w.wait_serving()
    d = w.device("dev2")
    assert d.peer_certificate() == der(new_cert), "the old certificate is still presented"
    w.route("dev2", "after/reload", b"ok")
    expect_publish(d, "after/reload", b"ok")


def process_status(pid, key):
    """A number from /proc/PID/status: "Threads", "VmHWM" (in KiB)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def case_ManyReloads(t):
    """Reloads leave no thread behind, and afterwards one device's routed
    messages still arrive in the order they were routed."""
    w = t.world()
    d = w.device("dev1")
    w.route("dev1", "warm", b"up")
    expect_publish(d, "warm", b"up")
    pid = w.gateway.proc.pid
    before = process_status(pid, "Threads")
    for _ in range(50):
        expect_result(w, w.work(b"", {"subject": RELOAD_SUBJECT}))
    # The accept task of each replaced listener ends once its Accept fails.
    settled = wait_until(lambda: process_status(pid, "Threads") <= before)
    assert settled, f"{process_status(pid, 'Threads')} threads after 50 reloads, {before} before"

    w.wait_serving()
    clients = {name: w.device(name) for name in ("dev1", "dev2")}
    count = 300

    def send(device):
        for i in range(count):
            w.route(device, "seq", b"%d" % i)

    senders = [threading.Thread(target=send, args=(name,)) for name in clients]
    for s in senders:
        s.start()
    for s in senders:
        s.join()
    want = [b"%d" % i for i in range(count)]
    for name, c in clients.items():
        got = [parse_publish(*c.read_packet())[1] for _ in range(count)]
        if got != want:
            first_wrong = next(i for i in range(count) if got[i] != want[i])
            raise AssertionError(f"{name}: message {first_wrong} is {got[first_wrong]!r}")


def standing_by(w, g):
    """The gateway's server exists on its stand-by listener. Nothing shows
    from outside but its log: a reload asked for earlier would do nothing."""
    assert w.logged("MQTT server started"), "the server was never started"
    assert g.proc.poll() is None, f"ended with {g.proc.returncode}"
    errors = [m for m in w.stub.log_messages() if m.startswith("[ERROR]-")]
    why = "[ERROR]-Error reading the server certificate. Waiting for valid certificates: " \
          "CertificateError: Failed to load server certificate: "
    assert len(errors) == 1 and errors[0].startswith(why) and len(errors[0]) > len(why), errors
    assert not port_open(MQTT_PORT), "listening without a usable certificate"


def listener_error_sent(w):
    """The reload's ERROR line reached the log service. Read once the
    gateway has ended: what it held at its exit was sent before, or never."""
    why = "[ERROR]-MQTT server start error: Unable to create a new listener. "
    errors = [m for m in w.stub.log_messages() if m.startswith(why)]
    assert len(errors) == 1 and len(errors[0]) > len(why), errors


def case_ReloadUnreadable(t):
    """A reload that cannot read the certificate ends the gateway with 0,
    its ERROR line sent first."""
    w = t.world()
    d = w.device("dev1")
    with open(w.server_cert, "w") as f:
        f.write("not a certificate\n")
    os.remove(w.server_key)
    w.work(b"", {"subject": RELOAD_SUBJECT})
    assert d.packets_until_closed() == [DISCONNECT_PACKET]
    assert w.gateway.wait_exit() == 0
    assert not port_open(MQTT_PORT)
    listener_error_sent(w)

    # From the stand-by state as well.
    w = t.world(start_gateway=False)
    with open(w.server_cert, "w") as f:
        f.write("not a certificate\n")
    g = w.start_gateway(wait=False)
    standing_by(w, g)
    w.work(b"", {"subject": RELOAD_SUBJECT})
    assert g.wait_exit() == 0, f"status {g.proc.returncode}"
    listener_error_sent(w)


def case_ReloadFromStandBy(t):
    w = t.world(start_gateway=False)
    os.rename(w.server_key, w.server_key + ".later")
    g = w.start_gateway(wait=False)
    standing_by(w, g)
    os.rename(w.server_key + ".later", w.server_key)
    expect_result(w, w.work(b"", {"subject": RELOAD_SUBJECT}))
    w.wait_serving()
    d = w.device("dev1")
    w.route("dev1", "after/standby", b"ok")
    expect_publish(d, "after/standby", b"ok")


# ---- start-up and command line ------------------------------------------------------

def case_MissingEnvironment(t):
    w = t.world(start_gateway=False)
    empty_dir = os.path.join(w.dir, "empty")
    os.mkdir(empty_dir)
    broken_dir = os.path.join(w.dir, "broken")
    os.mkdir(broken_dir)
    with open(os.path.join(broken_dir, "group.json"), "w") as f:
        f.write("{")
    rows = [
        {"ROUTER_FUNCTION_KRN": None},
        {"ROUTER_FUNCTION_KRN": ""},
        {"DWC_MQTT_SERVER_CRT": None},
        {"DWC_MQTT_SERVER_CRT": ""},
        {"DWC_MQTT_SERVER_KEY": None},
        {"DWC_MQTT_SERVER_KEY": ""},
        {"ROUTER_FUNCTION_KRN": None, "DWC_MQTT_SERVER_CRT": None, "DWC_MQTT_SERVER_KEY": None},
        {"GROUP_DEFINITION_FILE_DIR": None},
        {"GROUP_DEFINITION_FILE_DIR": empty_dir},
        {"GROUP_DEFINITION_FILE_DIR": broken_dir},
        {"GROUP_DEFINITION_FILE_DIR": empty_dir, "ROUTER_FUNCTION_KRN": None},
    ]
    started = [(env, w.start_gateway(env=env, wait=False)) for env in rows]

    def run(env, g):
        status = g.wait_exit()
        assert status == 1, f"status {status}"
        assert g.stdout() == b"" and g.stderr() == b"", (g.stdout(), g.stderr())

    check_table(started, run)
    assert w.stub.ipc_requests() == [], "a work request was made"


def case_IrregularGroupDocument(t):
    """Whatever sits where group.json is expected, start-up ends with status
    1 and the group document's error; it neither hangs on a FIFO nor reads
    an endless device."""
    w = t.world(start_gateway=False)

    def link_to_fifo(d, path):
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        os.symlink(fifo, path)

    rows = []
    # (the directory's name, what makes the thing at path in it)
    for name, make in (("fifo", lambda d, path: os.mkfifo(path)),
                       ("link-to-a-fifo", link_to_fifo),
                       ("link-to-dev-zero", lambda d, path: os.symlink("/dev/zero", path))):
        d = os.path.join(w.dir, name)
        os.mkdir(d)
        path = os.path.join(d, "group.json")
        make(d, path)
        rows.append((path, w.start_gateway(env={"GROUP_DEFINITION_FILE_DIR": d}, wait=False)))

    def run(path, g):
        status = g.wait_exit()
        assert status == 1, f"status {status}"
        assert g.stdout() == b"" and g.stderr() == b"", (g.stdout(), g.stderr())
        assert w.logged(f"[FATAL]-open {path}: not a regular file"), w.stub.log_messages()

    check_table(rows, run)
    assert w.stub.ipc_requests() == [], "a work request was made"


def case_LogOutput(t):
    """Records reach the local log service: the first is the configuration
    header, and a FATAL's records (the FATAL line last) arrive before the
    process ends."""
    w = t.world(start_gateway=False)
    g = w.start_gateway(env={"ROUTER_FUNCTION_KRN": None}, wait=False)
    assert g.wait_exit() == 1
    assert g.stderr() == b"", g.stderr()
    batches = w.stub.received()["logBatches"]
    assert len(batches) == 1, batches
    assert [h for h in batches[0]["headers"] if h[0].lower() == "authorization"] == \
        [["Authorization", TOKEN]], batches[0]["headers"]
    events = batches[0]["events"]
    assert events[0]["message"] == "[INFO]----- Tessel runtime configuration ----", events[0]
    assert events[-1]["message"].startswith("[FATAL]-All environment variables need to be set"), events[-1]
    for e in events:
        assert e["logGroupName"] == "/DuskwillowSystem/linkage_warden", e
        assert e["logStreamName"] == "fromDuskwillowAppender", e


def case_QuietLog(t):
    """A device's whole visit, with the gateway's start and the fixture's
    readiness probe before it, leaves INFO lines only in the log."""
    w = t.world()
    d = w.device("dev1")
    d.send(publish_packet("up", b"reading"))
    assert wait_until(lambda: w.stub.invocations()), "the message did not arrive"
    w.route("dev1", "down", b"command")
    expect_publish(d, "down", b"command")
    d.send(DISCONNECT)
    assert d.packets_until_closed() == []
    assert w.logged("Removed a device dev1(mqtt) from the system."), "the visit's log lines did not arrive"
    messages = w.stub.log_messages()
    assert "[INFO]-Added a new connection dev1(mqtt) to the table." in messages, messages
    assert [m for m in messages if not m.startswith("[INFO]-")] == [], messages


def case_MissingToken(t):
    """Without the container token the gateway says why on standard error and
    ends with status 1 before anything is logged or asked."""
    w = t.world(start_gateway=False)
    started = [(value, w.start_gateway(env={"KVO_CONTAINER_AUTHORIZATION_TOKEN": value}, wait=False))
               for value in (None, "")]

    def run(value, g):
        assert g.wait_exit() == 1
        assert g.stderr() == b"failed to initialize skylantern appender, error: Missing authToken: ", g.stderr()
        assert g.stdout() == b"", g.stdout()

    check_table(started, run)
    got = w.stub.received()
    assert got["logBatches"] == [] and got["requests"] == [], got


def case_SessionFailure(t):
    """A cloud client session that cannot be made while the log output is
    being attached ends the gateway with status 1 and writes nothing: its
    FATAL record finds no appender yet, standard error is not used, and the
    log service and the IPC server hear nothing."""
    w = t.world(start_gateway=False)

    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    unparsable = write(os.path.join(w.dir, "unparsable.ini"), "[default]\nkvo_access_key_id\n")
    home = os.path.join(w.dir, "home")
    write(os.path.join(home, ".kvo", "credentials"), "[default\n")
    sourceless_role = write(os.path.join(w.dir, "role.ini"),
                            "[default]\nrole_krn = krn:kvo:iam::123456789012:role/r\nsource_profile = nobody\n")
    no_certificate = write(os.path.join(w.dir, "nocert.pem"), "not a certificate\n")
    rows = [
        ("credentials file", {"KVO_SHARED_CREDENTIALS_FILE": unparsable}),
        ("credentials file under HOME", {"HOME": home}),
        ("config file", {"KVO_SDK_LOAD_CONFIG": "true", "KVO_CONFIG_FILE": unparsable}),
        ("role whose source has no credentials", {"KVO_SHARED_CREDENTIALS_FILE": sourceless_role}),
        ("CA bundle that cannot be opened", {"KVO_CA_BUNDLE": os.path.join(w.dir, "absent.pem")}),
        ("CA bundle that is a directory", {"KVO_CA_BUNDLE": w.dir}),
        ("CA bundle without a certificate", {"KVO_CA_BUNDLE": no_certificate}),
    ]
    started = [(what, w.start_gateway(env=env, wait=False)) for what, env in rows]

    def run(what, g):
        status = g.wait_exit()
        assert status == 1, f"status {status}"
        assert g.stdout() == b"" and g.stderr() == b"", (g.stdout(), g.stderr())

    check_table(started, run)
    got = w.stub.received()
    assert got["logBatches"] == [] and got["requests"] == [], got

    # The same variables naming usable files, or files that are not there,
    # let it start; its log lines then reach the log service.
    with open(w.server_cert) as f:
        bundle = write(os.path.join(w.dir, "bundle.pem"), "text before\n" + f.read() + "text after\n")
    usable = write(os.path.join(w.dir, "usable.ini"),
                   "[default]\nkvo_access_key_id = AKID\nkvo_secret_access_key = SECRET\nregion = r1\n")
    w.start_gateway(env={"KVO_CA_BUNDLE": bundle, "KVO_SDK_LOAD_CONFIG": "true", "KVO_CONFIG_FILE": usable,
                         "KVO_SHARED_CREDENTIALS_FILE": os.path.join(w.dir, "absent.ini"),
                         "HOME": os.path.join(w.dir, "absent")})
    assert w.logged("MQTT server started"), "the log service received nothing"


def case_BadOption(t):
    w = t.world(start_gateway=False)
    rows = [
        (["-bogus"], {}),
        (["--bogus=1"], {}),
        (["-mqtt port=abc"], {}),
        (["-mqtt port=99999999999999999999"], {}),
        (["-mqtt port"], {}),
        (["-mqtt", "port=8884"], {}),
        (["-h"], {}),
        (["-help"], {}),
    ]
    started = [(args, w.start_gateway(args=args, env=env, wait=False)) for args, env in rows]

    def run(args, g):
        status = g.wait_exit()
        assert status == 2, f"status {status}"
        err = g.stderr().decode()
        for text in ("mqtt port", "defines the mqtt port to be used in this system", "8883"):
            assert text in err, f"{text!r} missing from {err!r}"

    check_table(started, run)
    # The lines logged before the command line was read are sent before the end.
    headers = w.stub.log_messages().count("[INFO]----- Tessel runtime configuration ----")
    assert headers == len(rows), f"{headers} configuration headers from {len(rows)} gateways"
    # The group document is loaded first: its failure decides.
    g = w.start_gateway(args=["-bogus"], env={"GROUP_DEFINITION_FILE_DIR": None}, wait=False)
    assert g.wait_exit() == 1
    assert w.stub.ipc_requests() == [], "a work request was made"
    # Parsing stops at the first argument without a dash.
    g = w.start_gateway(args=["stray", "-bogus"])
    d = w.device("dev1")
    w.route("dev1", "runs", b"anyway")
    expect_publish(d, "runs", b"anyway")


def case_PortOption(t):
    w = t.world(start_gateway=False)
    rows = [
        ["-mqtt port=8884"],
        ["-mqtt port", "8884"],
        ["--mqtt port=0x22b4"],
        ["-mqtt port", "021264"],
    ]

    def run(*args):
        g = w.start_gateway(args=list(args), wait=False)
        try:
            wait_mqtt(8884, *w.probe, proc=g.proc)
            assert not port_open(MQTT_PORT), "the default port is open as well"
            d = w.raw("dev1", port=8884)
            assert d.connect("dev1") == 0
            w.route("dev1", "port", b"8884")
            expect_publish(d, "port", b"8884")
            d.close()
        finally:
            w.stop_gateway()

    check_table(rows, run)


# ---- the accept loop ----------------------------------------------------------------

def case_AcceptErrors(t):
    """Running out of descriptors pauses accepting; it does not end it. The
    descriptors are held by devices whose CONNECT was accepted: strangers
    would give theirs up for a newcomer (StrangersAtTheFileLimit)."""
    if NO_DESCRIPTORS_TO_SPARE:
        raise Skipped(CANNOT_RUN_OUT)  # AcceptFaults covers these builds

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    w = t.world(certs={"hog": "ec"}, start_gateway=False)
    w.write_group([(thing_krn(f"hog{i:03d}"), w.fingerprint("hog")) for i in range(100)])
    w.start_gateway(preexec_fn=low_limit)
    d1 = w.device("dev1")
    hogs = []
    for i in range(100):
        try:
            c = w.raw(cert="hog", timeout=1.5)
            assert c.connect(f"hog{i:03d}") == 0
        except (socket.timeout, ssl.SSLError, ConnectionError, EOFError):
            break
        hogs.append(c)
    # The gateway has no descriptor left: a new handshake gets no answer.
    assert len(hogs) < 100, "the descriptors never ran out: the case proves nothing"
    for c in hogs[:5]:
        c.close()

    def connects():
        try:
            return w.device("dev2", timeout=5)
        except (socket.timeout, ssl.SSLError, ConnectionError, EOFError, AssertionError):
            return None

    d2 = wait_until(connects, step=0.2)
    assert d2, "no device could connect after the descriptors came back"
    w.route("dev2", "after/emfile", b"ok")
    expect_publish(d2, "after/emfile", b"ok")
    # The device connected all along was not affected.
    w.route("dev1", "still", b"here")
    expect_publish(d1, "still", b"here")


def case_AcceptFaults(t):
    """Transient accept errors, made by strace's fault injection: after the
    first connection the next three accepts fail, and the fourth serves."""
    w = t.world(start_gateway=False)
    for error in ("ECONNABORTED", "EINTR", "EMFILE", "ENFILE", "ENOBUFS", "EPROTO"):
        wrapper = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=accept4",
                   "-e", "signal=none", "-e", f"inject=accept4:error={error}:when=2..4"]
        g = w.start_gateway(wrapper=wrapper, wait=False)
        try:
            # The first accept serves this probe, which waits until it is served.
            g.wait_serving()
            d = w.raw("dev1")
            assert d.connect("dev1") == 0, error
            w.route("dev1", "after/" + error, b"ok")
            expect_publish(d, "after/" + error, b"ok")
        except Exception as e:
            raise AssertionError(f"after {error}: {type(e).__name__}: {e}") from e
        finally:
            w.stop_gateway()


# ---- TLS -----------------------------------------------------------------------------

def s_client(w, *args, cert="dev1"):
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{MQTT_PORT}", *args]
    if cert:
        cmd += ["-cert", w.certs[cert][0], "-key", w.certs[cert][1]]
    r = subprocess.run(cmd, input=b"", capture_output=True, timeout=scaled(PATIENCE))
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


def case_TlsTable(t):
    w = t.world()
    rows = [
        ("no client certificate", ["-tls1_2"], None, False, []),
        ("TLS 1.3", ["-tls1_3"], "dev1", False, []),
        ("suite not listed", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "dev1", False, []),
        ("suite not listed", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], "dev1", False, []),
        ("listed ECDHE suite", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], "dev1", True,
         ["Cipher is ECDHE-RSA-AES256-GCM-SHA384"]),
        ("listed RSA suite", ["-tls1_2", "-cipher", "AES256-SHA"], "dev1", True, ["Cipher is AES256-SHA"]),
        ("EC client key", ["-tls1_2"], "dev2", True, ["Protocol  : TLSv1.2"]),
        ("TLS 1.0", ["-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"], "dev1", True, ["Protocol  : TLSv1\n"]),
        ("TLS 1.1", ["-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"], "dev1", True,
         ["Protocol  : TLSv1.1"]),
        ("ALPN", ["-alpn", "mqtt"], "dev1", True, ["ALPN protocol: mqtt"]),
        ("other ALPN", ["-alpn", "http/1.1"], "dev1", True, ["No ALPN negotiated"]),
        # No session is resumed: no session identifier, no ticket. A client
        # that reconnects offering its last session makes a full handshake
        # each time.
        ("no ticket", ["-tls1_2"], "dev1", True, ["New, TLSv1.2", "!TLS session ticket:"]),
        ("reconnecting", ["-tls1_2", "-reconnect"], "dev1", True, ["New, TLSv1.2", "!Reused"]),
    ]

    def run(what, args, cert, ok, texts):
        """A text that begins with "!" must not be in the output."""
        status, out = s_client(w, *args, cert=cert)
        assert (status == 0) == ok, f"status {status}: {out[-600:]}"
        for text in texts:
            if text.startswith("!"):
                assert text[1:] not in out, f"{text[1:]!r} in: {out[-600:]}"
            else:
                assert text in out, f"{text!r} missing: {out[-600:]}"

    check_table(rows, run)
    # An EC server certificate serves the ECDSA suites.
    w = t.world(server_key="ec")
    check_table([
        ("ECDSA suite", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], "dev1", True,
         ["Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"]),
        ("RSA suite without an RSA certificate", ["-tls1_2", "-cipher", "AES128-SHA"], "dev1", False, []),
    ], run)


# ---- Debian's MQTT clients ------------------------------------------------------------

def case_MosquittoClients(t):
    w = t.world()
    common = ["-h", "127.0.0.1", "-p", str(MQTT_PORT), "--cafile", w.server_cert]
    cert1, key1 = w.devices["dev1"]
    cert2, key2 = w.devices["dev2"]
    sub = w.spawn(["mosquitto_sub", *common, "--cert", cert1, "--key", key1, "-i", "dev1", "-t", "#",
                   "-F", "%r %t %p", "-C", "1", "-W", str(round(scaled(PATIENCE)) + 10)], "mosquitto_sub")
    # Nothing tells when it has connected: the command is sent again until
    # the first one that reaches it ends it.
    deadline = time.time() + scaled(PATIENCE)
    while sub.proc.poll() is None and time.time() < deadline:
        w.route("dev1", "devices/dev1/cmd", b"hello sub")
        time.sleep(0.2)
    assert sub.proc.poll() == 0, f"mosquitto_sub: {sub.proc.poll()} {sub.stderr()!r}"
    assert sub.stdout() == b"1 devices/dev1/cmd hello sub\n", sub.stdout()

    for version in ("mqttv311", "mqttv31"):
        r = subprocess.run(["mosquitto_pub", *common, "--cert", cert2, "--key", key2, "-i", "dev2",
                            "-V", version, "-t", f"sensors/{version}", "-m", "21.5"],
                           capture_output=True, timeout=scaled(PATIENCE))
        assert r.returncode == 0, f"mosquitto_pub -V {version}: {r.returncode} {r.stderr!r}"
    assert wait_until(lambda: len(w.stub.invocations()) >= 2), "mosquitto_pub's messages did not arrive"
    got = [(decode_context(i["clientContext"])["custom"], payload_of(i))
           for i in w.stub.invocations()]
    assert got == [({"source": "client/dev2", "subject": f"sensors/{v}"}, b"21.5")
                   for v in ("mqttv311", "mqttv31")], got

    # Another device's certificate is refused.
    r = subprocess.run(["mosquitto_pub", *common, "--cert", cert2, "--key", key2, "-i", "dev1",
                        "-t", "sensors/stolen", "-m", "x"], capture_output=True, timeout=scaled(PATIENCE))
    assert r.returncode != 0, "mosquitto_pub with another thing's certificate succeeded"
    # The refused connection was closed before the CONNACK reached its client,
    # so a message published after it arrives after anything it could send.
    r = subprocess.run(["mosquitto_pub", *common, "--cert", cert2, "--key", key2, "-i", "dev2",
                        "-t", "sensors/marker", "-m", "last"], capture_output=True, timeout=scaled(PATIENCE))
    assert r.returncode == 0, f"mosquitto_pub: {r.returncode} {r.stderr!r}"
    assert wait_until(lambda: "sensors/marker" in router_subjects(w)), "the marker did not arrive"
    assert router_subjects(w) == ["sensors/mqttv311", "sensors/mqttv31", "sensors/marker"], router_subjects(w)


def case_PahoClients(t):
    import paho.mqtt.client as mqtt

    w = t.world()
    for protocol, device in ((mqtt.MQTTv31, "dev1"), (mqtt.MQTTv311, "dev2")):
        events = queue.Queue()
        client = mqtt.Client(client_id=device, protocol=protocol)
        cert, key = w.devices[device]
        client.tls_set(ca_certs=w.server_cert, certfile=cert, keyfile=key)
        client.on_connect = lambda c, u, flags, rc: events.put(("connect", rc))
        client.on_subscribe = lambda c, u, mid, granted: events.put(("suback", tuple(granted)))
        client.on_message = lambda c, u, m: events.put(("message", m.topic, m.payload, m.retain, m.qos))
        client.connect("127.0.0.1", MQTT_PORT, keepalive=30)
        client.loop_start()
        try:
            assert events.get(timeout=scaled(PATIENCE)) == ("connect", 0)
            client.subscribe([(f"paho/{device}/#", 0), ("other", 0)])
            assert events.get(timeout=scaled(PATIENCE)) == ("suback", (0, 0))
            before = len(w.stub.invocations())
            client.publish(f"paho/{device}/up", b"\x00\x01up", qos=0)
            assert wait_until(lambda: len(w.stub.invocations()) > before), "publish did not arrive"
            inv = w.stub.invocations()[-1]
            assert decode_context(inv["clientContext"])["custom"] == {
                "source": f"client/{device}", "subject": f"paho/{device}/up"}
            assert payload_of(inv) == b"\x00\x01up"
            w.route(device, f"paho/{device}/down", b"\xff\x00down")
            assert events.get(timeout=scaled(PATIENCE)) == (
                "message", f"paho/{device}/down", b"\xff\x00down", 1, 0)
        finally:
            client.disconnect()
            client.loop_stop()


# ---- running a case -----------------------------------------------------------------

CASES = {name[len("case_"):]: fn for name, fn in list(globals().items()) if name.startswith("case_")}


def run_case(name):
    t = Session()
    failed = skipped = False
    try:
        CASES[name](t)
    except Skipped as e:
        print(f"{name}: skipped: {e}")
        skipped = True
    except Exception:  # noqa: BLE001 - any failure fails the case
        traceback.print_exc()
        failed = True
    finally:
        problems = t.close()
    for p in problems:
        print(p)
    if failed or problems:
        print(f"{name}: FAILED")
        return 1
    if skipped:
        return SKIP
    print(f"{name}: passed")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(CASES))
        return 0
    if len(argv) != 2 or argv[1] not in CASES:
        print(f"usage: {argv[0]} CASE | --list; cases: {' '.join(CASES)}", file=sys.stderr)
        return 2
    # Each case gets namespaces of its own.
    if not in_namespaces(__file__, argv[1]):
        return SKIP
    return run_case(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
